/*
 * Builds small message databases on disk and checks the list of handles that self_handles derives
 * from them. A table of cases takes two routes over one connection: TunnelPageReader gathers
 * destinations that self_handles then resolves, and load_self_handles queries the database
 * directly. Both results must match the hand-written expectation and each other, or both must
 * fail. A second test compares the reader route with the list that comes with a larger fixture.
 */
#include "api/onboarding/self_handles.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/upload/loading.h"
#include "db/util.h"
#include "testing/messages_db.h"
#include "testing/messages_db_test_support.h"

namespace engine::api::onboarding {
namespace {

namespace fx = pandrel::fixtures;

// The handles the reader's pass gives must be those of the strict self-handle query on the same file,
// errors included, whatever the pass met on its way.
TEST(DeckSelfHandles, AgreeWithTheSelfHandleQuery) {
  // One message to store. is_from_me is an SqlValue so that a row can hold NULL, text or a REAL
  // where the other rows hold an integer.
  struct Row {
    std::optional<std::string> destination;
    fx::SqlValue is_from_me;
    std::optional<fx::SqlValue> raw_destination{};  // replaces the destination as stored
  };
  struct Case {
    const char* name;
    fx::MessagesSchema schema;
    std::vector<Row> rows;
    std::optional<std::vector<std::string>> expected;  // none: absent, or an error when `fails`
    bool fails = false;
  } cases[] = {
      {"received win over sent",
       fx::MessagesSchema::modern(),
       {{"+15550000000", std::int64_t{0}}, {"me@example.com", std::int64_t{1}}, {"tel:+15552222222", std::int64_t{0}},
        {std::nullopt, std::int64_t{0}}, {"+15550000000", std::int64_t{0}}},
       std::vector<std::string>{"+15550000000", "+15552222222", "tel:+15552222222"}},
      {"only sent, blanks ignored",
       fx::MessagesSchema::modern(),
       {{"me@example.com", std::int64_t{1}}, {"  ", std::int64_t{0}}, {" me@example.com ", std::int64_t{1}}},
       std::vector<std::string>{"me@example.com"}},
      {"NULL is_from_me counts as received",
       fx::MessagesSchema::modern(),
       {{"me@example.com", std::int64_t{1}}, {"+1555", nullptr}},
       std::vector<std::string>{"+1555"}},
      {"alternating destinations",
       fx::MessagesSchema::modern(),
       {{"b@x", std::int64_t{0}}, {"a@x", std::int64_t{0}}, {"b@x", std::int64_t{0}}, {"a@x", std::int64_t{2}}},
       std::vector<std::string>{"a@x", "b@x"}},
      {"no destinations", fx::MessagesSchema::modern(), {{std::nullopt, std::int64_t{0}}}, std::vector<std::string>{}},
      {"column missing", fx::MessagesSchema::legacy(), {{"+1555", std::int64_t{0}}}, std::nullopt},
      {"non-ASCII destination", fx::MessagesSchema::modern(),
       {{"j\u00F6rg@example.com", std::int64_t{0}}, {"me@example.com", std::int64_t{1}}},
       std::vector<std::string>{"j\u00F6rg@example.com"}},
      {"text is_from_me fails", fx::MessagesSchema::modern(), {{"+1555", std::string("yes")}}, std::nullopt, true},
      {"REAL is_from_me fails", fx::MessagesSchema::modern(), {{"+1555", 1.5}}, std::nullopt, true},
      {"BLOB destination fails", fx::MessagesSchema::modern(),
       {{"+1555", std::int64_t{0}, fx::SqlValue{fx::SqlBlob{{0x2B, 0x31}}}}}, std::nullopt, true},
      {"invalid UTF-8 destination fails", fx::MessagesSchema::modern(),
       {{"+1555", std::int64_t{0}, fx::SqlValue{std::string("\xFF\xFE")}}}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    fx::MessagesDb db(c.schema);
    const auto h = db.add_handle("+15550001111");
    const auto chat = db.add_direct_chat(h);
    for (const Row& row : c.rows) {
      fx::MessageOptions o{.chats = {chat}, .handle = h, .text = "x", .destination_caller_id = row.destination};
      // Given as a raw column value because the failing cases need text or 1.5 in this column.
      o.raw.push_back({"is_from_me", row.is_from_me});
      if (row.raw_destination) o.raw.push_back({"destination_caller_id", *row.raw_destination});
      db.add_message(o);
    }
    // A new directory for each case keeps its chat.db apart from the one written before.
    fx::TempDir dir;
    db.write(dir / "chat.db");
    auto connection = db::util::open_read_only_connection((dir / "chat.db").string());
    ASSERT_TRUE(connection.ok());
    auto reference = db::upload::loading::load_self_handles(**connection);
    auto reader = db::message::onboarding::TunnelPageReader::open(**connection, false, true);
    ASSERT_TRUE(reader.ok()) << c.name;
    auto handles = self_handles(**connection, reader->destinations());
    // Success is compared before either result is read. A failed ASSERT leaves the whole test, so
    // the cases after a mismatch do not run.
    ASSERT_EQ(handles.ok(), !c.fails) << c.name;
    ASSERT_EQ(reference.ok(), !c.fails) << c.name;
    // A failing case holds no list to dereference, so the loop moves on once the error kind is
    // checked.
    if (c.fails) {
      EXPECT_EQ(handles.error().kind(), EngineError::Kind::Sqlite) << c.name;
      continue;
    }
    // With the column missing, both sides are an empty optional, which is not equal to the empty
    // list expected when the column exists but holds no destination.
    EXPECT_EQ(*handles, c.expected) << c.name;
    EXPECT_EQ(*handles, *reference) << c.name;
  }
}

// The expected list comes from the fixture and not from load_self_handles, so a mistake common to
// both routes would still show here.
TEST(DeckSelfHandles, RealisticDatabaseAgreesWithTheLoadedMessages) {
  fx::TempDir dir;
  fx::RealisticMessages fixture = fx::realistic_messages();
  fixture.db.write(dir / "chat.db");
  auto connection = db::util::open_read_only_connection((dir / "chat.db").string());
  ASSERT_TRUE(connection.ok());
  auto reader = db::message::onboarding::TunnelPageReader::open(**connection, true, true);
  ASSERT_TRUE(reader.ok());
  auto handles = self_handles(**connection, reader->destinations());
  ASSERT_TRUE(handles.ok());
  EXPECT_EQ(*handles, fixture.self_handles);
}

}  // namespace
}  // namespace engine::api::onboarding
