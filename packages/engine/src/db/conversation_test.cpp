/*
 * Tests the conversation loader against SQLite files that fixture builders write into temporary
 * folders. The usual path is to fill a MessagesDb, write it, load it through load_conversations or
 * query_recent, and compare order, names, handles, filter status and times with values worked out
 * separately. Two tests take the expected times from their own SQL, so the temporary table is
 * checked against SQLite's MAX. Others cover the SELECT text per schema, limits, rows that cannot
 * be read and files that cannot be opened.
 */
#include "db/conversation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "db/util.h"
#include "logging.h"
#include "testing/messages_db.h"
#include "testing/messages_db_test_support.h"

namespace engine::db::conversation {
namespace {

namespace fx = pandrel::fixtures;

// Last message time per chat guid by independent SQL: MAX(message.date) over the chat's messages.
std::map<std::string, std::int64_t> last_dates(const std::filesystem::path& path) {
  auto c = util::open_read_only_connection(path.string());
  EXPECT_TRUE(c.ok());
  // The inner joins leave chats without messages out of the map, and the caller takes a missing
  // guid to mean an expected time of 0.
  auto s = (*c)->prepare(
      "SELECT chat.guid, MAX(message.date) FROM chat JOIN chat_message_join ON chat_message_join.chat_id = chat.ROWID "
      "JOIN message ON message.ROWID = chat_message_join.message_id GROUP BY chat.ROWID");
  EXPECT_TRUE(s.ok());
  std::map<std::string, std::int64_t> out;
  while (*s->step()) out[*s->get_text(0)] = *s->get_int64(1);
  return out;
}

TEST(Conversations, RealisticDatabaseNewestFirstWithParticipantsNamesAndFilters) {
  fx::TempDir dir;
  fx::RealisticMessages fixture = fx::realistic_messages();
  const auto path = dir / "chat.db";
  fixture.db.write(path, {.wal = true});
  // Taken after the write and before the first open; the comparison at the end shows that loading
  // a database written in WAL mode changes nothing the snapshot records.
  const auto before = fx::DatabaseFileSnapshot::take(path);

  // Has to exist before the load, and at debug level, because built_conversations is logged at
  // debug.
  logging::ScopedCapture capture("debug");
  auto loaded = load_conversations(path.string(), std::nullopt);
  ASSERT_TRUE(loaded.ok()) << loaded.error().display();
  const auto& list = *loaded;
  ASSERT_EQ(list.size(), fixture.db.chat_count());
  EXPECT_TRUE(capture.contains("built_conversations count=" + std::to_string(list.size())));
  EXPECT_TRUE(capture.contains("query_recent"));

  const auto dates = last_dates(path);
  for (std::size_t i = 0; i < list.size(); i++) {
    const DbConversation& c = list[i];
    auto it = dates.find(c.guid);
    if (it == dates.end()) {
      EXPECT_EQ(c.last_message_at_ms, 0) << c.guid;
      // Holds only while the fixture has a single chat without messages; with two, the first of
      // them would fail here.
      EXPECT_EQ(i + 1, list.size()) << "a chat without messages sorts last";
    } else {
      EXPECT_EQ(c.last_message_at_ms, it->second / 1000000 + 978307200000) << c.guid;
    }
    // A chat with time 0 is skipped as the current item but not as the previous one, so a dateless
    // chat placed ahead of a dated one fails. Equal times are allowed.
    if (i > 0 && c.last_message_at_ms != 0) {
      EXPECT_GE(list[i - 1].last_message_at_ms, c.last_message_at_ms);
    }
    EXPECT_TRUE(std::is_sorted(c.participant_handles.begin(), c.participant_handles.end())) << c.guid;
  }
  EXPECT_EQ(list.back().guid, fixture.db.chat_guid(fixture.empty_chat));

  // The chat must be in the list, since the iterator is dereferenced directly.
  auto find = [&](std::int64_t chat) -> const DbConversation& {
    return *std::find_if(list.begin(), list.end(),
                         [&](const DbConversation& c) { return c.guid == fixture.db.chat_guid(chat); });
  };
  const DbConversation& crew = find(fixture.group_chats[0]);
  EXPECT_EQ(crew.display_name, "Weekend Crew \U0001F3D5\uFE0F");
  EXPECT_EQ(crew.participant_handles,
            (std::vector<std::string>{"+15551230001", "+15551230002", "anna.keller@example.com"}));
  // A NULL name stays nullopt and must not be merged with the empty string expected on the next
  // line.
  EXPECT_EQ(find(fixture.group_chats[1]).display_name, std::nullopt);
  EXPECT_EQ(find(fixture.direct_chats[0]).display_name, "");  // direct chats store an empty name
  EXPECT_EQ(find(fixture.direct_chats[0]).participant_handles, std::vector<std::string>{"+15551230001"});
  EXPECT_EQ(find(fixture.filtered_chat).filter_status, 2);
  EXPECT_EQ(find(fixture.direct_chats[0]).filter_status, 0);

  // Participants in this fixture have numbers starting with +1555, so a log line that printed them
  // would be caught.
  for (const auto& line : capture.lines_without_time()) EXPECT_EQ(line.find("+1555"), std::string::npos) << line;
  EXPECT_EQ(fx::DatabaseFileSnapshot::take(path), before);
}

// Checks only the text: the SELECT is not prepared here, so temp.last_message_dates need not exist
// although the text names it.
TEST(Conversations, SqlFollowsTheOptionalColumns) {
  struct Case {
    const char* name;
    bool is_filtered;
    bool message_date;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"modern", true, true,
       {"COALESCE(chat.is_filtered, 0) AS chat_filter_status", "FROM temp.last_message_dates"},
       {"JOIN message ON", "0 AS chat_filter_status"}},
      {"no is_filtered", false, true, {"    0 AS chat_filter_status"}, {"chat.is_filtered"}},
      {"no message_date", true, false,
       {"MAX(message.date) AS chat_last_message_timestamp", "JOIN message ON message.ROWID = chat_message_join.message_id"},
       {"chat_message_join.message_date"}},
  };
  for (const Case& c : cases) {
    fx::MessagesSchema schema;
    schema.chat_is_filtered = c.is_filtered;
    schema.chat_message_join_message_date = c.message_date;
    fx::TempDir dir;
    fx::MessagesDb(schema).write(dir / "chat.db");
    auto connection = util::open_read_only_connection((dir / "chat.db").string());
    ASSERT_TRUE(connection.ok());
    auto sql = build_conversation_select_sql(**connection);
    ASSERT_TRUE(sql.ok());
    // A backward search from position 0 can match only at the very start, so this is a starts-with
    // check.
    EXPECT_EQ(sql->rfind("WITH last_messages AS (", 0), 0u) << c.name;
    // The text ends without a LIMIT; query_recent appends that after this line.
    EXPECT_TRUE(sql->ends_with("ORDER BY last_messages.chat_last_message_timestamp DESC NULLS LAST\n")) << c.name;
    EXPECT_NE(sql->find("GROUP_CONCAT(handle_id, char(31)) AS chat_participant_handles"), std::string::npos);
    for (const auto& p : c.present) EXPECT_NE(sql->find(p), std::string::npos) << c.name << ": " << p;
    for (const auto& a : c.absent) EXPECT_EQ(sql->find(a), std::string::npos) << c.name << ": " << a;
  }
}

// Runs the same five chats through both schemas: three with one message each, and two without
// messages whose handles are absent or NULL.
TEST(Conversations, EdgeRowsAndSchemaVariants) {
  for (fx::MessagesSchema schema : {fx::MessagesSchema::modern(), fx::MessagesSchema::legacy()}) {
    const bool modern = schema.chat_is_filtered;
    fx::MessagesDb db(schema);
    // The empty handle sorts first and leaves the joined string starting with a separator;
    // split_participants drops that piece, so Trio shows two participants.
    const auto blank = db.add_handle("");
    const auto one = db.add_handle("+15550000001");
    const auto two = db.add_handle("+15550000002");
    // GROUP_CONCAT skips the NULL id, so the Ghosts chat gets a NULL participant string and an
    // empty list.
    const auto nameless = db.add_handle(std::nullopt);
    // Handles are given out of order, so the ascending result below comes from the query's sort
    // and not from insertion.
    const auto older = db.add_group_chat({two, blank, one}, "Trio");
    const auto newer = db.add_direct_chat(one, {.is_filtered = std::nullopt});
    const auto silent = db.add_group_chat({}, std::nullopt);
    const auto ghosts = db.add_group_chat({nameless}, "Ghosts");
    const auto filtered = db.add_direct_chat(two, {.is_filtered = 2});
    // Dates rise from 2021 to 2023 in the order the messages are added, so the expected list is
    // the reverse.
    db.add_received(older, one, "first", fx::unix_ms(2021, 5, 1));
    db.add_received(filtered, two, "spam", fx::unix_ms(2022, 1, 1));
    db.add_received(newer, one, "second", fx::unix_ms(2023, 7, 9, 10, 11, 12));
    fx::TempDir dir;
    db.write(dir / "chat.db");

    auto loaded = load_conversations((dir / "chat.db").string(), std::nullopt);
    ASSERT_TRUE(loaded.ok()) << loaded.error().display();
    ASSERT_EQ(loaded->size(), 5u);
    const auto& l = *loaded;
    // The query sorts by the stored date, so the order is the same whether the file counts in
    // seconds or nanoseconds.
    EXPECT_EQ(l[0].guid, db.chat_guid(newer));
    EXPECT_EQ(l[1].guid, db.chat_guid(filtered));
    EXPECT_EQ(l[2].guid, db.chat_guid(older));
    EXPECT_EQ(l[0].filter_status, 0);  // NULL is_filtered
    // Without the column the SELECT supplies a constant 0, so the 2 set above cannot show up.
    EXPECT_EQ(l[1].filter_status, modern ? 2 : 0);
    EXPECT_EQ(l[2].participant_handles, (std::vector<std::string>{"+15550000001", "+15550000002"}));
    EXPECT_EQ(l[2].display_name, "Trio");
    // Dates in seconds (legacy files) go through the same nanosecond conversion.
    const std::int64_t stored = fx::apple_date(fx::unix_ms(2023, 7, 9, 10, 11, 12), schema.date_unit);
    EXPECT_EQ(l[0].last_message_at_ms, stored / 1000000 + 978307200000);
    for (std::size_t i = 3; i < 5; i++) {
      EXPECT_EQ(l[i].last_message_at_ms, 0);
      EXPECT_TRUE(l[i].participant_handles.empty()) << l[i].guid;  // none, or only a NULL handle id
    }
    // Neither chat has a date to sort by, so their order is open and only the set is compared.
    std::set<std::string> tail = {l[3].guid, l[4].guid};
    EXPECT_EQ(tail, (std::set<std::string>{db.chat_guid(silent), db.chat_guid(ghosts)}));
  }
}

TEST(Conversations, LastTimeComesFromTheJoinTableWhenItHasOne) {
  fx::MessagesDb db;
  const auto h = db.add_handle("+15550000001");
  const auto a = db.add_direct_chat(h);
  const auto b = db.add_group_chat({h}, "B");
  // By the messages alone b would come first, 2021 against 2020; only the changed join rows put a
  // ahead.
  db.add_received(a, h, "a", fx::unix_ms(2020, 1, 1));
  db.add_received(b, h, "b", fx::unix_ms(2021, 1, 1));
  // The join table says chat a is newer.
  db.after_write_sql("UPDATE chat_message_join SET message_date = 800000000000000000 WHERE chat_id = " +
                     std::to_string(a));
  fx::TempDir dir;
  db.write(dir / "chat.db");
  auto loaded = load_conversations((dir / "chat.db").string(), std::nullopt);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ((*loaded)[0].guid, db.chat_guid(a));
  // Works out to 1778307200000, taken from the join rows and not from the 2020 date of the
  // message.
  EXPECT_EQ((*loaded)[0].last_message_at_ms, 800000000000 + 978307200000);
}

// A chat's time is the greatest of its join rows' dates as SQLite's MAX compares them, NULL dates left out
// (none when all are NULL), whatever kinds of values the rows hold.
TEST(Conversations, LastTimeIsTheGreatestJoinDateAsMaxGivesIt) {
  // The first case holds only whole numbers and NULLs, so it stays in the map of
  // gather_last_message_dates; the 1.5 of the second sends the load through the SQL fold. In the
  // first, b loses all its dates and a loses the one on its highest message id, so a's time is the
  // greater of the remaining two.
  struct Case {
    const char* name;
    std::vector<std::string> sql;  // {a}, {b} stand for the two chats' ids
  } cases[] = {
      {"whole numbers with NULLs", {"UPDATE chat_message_join SET message_date = NULL WHERE chat_id = {b}",
                                    "UPDATE chat_message_join SET message_date = NULL WHERE message_id = "
                                    "(SELECT MAX(message_id) FROM chat_message_join WHERE chat_id = {a})"}},
      {"a fractional date below the latest", {"UPDATE chat_message_join SET message_date = 1.5 WHERE message_id = "
                                              "(SELECT MIN(message_id) FROM chat_message_join WHERE chat_id = {a})"}},
  };
  for (const Case& c : cases) {
    fx::MessagesDb db;
    const auto h = db.add_handle("+15550000001");
    const auto a = db.add_direct_chat(h);
    const auto b = db.add_group_chat({h}, "B");
    // Rows of a and b are added in turn, so each chat comes up again after the other and its kept
    // date has to be found anew.
    for (int i = 0; i < 3; i++) {
      db.add_received(a, h, "a", fx::unix_ms(2021, 1, 1 + i));
      db.add_received(b, h, "b", fx::unix_ms(2020, 1, 1 + i));
    }
    for (std::string sql : c.sql) {
      for (const auto& [name, id] : {std::pair{std::string("{a}"), a}, std::pair{std::string("{b}"), b}}) {
        // Replaces the first occurrence only, which is enough because no statement above names the
        // same chat twice.
        if (auto at = sql.find(name); at != std::string::npos) sql.replace(at, name.size(), std::to_string(id));
      }
      db.after_write_sql(sql);
    }
    fx::TempDir dir;
    db.write(dir / "chat.db");
    auto connection = util::open_read_only_connection((dir / "chat.db").string());
    ASSERT_TRUE(connection.ok());
    auto expected = (*connection)->prepare(
        "SELECT chat.guid, MAX(message_date) FROM chat LEFT JOIN chat_message_join ON chat_id = chat.ROWID "
        "GROUP BY chat.ROWID");
    ASSERT_TRUE(expected.ok());
    // The value -1 marks a chat whose dates are all NULL; the other dates here lie after 2001 and
    // are positive. The statement is then released before query_recent drops and creates its table
    // on the same connection.
    std::map<std::string, std::int64_t> want;
    while (*expected->step()) want[*expected->get_text(0)] = expected->get_optional_int64(1)->value_or(-1);
    *expected = Statement();
    ASSERT_EQ(want.size(), 2u) << c.name;
    auto loaded = query_recent(**connection, std::nullopt);
    ASSERT_TRUE(loaded.ok()) << c.name;
    ASSERT_EQ(loaded->size(), 2u) << c.name;
    for (const DbConversation& conversation : *loaded) {
      const std::int64_t date = want.at(conversation.guid);
      EXPECT_EQ(conversation.last_message_at_ms, date < 0 ? 0 : date / 1000000 + 978307200000)
          << c.name << " " << conversation.guid;
    }
    EXPECT_EQ((*loaded)[0].guid, db.chat_guid(a)) << c.name;  // b has no time in the first case, an older one in the second
  }
}

TEST(Conversations, LimitKeepsTheMostRecent) {
  fx::MessagesDb db;
  std::vector<std::int64_t> chats;
  // Messages are one minute apart, so the last chat added is the newest and position i of the
  // result must be chats[29 - i].
  for (int i = 0; i < 30; i++) {
    const auto h = db.add_handle("+1555000" + std::to_string(1000 + i));
    chats.push_back(db.add_direct_chat(h));
    db.add_received(chats.back(), h, "hi", fx::unix_ms(2020, 1, 1) + i * 60000);
  }
  fx::TempDir dir;
  db.write(dir / "chat.db");
  auto connection = util::open_read_only_connection((dir / "chat.db").string());
  ASSERT_TRUE(connection.ok());
  // Fewer than exist, none, and more than exist. All three run on one connection, so each call has
  // to build the dates table afresh.
  for (std::uint64_t limit : {25u, 0u, 100u}) {
    auto loaded = query_recent(**connection, limit);
    ASSERT_TRUE(loaded.ok());
    ASSERT_EQ(loaded->size(), std::min<std::uint64_t>(limit, 30));
    for (std::size_t i = 0; i < loaded->size(); i++) EXPECT_EQ((*loaded)[i].guid, db.chat_guid(chats[29 - i]));
  }
}

TEST(Conversations, AnUnreadableRowFailsTheWholeLoad) {
  // Each raw value gives one column of the second chat something from_row must refuse, by type, by
  // NULL or by range.
  struct Case {
    const char* name;
    fx::RawColumn raw;
  } cases[] = {
      {"NULL guid", {"guid", nullptr}},
      {"guid stored as a blob", {"guid", fx::SqlBlob{{0x41}}}},
      {"filter status as text", {"is_filtered", std::string("spam")}},
      {"filter status beyond 32 bits", {"is_filtered", std::int64_t{1} << 40}},
      {"display name as a blob", {"display_name", fx::SqlBlob{{0x01}}}},
  };
  for (const Case& c : cases) {
    fx::MessagesDb db;
    const auto h = db.add_handle("+15550000001");
    // A readable chat stands beside the bad one, so the failure shows that one row is enough and
    // no partial list comes back.
    db.add_direct_chat(h);
    db.add_group_chat({h}, "bad", {.raw = {c.raw}});
    fx::TempDir dir;
    db.write(dir / "chat.db");
    auto loaded = load_conversations((dir / "chat.db").string(), std::nullopt);
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().kind(), EngineError::Kind::Sqlite) << c.name;
  }
}

TEST(Conversations, OpenErrorsPassThrough) {
  fx::TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  auto missing = load_conversations((dir / "missing.db").string(), std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "the Messages database was not found");
  auto folder = load_conversations((dir / "folder").string(), std::nullopt);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().display(), "the Messages database path is not a file");
  // SQLite can create a file on opening, so this checks that the failed load left none behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));

  fx::realistic_messages().db.write(dir / "whole.db");
  // The copy keeps only its first third, so it still starts like a database but lacks later
  // content. Whether opening or reading reports this is left open; only the error kind is fixed.
  std::filesystem::copy_file(dir / "whole.db", dir / "truncated.db");
  std::filesystem::resize_file(dir / "truncated.db", std::filesystem::file_size(dir / "whole.db") / 3);
  auto truncated = load_conversations((dir / "truncated.db").string(), std::nullopt);
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().kind(), EngineError::Kind::Sqlite);
}

}  // namespace
}  // namespace engine::db::conversation
