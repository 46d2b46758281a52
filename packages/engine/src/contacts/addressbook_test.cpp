/*
 * Checks store discovery and card loading against stores that the fixtures write below temporary
 * directories. The discovery tests build a directory tree and compare the paths that come back.
 * The record tests add cards to a store, reopen it by path, run load_contacts and compare the
 * records by position, which works because they arrive in primary-key order. Tests that expect
 * phone handles hold an UnsetRegion guard, since normalisation depends on the current default
 * region.
 */
#include "contacts/addressbook.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "contacts/contacts_test_support.h"
#include "contacts/store_connection.h"
#include "testing/contacts_db.h"

namespace engine::contacts::addressbook {
namespace {

namespace fs = std::filesystem;
using pandrel::fixtures::ContactCard;
using pandrel::fixtures::ContactsSchema;
using pandrel::fixtures::ContactsStore;
using test_support::TempDir;

// Reopens the store through the same read path as the engine instead of reusing the fixture's
// handle. It checks with EXPECT_ because the ASSERT_ macros expand to a bare return, which a
// function with a result cannot use. A failed load gives an empty list, so the caller's size check
// fails too.
std::vector<ContactRecord> load(const fs::path& store) {
  auto connection = open_store_connection(store.string());
  EXPECT_TRUE(connection.ok());
  auto records = load_contacts(**connection);
  EXPECT_TRUE(records.ok()) << records.error().display();
  return records.ok() ? *records : std::vector<ContactRecord>{};
}

TEST(AddressBookDiscovery, TopLevelStoreFirstThenOneStorePerSourceDirectory) {
  TempDir home;
  const fs::path dir = pandrel::fixtures::addressbook_dir(home.path());
  ContactsStore::create(pandrel::fixtures::store_path(dir, std::nullopt));
  ContactsStore::create(pandrel::fixtures::store_path(dir, "SRC-A"));
  ContactsStore::create(pandrel::fixtures::store_path(dir, "SRC-B"));
  // A source directory without a store file adds no path, which is why the expected count below
  // leaves it out.
  fs::create_directories(pandrel::fixtures::source_dir(dir, "SRC-EMPTY"));
  // A store lying in "Sources" itself, a differently cased name and a store two levels down are ignored.
  ContactsStore::create(dir / "Sources" / "AddressBook-v22.abcddb");
  ContactsStore::create(pandrel::fixtures::source_dir(dir, "SRC-C") / "addressbook-v22.abcddb");
  ContactsStore::create(pandrel::fixtures::source_dir(dir, "SRC-D") / "nested" / "AddressBook-v22.abcddb");
  // A source reached through a symbolic link is followed.
  ContactsStore::create(home.path() / "elsewhere" / "AddressBook-v22.abcddb");
  fs::create_directory_symlink(home.path() / "elsewhere", dir / "Sources" / "SRC-LINK");

  auto stores = find_addressbook_databases(dir);
  // Four stores: the top-level one, SRC-A, SRC-B and the linked SRC-LINK.
  ASSERT_EQ(stores.size(), 4u);
  EXPECT_EQ(stores[0], dir / "AddressBook-v22.abcddb");
  // Only the first position is fixed. The rest follow the file system's listing order, which
  // differs between systems, so they are sorted before the comparison.
  std::vector<fs::path> rest(stores.begin() + 1, stores.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<fs::path>{dir / "Sources" / "SRC-A" / "AddressBook-v22.abcddb",
                                         dir / "Sources" / "SRC-B" / "AddressBook-v22.abcddb",
                                         dir / "Sources" / "SRC-LINK" / "AddressBook-v22.abcddb"}));
}

TEST(AddressBookDiscovery, MissingPiecesShortenTheList) {
  TempDir home;
  const fs::path dir = pandrel::fixtures::addressbook_dir(home.path());
  EXPECT_TRUE(find_addressbook_databases(dir).empty());  // no directory at all

  fs::create_directories(dir);
  EXPECT_TRUE(find_addressbook_databases(dir).empty());  // no store, no Sources

  // The top-level store is found even though "Sources" does not exist yet; the two lookups do not
  // depend on each other.
  ContactsStore::create(pandrel::fixtures::store_path(dir, std::nullopt));
  EXPECT_EQ(find_addressbook_databases(dir), std::vector<fs::path>{dir / "AddressBook-v22.abcddb"});

  // "Sources" as a plain file, and the directory given as a file path.
  pandrel::fixtures::ContactsStore::create(dir / "Sources");
  // "Sources" exists now but cannot be listed, so it contributes nothing and the top-level store
  // remains the single result.
  EXPECT_EQ(find_addressbook_databases(dir).size(), 1u);
  // Nothing can lie below a regular file, so both the top-level lookup and the listing of
  // "Sources" come up empty without an error.
  EXPECT_TRUE(find_addressbook_databases(dir / "AddressBook-v22.abcddb").empty());
}

// Puts all cards into one store and compares the surviving records with the expected names by
// index. A case expecting nullopt is left out of the expected list, so a row that was wrongly kept
// shows up as a size mismatch.
TEST(AddressBookNames, DisplayNameRulesByScriptCompanyAndFlags) {
  struct Case {
    const char* label;
    ContactCard card;
    std::optional<std::string> expected;  // nullopt: the row is dropped
  };
  auto card = [](std::optional<std::string> first, std::optional<std::string> middle,
                 std::optional<std::string> last, std::optional<std::int64_t> flags = std::nullopt) {
    ContactCard c;
    c.first_name = std::move(first);
    c.middle_name = std::move(middle);
    c.last_name = std::move(last);
    c.display_flags = flags;
    return c;
  };
  const auto none = std::nullopt;
  // The order bits are 0x10 for family name first and 0x20 for given name first. 0x38 is 0x08 +
  // 0x10 + 0x20 and equals neither, so the script decides: given name first for Latin, family name
  // first for Han, kana and Hangul. With the family name first, the middle name stays behind the
  // given name, as in "Public John Q".
  std::vector<Case> cases = {
      {"latin default", card("John", "Q", "Public"), "John Q Public"},
      {"latin family first", card("John", "Q", "Public", 0x10), "Public John Q"},
      {"latin given first flag", card("John", none, "Public", 0x20), "John Public"},
      {"other order bits use the default", card("John", none, "Public", 0x38), "John Public"},
      {"han default", card("太郎", none, "山田"), "山田太郎"},
      {"han given first", card("太郎", none, "山田", 0x20), "太郎山田"},
      {"hiragana and han", card("はなこ", none, "山田"), "山田はなこ"},
      {"katakana", card("ジョン", none, "スミス"), "スミス・ジョン"},
      {"hangul", card("민수", none, "김"), "김민수"},
      {"mixed scripts", card("Taro", none, "山田"), "Taro 山田"},
      {"parts are trimmed", card("  Ann\t", " ", "\u3000Lee "), "Ann Lee"},
      {"all blank is dropped", card(" ", "\t", "\u00a0"), none},
  };
  {
    // Bit 0x01 marks a company card. The same card object is altered between the pushes; each
    // push_back stores a copy, so earlier cases keep their values.
    ContactCard c = card("John", none, "Public", 1);
    c.organization = "Acme Inc.";
    cases.push_back({"company card", c, "Acme Inc."});
    c.display_flags = 0;
    cases.push_back({"company flag off", c, "John Public"});
    // The company flag takes effect only with an organisation that is not blank after trimming;
    // otherwise the personal name is used.
    c.display_flags = 1;
    c.organization = "   ";
    cases.push_back({"company flag with blank organisation", c, "John Public"});
    // Without any personal name the organisation is used even though no company flag is set.
    ContactCard only_org;
    only_org.organization = " Globex ";
    cases.push_back({"organisation only", only_org, "Globex"});
    ContactCard only_composite;
    only_composite.composite_name = "Dr. Who";
    cases.push_back({"composite name only", only_composite, "Dr. Who"});
    // SQLite lets a column hold a value of another type, so the flags may turn up as text. Such a
    // value must neither fail the load nor set any bit.
    ContactCard flags_text = card("John", none, "Public");
    flags_text.display_flags_text = "family first";
    cases.push_back({"flags stored as text count as absent", flags_text, "John Public"});
    ContactCard flags_text_company = card("Jo", none, "Doe");
    flags_text_company.organization = "Initech";
    flags_text_company.display_flags_text = "company";
    cases.push_back({"text flags never make a company card", flags_text_company, "Jo Doe"});
  }

  TempDir dir;
  auto store = ContactsStore::create(dir.path() / "AddressBook-v22.abcddb");
  std::vector<std::string> expected;
  std::vector<std::string> labels;
  for (Case& c : cases) {
    // The label doubles as the unique id, which ties each returned record to its case in the loop
    // below.
    c.card.unique_id = std::string(c.label);
    store.add(c.card);
    if (c.expected) {
      expected.push_back(*c.expected);
      labels.push_back(c.label);
    }
  }
  auto records = load(store.path());
  ASSERT_EQ(records.size(), expected.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].display_name, expected[i]) << labels[i];
    EXPECT_EQ(records[i].unique_id, labels[i]);
  }
}

TEST(AddressBookRecords, GivenNameUniqueIdAndHandles) {
  // Keeps the expected numbers independent of the machine's region setting; with the region unset,
  // a ten-digit number such as 650 253 0000 gets the +1 prefix.
  test_support::UnsetRegion region;
  TempDir dir;
  auto store = ContactsStore::create(dir.path() / "AddressBook-v22.abcddb");
  ContactCard a;
  a.first_name = " Ann ";
  a.last_name = "Lee";
  a.unique_id = "  A-1:ABPerson ";
  // Each entry keeps its place: the repeated number appears twice, and "ext only" and the blank
  // entry both become empty handles instead of being dropped.
  a.phones = {"(650) 253-0000", "+44 7911 123456", "ext only", "650-253-0000", " "};
  a.emails = {"  Ann.Lee@Example.COM ", "second@example.org"};
  store.add(a);
  ContactCard b;
  b.last_name = "Solo";
  b.unique_id = "   ";
  store.add(b);
  // The phone column arrives joined with commas, so "555,0100" cannot be told from two entries and
  // gives "555" and "0100".
  ContactCard with_comma;
  with_comma.first_name = "Comma";
  with_comma.phones = {"555,0100"};  // a comma inside an entry splits it
  store.add(with_comma);

  auto records = load(store.path());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].given_name, "Ann");
  EXPECT_EQ(records[0].unique_id, "A-1:ABPerson");
  EXPECT_EQ(records[0].phones,
            (std::vector<std::string>{"+16502530000", "+447911123456", "", "+16502530000", ""}));
  EXPECT_EQ(records[0].emails, (std::vector<std::string>{"ann.lee@example.com", "second@example.org"}));
  EXPECT_EQ(records[1].given_name, std::nullopt);
  EXPECT_EQ(records[1].unique_id, std::nullopt);
  EXPECT_TRUE(records[1].phones.empty());
  EXPECT_TRUE(records[1].emails.empty());
  EXPECT_EQ(records[2].phones, (std::vector<std::string>{"555", "0100"}));
}

TEST(AddressBookRecords, HandleCollectors) {
  test_support::UnsetRegion region;
  // An empty string still counts as one piece, so the result is one empty handle and not an empty
  // list. Cards without phones have no joined text at all and get no handles.
  EXPECT_EQ(collect_phone_handles(""), std::vector<std::string>{""});
  EXPECT_EQ(collect_phone_handles(",x@y.com, 650 253 0000 "),
            (std::vector<std::string>{"", "", "+16502530000"}));
  // Two separators in a row enclose an empty piece, which is kept between the two addresses.
  EXPECT_EQ(collect_email_handles("A@B.COM\x1F\x1F  C@D.org "), (std::vector<std::string>{"a@b.com", "", "c@d.org"}));
}

// SQLite resolves table names while preparing a statement, so the missing table is reported before
// any row is read. Opening such a store still succeeds.
TEST(AddressBookRecords, StoreMissingATableFailsAtPrepare) {
  TempDir dir;
  auto store = ContactsStore::create(dir.path() / "AddressBook-v22.abcddb", ContactsSchema::WithoutEmailTable);
  ContactCard c;
  c.first_name = "Ann";
  store.add(c);
  auto connection = open_store_connection(store.path().string());
  ASSERT_TRUE(connection.ok());
  auto records = load_contacts(**connection);
  ASSERT_FALSE(records.ok());
  EXPECT_EQ(records.error().kind(), EngineError::Kind::Sqlite);
  EXPECT_EQ(records.error().display(), "sqlite error: no such table: ZABCDEMAILADDRESS");
}

// SQLite's default open mode creates a missing file, so the test checks the disk as well as the
// failed result.
TEST(AddressBookRecords, OpeningNeverCreatesAStore) {
  TempDir dir;
  auto connection = open_store_connection((dir.path() / "AddressBook-v22.abcddb").string());
  EXPECT_FALSE(connection.ok());
  EXPECT_FALSE(fs::exists(dir.path() / "AddressBook-v22.abcddb"));
}

}  // namespace
}  // namespace engine::contacts::addressbook
