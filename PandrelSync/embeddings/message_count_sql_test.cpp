/*
 * Checks the message-counting rule as exact SQL text, as a function on single values, and as a
 * count over a real SQLite file. The last test writes a database with each combination of the
 * three columns, then counts its messages three ways: by the predicate, by calling counts on each
 * row, and through the engine. All three must give the same number, so a change to one form alone
 * shows up here.
 */
#include "message_count_sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "engine/operations.h"
#include "testing/messages_db.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::embeddings {
namespace {

TEST(MessageCountSQL, PredicateForAnyAlias) {
  EXPECT_EQ(MessageCountSQL::predicate("m"),
            "COALESCE(m.is_system_message, 0) = 0\n"
            "AND COALESCE(m.group_action_type, 0) = 0\n"
            "AND COALESCE(m.item_type, 0) NOT IN (2, 3)");
  EXPECT_EQ(MessageCountSQL::predicate(std::nullopt),
            "COALESCE(is_system_message, 0) = 0\n"
            "AND COALESCE(group_action_type, 0) = 0\n"
            "AND COALESCE(item_type, 0) NOT IN (2, 3)");
  // An empty alias is not the same as no alias: the dot is still written, so the columns start
  // with one.
  EXPECT_EQ(MessageCountSQL::predicate(""),
            "COALESCE(.is_system_message, 0) = 0\n"
            "AND COALESCE(.group_action_type, 0) = 0\n"
            "AND COALESCE(.item_type, 0) NOT IN (2, 3)");
}

TEST(MessageCountSQL, CountsInMemory) {
  struct Case {
    bool system;
    std::optional<std::int32_t> groupAction;
    std::int32_t itemType;
    bool counts;
  };
  // Each refused case has a single reason for refusal, so a failure points to one condition. Item
  // types 1 and 4, on either side of the excluded pair, must count.
  for (const Case& c : std::vector<Case>{{false, std::nullopt, 0, true},
                                         {false, 0, 1, true},
                                         {true, std::nullopt, 0, false},
                                         {false, 5, 0, false},
                                         {false, std::nullopt, 2, false},
                                         {false, std::nullopt, 3, false},
                                         {false, std::nullopt, 4, true}}) {
    EXPECT_EQ(MessageCountSQL::counts(c.system, c.groupAction, c.itemType), c.counts)
        << c.system << " " << c.groupAction.value_or(-1) << " " << c.itemType;
  }
}

// The two forms and the engine's own anonymous message count agree over a database holding every
// kind of row the rule looks at, NULLs included, all in one unfiltered conversation.
TEST(MessageCountSQL, AgreesWithTheInMemoryRuleAndTheEngine) {
  fixtures::TempDir dir;
  fixtures::MessagesDb db;
  const auto handle = db.add_handle("+15555550123");
  const auto chat = db.add_direct_chat(handle);
  auto add = [&](std::optional<std::int64_t> system, std::optional<std::int64_t> group, std::optional<std::int64_t> item) {
    fixtures::MessageOptions options;
    options.chats = {chat};
    options.handle = handle;
    options.text = "hello";
    options.is_system_message = system;
    options.group_action_type = group;
    options.item_type = item;
    db.add_message(options);
  };
  // Three system values, three group actions and five item types give 45 rows; the reply added
  // afterwards makes the 46 expected below.
  for (const std::optional<std::int64_t> system : {std::optional<std::int64_t>{0}, std::optional<std::int64_t>{1}, std::optional<std::int64_t>{}}) {
    for (const std::optional<std::int64_t> group : {std::optional<std::int64_t>{0}, std::optional<std::int64_t>{1}, std::optional<std::int64_t>{}}) {
      for (const std::optional<std::int64_t> item : {std::optional<std::int64_t>{0}, std::optional<std::int64_t>{1}, std::optional<std::int64_t>{2},
                                                     std::optional<std::int64_t>{3}, std::optional<std::int64_t>{}}) {
        add(system, group, item);
      }
    }
  }
  db.add_sent(chat, "a reply");
  const auto path = dir / "chat.db";
  // The file has to be written before it is opened, as the connection is read-only and doesn't
  // create one.
  db.write(path);

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Closes the connection on each way out of the test, including an early return from a failed
  // ASSERT.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> connection(raw, sqlite3_close);
  auto query = [&](const std::string& sql, auto row) {
    sqlite3_stmt* statement = nullptr;
    // A failed ASSERT returns from this lambda only, and the test goes on with its counters as
    // they were.
    ASSERT_EQ(sqlite3_prepare_v2(connection.get(), sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(statement) == SQLITE_ROW) row(statement);
    // Must come before the connection closes, because sqlite3_close refuses while a statement is
    // still open.
    sqlite3_finalize(statement);
  };

  // No count can be -1, so a query that never delivered a row can't pass as a result.
  std::int64_t bySql = -1;
  query("SELECT COUNT(*) FROM message m WHERE " + MessageCountSQL::predicate("m"),
        [&](sqlite3_stmt* s) { bySql = sqlite3_column_int64(s, 0); });
  std::int64_t inMemory = 0;
  std::int64_t rows = 0;
  query("SELECT is_system_message, group_action_type, item_type FROM message", [&](sqlite3_stmt* s) {
    ++rows;
    // The NULL test comes before the value is read, since SQLite leaves the column type undefined
    // after a conversion. Only this column needs it: sqlite3_column_int returns 0 for NULL, which
    // matches COALESCE for the other two.
    const std::optional<std::int32_t> group =
        sqlite3_column_type(s, 1) == SQLITE_NULL ? std::nullopt : std::optional<std::int32_t>(sqlite3_column_int(s, 1));
    if (MessageCountSQL::counts(sqlite3_column_int(s, 0) != 0, group, sqlite3_column_int(s, 2))) ++inMemory;
  });
  EXPECT_EQ(rows, 46);
  // Two of the three system values count, two of the three group actions, three of the five item
  // types: 12 rows, and the reply.
  EXPECT_EQ(bySql, 13);
  EXPECT_EQ(bySql, inMemory);
  // The engine gets the path rather than this connection, so its count is made independently of
  // the queries above.
  EXPECT_EQ(pandrel::engine::getAnonymousMetricMessageCountForPath(path.string()), static_cast<std::uint64_t>(bySql));
}

}  // namespace
}  // namespace pandrel::embeddings
