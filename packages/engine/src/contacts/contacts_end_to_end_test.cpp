// End to end over a demo home: the realistic Messages history with its Contacts stores, attachments and
// call history. Every handle resolves to the expected person, thumbnails decode with the expected
// longest side, and the call list equals the golden file testing/golden/call_list.jsonl (rewrite it by
// running with PANDREL_UPDATE_GOLDEN=1 after a deliberate change).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "api/models.h"
#include "contacts/contact_map.h"
#include "contacts/contacts_test_support.h"
#include "db/calls.h"
#include "db/sqlite.h"
#include "testing/attachments.h"
#include "testing/contacts_db.h"
#include "testing/demo_home_contacts.h"
#include "testing/images.h"
#include "testing/messages_db.h"

namespace engine::contacts {
namespace {

namespace fs = std::filesystem;
using pandrel::fixtures::ImageSize;

// Climbs from the working directory towards the root and takes the first folder that holds
// testing/golden, so the test may be started from any folder inside the source tree.
fs::path golden_path() {
  // Tests run from the engine package folder; the golden files live in testing/golden at the top.
  for (fs::path dir = fs::current_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "testing" / "golden")) return dir / "testing" / "golden" / "call_list.jsonl";
    // The root is its own parent, so for an absolute path the loop condition stays true there;
    // this check is what ends the climb.
    if (dir == dir.parent_path()) break;
  }
  // Fallback from the source path when the climb finds nothing. The five parent steps strip the
  // file name, then contacts, src, engine and packages, which leaves the top folder. Moving this
  // file to another depth changes the count.
  return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path().parent_path() / "testing" /
         "golden" / "call_list.jsonl";
}

// Changes one environment variable for a scope and puts the earlier state back, including "not
// set". A null value removes the variable. Only the name's pointer is kept, so the name must
// outlive the guard, as a literal does.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // Copied into a string before the change, because setenv and unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Returns one id per row of the handle table, repeats included, in insertion order.
std::vector<std::string> handle_ids(const fs::path& chat_db) {
  auto c = db::Connection::open(chat_db.string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(c.ok());
  auto s = (*c)->prepare("SELECT id FROM handle ORDER BY ROWID");
  EXPECT_TRUE(s.ok());
  std::vector<std::string> ids;
  while (*s->step()) ids.push_back(*s->get_text(0));
  return ids;
}

TEST(ContactsEndToEnd, DemoHomeResolvesEveryHandleAndMatchesTheGoldenCallList) {
  // Declared first and so destroyed last: the default region is shared by the whole process and
  // has to be unset for every lookup below.
  test_support::UnsetRegion region;
  avatars::clear_resize_cache_for_testing();
  test_support::TempDir home;
  pandrel::fixtures::write_demo_home_contacts(home.path());
  pandrel::fixtures::RealisticMessages messages = pandrel::fixtures::realistic_messages();
  const fs::path chat_db = home.path() / "Library" / "Messages" / "chat.db";
  // The database file has to exist before the group photos are loaded, since they are read from
  // it.
  messages.db.write(chat_db);

  auto built = ContactMap::from_addressbook_db(pandrel::fixtures::addressbook_dir(home.path()));
  ASSERT_TRUE(built.ok());
  const auto map = std::make_shared<ContactMap>(std::move(built).value());
  ASSERT_TRUE(map->load_group_photos_from_db(chat_db, pandrel::fixtures::attachments_dir(home.path())).ok());

  struct Expected {
    std::optional<std::string> name;
    std::optional<std::string> identity;
    std::optional<ImageSize> thumbnail;
  };
  const std::map<std::string, Expected> expected = {
      {"+15551230001", {"Maya Fischer", "4F2D6C1A-0B3E-4A59-8D71-2C6E9B0F1A01:ABPerson", ImageSize{125, 93}}},
      {"+15551230002", {"Jonas Weber-Lang", "9B8A7C6D-5E4F-4321-8765-0FEDCBA98702:ABPerson", std::nullopt}},
      {"anna.keller@example.com", {"Anna Keller", "4F2D6C1A-0B3E-4A59-8D71-2C6E9B0F1A03:ABPerson", ImageSize{125, 125}}},
      {"+447700900123", {"Oliver Bennett", "4F2D6C1A-0B3E-4A59-8D71-2C6E9B0F1A04:ABPerson", std::nullopt}},
      {"+81312345678", {"山田ゆき", "4F2D6C1A-0B3E-4A59-8D71-2C6E9B0F1A05:ABPerson", ImageSize{41, 125}}},
      {"+79161234567", {"Дмитрий Иванов", "9B8A7C6D-5E4F-4321-8765-0FEDCBA98701:ABPerson", ImageSize{125, 25}}},
      {"+971501234567", {std::nullopt, std::nullopt, std::nullopt}},
      {"urn:biz:8d1f5c2a-1b7e-4f6a-9c3d-2e4b5a6c7d8e", {std::nullopt, std::nullopt, std::nullopt}},
      {"+15550009999", {std::nullopt, std::nullopt, std::nullopt}},
      {"+15557770000", {std::nullopt, std::nullopt, std::nullopt}},
      {"friend@example.org", {"Sam", "4F2D6C1A-0B3E-4A59-8D71-2C6E9B0F1A07:ABPerson", std::nullopt}},
  };
  const std::vector<std::string> handles = handle_ids(chat_db);
  // Twelve rows against eleven keys in the table above: as each handle must be a key, at least one
  // id occurs twice.
  ASSERT_EQ(handles.size(), 12u);
  for (const std::string& handle : handles) {
    SCOPED_TRACE(handle);
    // Stops the test here, because `at` would throw for a handle without an entry.
    ASSERT_TRUE(expected.contains(handle));
    const Expected& e = expected.at(handle);
    auto name = map->resolve(handle);
    // Turns a missing name into nullopt, so found and unknown handles go through the same
    // comparison.
    EXPECT_EQ(name ? std::optional<std::string>(*name) : std::nullopt, e.name);
    auto identity = map->resolve_contact_identity(handle);
    EXPECT_EQ(identity ? std::optional<std::string>(*identity) : std::nullopt, e.identity);
    auto avatar = map->resolve_avatar(handle);
    if (e.thumbnail) {
      ASSERT_NE(avatar, nullptr);
      EXPECT_EQ(pandrel::fixtures::jpeg_size(avatar->data), e.thumbnail);
      EXPECT_EQ(avatar->hash, avatars::sha256_hex(avatar->data));
    } else {
      EXPECT_EQ(avatar, nullptr);
    }
  }
  // Written differently, the same people.
  EXPECT_EQ(map->resolve("(555) 123-0001").value_or(""), "");  // not a valid US number: digits only
  // The country code is written out here, so dropping the separators leaves +15551230001, the
  // handle from the table.
  EXPECT_EQ(map->resolve("+1 555-123-0001").value_or(""), "Maya Fischer");
  // Neither this address nor the bakery's number below is a Messages handle, so both show that
  // lookups reach contacts who never wrote.
  EXPECT_EQ(map->resolve("JONAS@example.net").value_or(""), "Jonas Weber-Lang");
  EXPECT_EQ(map->resolve("650.253.0000").value_or(""), "Corner Bakery");
  EXPECT_EQ(map->resolve_given_name("+81312345678").value_or(""), "ゆき");

  // The group photo of the named group; the other group has none.
  const avatars::ProcessedAvatar* photo = map->group_photo(messages.db.chat_guid(messages.group_chats[0]));
  ASSERT_NE(photo, nullptr);
  EXPECT_EQ(pandrel::fixtures::jpeg_size(photo->data), (ImageSize{125, 93}));
  EXPECT_EQ(map->group_photo(messages.db.chat_guid(messages.group_chats[1])), nullptr);
  EXPECT_EQ(map->group_photos().size(), 1u);

  // The call list, through the default path under HOME.
  EnvGuard home_env("HOME", home.path().c_str());
  // Removed so that a value from the surrounding environment cannot take part in the load. Both
  // guards restore their variables when the test ends.
  EnvGuard no_override("PANDREL_CALL_HISTORY_DB_PATH", nullptr);
  auto calls = db::calls::load_calls_or_empty(*map);
  ASSERT_TRUE(calls.ok()) << calls.error().display();
  std::string actual;
  for (const api::models::UploadCall& call : *calls) {
    // Each call becomes one line, the last one included, so a golden file with calls ends in a
    // newline.
    api::models::append_json(actual, call);
    actual.push_back('\n');
  }
  const fs::path golden = golden_path();
  // Being set is enough, whatever the value. The temporary stream closes at the end of its
  // statement, so the read below sees the complete new file.
  if (std::getenv("PANDREL_UPDATE_GOLDEN")) {
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << actual;
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << golden;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(actual, want.str());
}

}  // namespace
}  // namespace engine::contacts
