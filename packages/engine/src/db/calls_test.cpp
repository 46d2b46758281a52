#include "db/calls.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <fstream>

#include "contacts/contacts_test_support.h"
#include "testing/call_history_db.h"
#include "testing/contacts_db.h"

namespace engine::db::calls {
namespace {

namespace fs = std::filesystem;
using api::models::UploadCall;
using contacts::test_support::TempDir;
using pandrel::fixtures::CallHistoryStore;
using pandrel::fixtures::CallRow;

// Sets or unsets an environment variable for the life of the guard, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The fallback id, assembled here byte by byte from the documented layout.
std::string expected_fallback_id(const std::string& us_handle, std::int64_t started_at, std::int32_t duration,
                                 const std::string& direction, const std::string& medium) {
  std::string bytes = us_handle;
  bytes.push_back('\0');
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((static_cast<std::uint64_t>(started_at) >> (8 * i)) & 0xFF));
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((static_cast<std::uint32_t>(duration) >> (8 * i)) & 0xFF));
  bytes.push_back('\0');
  bytes += direction;
  bytes.push_back('\0');
  bytes += medium;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

TEST(CallHistoryPath, EnvironmentDecides) {
  struct Case {
    const char* override_value;  // nullptr: unset
    const char* home;            // nullptr: unset
    std::optional<fs::path> expected;
  } cases[] = {
      {"/data/calls.db", "/home/u", fs::path("/data/calls.db")},
      {"", "/home/u", std::nullopt},
      {nullptr, "/home/u", fs::path("/home/u/Library/Application Support/CallHistoryDB/CallHistory.storedata")},
      {nullptr, nullptr, std::nullopt},
      {"relative/x.db", nullptr, fs::path("relative/x.db")},
  };
  for (const Case& c : cases) {
    ScopedEnv override_env("PANDREL_CALL_HISTORY_DB_PATH", c.override_value);
    ScopedEnv home_env("HOME", c.home);
    EXPECT_EQ(default_call_history_db_path(), c.expected);
  }
}

TEST(CallHistoryLoad, EmptyOverrideSwitchesCallsOffEvenWithAStoreAtHome) {
  TempDir home;
  auto store = CallHistoryStore::create(pandrel::fixtures::call_history_path(home.path()));
  store.add(CallRow{.unique_id = "U1", .address = "+16502530000", .date = 10.0});
  contacts::ContactMap map = contacts::ContactMap::empty();
  ScopedEnv home_env("HOME", home.path().c_str());
  {
    ScopedEnv off("PANDREL_CALL_HISTORY_DB_PATH", "");
    auto calls = load_calls_or_empty(map);
    ASSERT_TRUE(calls.ok());
    EXPECT_TRUE(calls->empty());
  }
  {
    ScopedEnv unset("PANDREL_CALL_HISTORY_DB_PATH", nullptr);
    auto calls = load_calls_or_empty(map);
    ASSERT_TRUE(calls.ok());
    EXPECT_EQ(calls->size(), 1u);
  }
  {
    ScopedEnv missing("PANDREL_CALL_HISTORY_DB_PATH", (home.path() / "missing.db").c_str());
    auto calls = load_calls_or_empty(map);
    ASSERT_TRUE(calls.ok());
    EXPECT_TRUE(calls->empty());
  }
}

TEST(CallHistoryLoad, EveryRule) {
  contacts::test_support::UnsetRegion region;
  TempDir dir;
  // A contact for the name and identity fall-backs.
  auto contacts_store = pandrel::fixtures::ContactsStore::create(dir.path() / "ab" / "AddressBook-v22.abcddb");
  pandrel::fixtures::ContactCard card;
  card.first_name = "Ada";
  card.last_name = "Lovelace";
  card.unique_id = "UID-ADA:ABPerson";
  card.phones = {"(650) 253-0000"};
  card.emails = {"ada@example.com"};
  contacts_store.add(card);
  auto map_result = contacts::ContactMap::from_addressbook_db(dir.path() / "ab");
  ASSERT_TRUE(map_result.ok());
  const contacts::ContactMap& map = *map_result;

  struct Case {
    const char* label;
    CallRow row;
    // Expected fields; the id is checked separately.
    std::string handle;
    std::int64_t started_at;
    std::int32_t duration;
    const char* direction;
    const char* medium;
    const char* outcome;
    std::optional<std::string> display_name;
    std::optional<std::string> identity;
  };
  const std::string phone = "650-253-0000";
  std::vector<Case> cases = {
      {"date 0", {.address = phone, .date = 0.0}, "+16502530000", 978307200000, 0, "incoming", "unknown", "missed",
       "Ada Lovelace", "UID-ADA:ABPerson"},
      {"date 1.25", {.address = phone, .date = 1.25}, "+16502530000", 978307201250, 0, "incoming", "unknown",
       "missed", "Ada Lovelace", "UID-ADA:ABPerson"},
      {"negative duration", {.address = phone, .date = 2.0, .duration = -5.0, .answered = 0}, "+16502530000",
       978307202000, 0, "incoming", "unknown", "missed", "Ada Lovelace", "UID-ADA:ABPerson"},
      {"half a second answers", {.address = phone, .date = 3.0, .duration = 0.5}, "+16502530000", 978307203000, 1,
       "incoming", "unknown", "answered", "Ada Lovelace", "UID-ADA:ABPerson"},
      {"outgoing unanswered", {.address = phone, .date = 4.0, .originated = 1, .answered = 0, .call_type = 1},
       "+16502530000", 978307204000, 0, "outgoing", "phone", "unanswered", "Ada Lovelace", "UID-ADA:ABPerson"},
      {"answered flag", {.address = phone, .date = 5.0, .originated = 0, .answered = 1}, "+16502530000",
       978307205000, 0, "incoming", "unknown", "answered", "Ada Lovelace", "UID-ADA:ABPerson"},
      {"telephony beats call type", {.address = phone, .date = 6.0, .call_type = 8,
       .service_provider = "com.apple.TELEPHONY"}, "+16502530000", 978307206000, 0, "incoming", "phone", "missed",
       "Ada Lovelace", "UID-ADA:ABPerson"},
      {"facetime video", {.address = "Ada@Example.com", .date = 7.0, .call_type = 8,
       .service_provider = "com.apple.FaceTime"}, "ada@example.com", 978307207000, 0, "incoming",
       "facetime_video", "missed", "Ada Lovelace", "UID-ADA:ABPerson"},
      {"facetime audio", {.address = phone, .date = 8.0, .call_type = 1, .service_provider = "FACETIME"},
       "+16502530000", 978307208000, 0, "incoming", "facetime_audio", "missed", "Ada Lovelace", "UID-ADA:ABPerson"},
      {"facetime without type", {.address = phone, .date = 9.0, .service_provider = "facetime"}, "+16502530000",
       978307209000, 0, "incoming", "facetime_audio", "missed", "Ada Lovelace", "UID-ADA:ABPerson"},
      {"type 0", {.address = phone, .date = 10.0, .call_type = 0}, "+16502530000", 978307210000, 0, "incoming",
       "phone", "missed", "Ada Lovelace", "UID-ADA:ABPerson"},
      {"type 16", {.address = phone, .date = 11.0, .call_type = 16}, "+16502530000", 978307211000, 0, "incoming",
       "facetime_video", "missed", "Ada Lovelace", "UID-ADA:ABPerson"},
      {"type 3", {.address = phone, .date = 12.0, .call_type = 3}, "+16502530000", 978307212000, 0, "incoming",
       "unknown", "missed", "Ada Lovelace", "UID-ADA:ABPerson"},
      {"type 8 in the low 32 bits", {.address = phone, .date = 13.0, .call_type = (std::int64_t{1} << 32) + 8},
       "+16502530000", 978307213000, 0, "incoming", "facetime_video", "missed", "Ada Lovelace", "UID-ADA:ABPerson"},
      {"name column wins", {.address = phone, .date = 14.0, .name = "  Countess  "}, "+16502530000", 978307214000,
       0, "incoming", "unknown", "missed", "Countess", "UID-ADA:ABPerson"},
      {"blank name falls back", {.address = phone, .date = 15.0, .name = "   "}, "+16502530000", 978307215000, 0,
       "incoming", "unknown", "missed", "Ada Lovelace", "UID-ADA:ABPerson"},
      {"stranger", {.address = " +44 7911 123456 ", .date = 16.0, .duration = 61.4, .originated = 1},
       "+447911123456", 978307216000, 61, "outgoing", "unknown", "answered", std::nullopt, std::nullopt},
      {"huge duration", {.address = phone, .date = 17.0, .duration = 1e12}, "+16502530000", 978307217000,
       2147483647, "incoming", "unknown", "answered", "Ada Lovelace", "UID-ADA:ABPerson"},
      {"half away from zero", {.address = phone, .date = 18.0005, .duration = 2.5}, "+16502530000", 978307218001, 3,
       "incoming", "unknown", "answered", "Ada Lovelace", "UID-ADA:ABPerson"},
      {"urn handle", {.address = "urn:biz:Shop", .date = 19.0}, "urn:biz:Shop", 978307219000, 0, "incoming",
       "unknown", "missed", std::nullopt, std::nullopt},
      {"null date sorts first", {.address = phone}, "+16502530000", 0, 0, "incoming", "unknown", "missed",
       "Ada Lovelace", "UID-ADA:ABPerson"},
  };

  auto store = CallHistoryStore::create(dir.path() / "CallHistory.storedata");
  // Rows whose address normalises to nothing are skipped.
  store.add(CallRow{.address = "", .date = 20.0});
  store.add(CallRow{.address = " \t ", .date = 21.0});
  store.add(CallRow{.date = 22.0});
  store.add(CallRow{.address = "unknown caller", .date = 23.0});
  for (const Case& c : cases) store.add(c.row);

  auto calls = load_calls(store.path(), map);
  ASSERT_TRUE(calls.ok()) << calls.error().display();
  ASSERT_EQ(calls->size(), cases.size());
  // ZDATE order: the NULL date first, then the table order.
  std::vector<const Case*> ordered = {&cases.back()};
  for (size_t i = 0; i + 1 < cases.size(); ++i) ordered.push_back(&cases[i]);
  for (size_t i = 0; i < calls->size(); ++i) {
    const UploadCall& got = (*calls)[i];
    const Case& c = *ordered[i];
    SCOPED_TRACE(c.label);
    EXPECT_EQ(got.normalized_handle, c.handle);
    EXPECT_EQ(got.started_at, c.started_at);
    EXPECT_EQ(got.duration_seconds, c.duration);
    EXPECT_EQ(got.direction, c.direction);
    EXPECT_EQ(got.medium, c.medium);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.display_name, c.display_name);
    EXPECT_EQ(got.contact_identity_id, c.identity);
    EXPECT_EQ(got.id, expected_fallback_id(c.handle, c.started_at, c.duration, c.direction, c.medium));
  }
  EXPECT_EQ((*calls)[ordered.size() - 7].raw_call_type, 8);  // the low 32 bits of 2^32 + 8
}

TEST(CallHistoryLoad, OptionalTextsRawNumbersAndIds) {
  contacts::test_support::UnsetRegion region;
  TempDir dir;
  auto store = CallHistoryStore::create(dir.path() / "CallHistory.storedata");
  store.add(CallRow{.unique_id = "  6C3B2A10-0000-4000-8000-000000000001 ", .address = "650 253 0000", .date = 1.0,
                    .call_type = -1, .call_category = 2, .disconnected_cause = 6, .handle_type = 2,
                    .service_provider = " com.apple.Telephony ", .location = " Mountain View, CA ",
                    .iso_country_code = " us "});
  store.add(CallRow{.unique_id = "   ", .address = "650 253 0000", .date = 2.0, .location = "  ",
                    .iso_country_code = ""});
  // Two calls alike in handle, start, duration, direction and medium share their fallback id; the
  // handle of the id is read with region US whatever the default region.
  store.add(CallRow{.address = "(650) 253-0000", .date = 3.0});
  store.add(CallRow{.address = "+1 650 253 0000", .date = 3.0});

  contacts::ContactMap map = contacts::ContactMap::empty();
  contacts::normalize::set_default_phone_region("GB");
  auto calls = load_calls(store.path(), map);
  ASSERT_TRUE(calls.ok()) << calls.error().display();
  ASSERT_EQ(calls->size(), 4u);
  const UploadCall& first = (*calls)[0];
  EXPECT_EQ(first.id, "6C3B2A10-0000-4000-8000-000000000001");
  EXPECT_EQ(first.normalized_handle, "+16502530000");  // GB fails, US accepts
  EXPECT_EQ(first.service_provider, "com.apple.Telephony");
  EXPECT_EQ(first.medium, "phone");
  EXPECT_EQ(first.location, "Mountain View, CA");
  EXPECT_EQ(first.iso_country_code, "us");
  EXPECT_EQ(first.raw_call_type, -1);
  EXPECT_EQ(first.raw_call_category, 2);
  EXPECT_EQ(first.raw_disconnected_cause, 6);
  EXPECT_EQ(first.raw_handle_type, 2);
  const UploadCall& second = (*calls)[1];
  EXPECT_EQ(second.id.size(), 64u);
  EXPECT_EQ(second.id, expected_fallback_id("+16502530000", 978307202000, 0, "incoming", "unknown"));
  EXPECT_EQ(second.location, std::nullopt);
  EXPECT_EQ(second.iso_country_code, std::nullopt);
  EXPECT_EQ(second.service_provider, std::nullopt);
  EXPECT_EQ(second.raw_call_type, std::nullopt);
  EXPECT_EQ((*calls)[2].id, (*calls)[3].id);
}

TEST(CallHistoryLoad, FailuresAndMissingStores) {
  TempDir dir;
  contacts::ContactMap map = contacts::ContactMap::empty();
  // Nothing at the path: an empty list, and no file is created.
  auto missing = load_calls(dir.path() / "none.storedata", map);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
  EXPECT_FALSE(fs::exists(dir.path() / "none.storedata"));
  // Every failure names the call history, not the Messages database. A folder: the opener's sentence.
  auto folder = load_calls(dir.path(), map);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().display(), "the call history database path is not a file");
  // No ZCALLRECORD table.
  auto bare = CallHistoryStore::create(dir.path() / "bare.storedata", false);
  auto no_table = load_calls(bare.path(), map);
  ASSERT_FALSE(no_table.ok());
  EXPECT_EQ(no_table.error().display(), "sqlite error: call history database: no such table: ZCALLRECORD");
  // Not a database at all.
  {
    std::ofstream garbage(dir.path() / "garbage.storedata", std::ios::binary);
    garbage << std::string(4096, 'x');
  }
  auto not_database = load_calls(dir.path() / "garbage.storedata", map);
  ASSERT_FALSE(not_database.ok());
  EXPECT_EQ(not_database.error().display(), "sqlite error: call history database: file is not a database");
  // A value of the wrong storage class fails the whole load.
  auto store = CallHistoryStore::create(dir.path() / "bad.storedata");
  store.add(CallRow{.address = "650 253 0000", .date = 1.0});
  store.add(CallRow{.address = "650 253 0001", .date = 2.0});
  store.execute("UPDATE ZCALLRECORD SET ZORIGINATED = 'yes' WHERE Z_PK = 2");
  auto bad = load_calls(store.path(), map);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), EngineError::Kind::Sqlite);
  store.execute("UPDATE ZCALLRECORD SET ZORIGINATED = NULL, ZADDRESS = x'FF00' WHERE Z_PK = 2");
  EXPECT_FALSE(load_calls(store.path(), map).ok());
}

TEST(CallHistoryLoad, LowerHex) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(lower_hex(bytes), "000fa0ff");
  EXPECT_EQ(lower_hex({}), "");
}

}  // namespace
}  // namespace engine::db::calls
