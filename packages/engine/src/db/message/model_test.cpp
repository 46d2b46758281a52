/*
 * Checks how message rows and onboarding candidates are read, from the column probe to the
 * finished records. Tests of the message SELECT fill a fixture database, write it to a temporary
 * file and reopen it read-only, so they run the SQL built for that file's own columns. Tests of
 * alias lookup and candidate rows instead prepare literal SELECTs in memory, which lets them put
 * any value under any alias. In both, the order is prepare, resolve the alias positions, step,
 * then read the current row with those positions. Nothing is shared between tests: each builds its
 * own data and connection.
 */
#include "db/message/model.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "db/util.h"
#include "testing/messages_db.h"
#include "testing/messages_db_test_support.h"

namespace engine::db::message::model {
namespace {

namespace fx = pandrel::fixtures;

// Writes the fixture as chat.db inside `dir` and opens that file. The file belongs to the
// directory, so callers declare the TempDir before the connection: locals are destroyed in reverse
// order, and the connection then goes first.
std::unique_ptr<Connection> open(const fx::TempDir& dir, const fx::MessagesDb& db) {
  db.write(dir / "chat.db");
  auto c = util::open_read_only_connection((dir / "chat.db").string());
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

// Every row of the message SELECT: the message, or the error of the row.
struct Loaded {
  // Only the rows that loaded, in statement order. After a failed row the index here no longer
  // matches the position in the statement.
  std::vector<DbMessage> messages;
  std::map<std::int64_t, SqliteError::Kind> failed;  // by position in the statement (1-based)
  // A linear search that returns the first match, so a message in several conversations yields the
  // row that came first. ADD_FAILURE does not stop the test; a missing guid is reported and the
  // first message stands in as the result, which needs at least one loaded row. The reference
  // points into `messages` and lives as long as this object.
  const DbMessage& by_guid(const std::string& guid) const {
    for (const auto& m : messages)
      if (m.guid == guid) return m;
    ADD_FAILURE() << "no message " << guid;
    return messages.front();
  }
};

// Follows the loader's path for one connection: alias positions are resolved once, before the
// first step, and reused for every row. A row that fails to read is recorded and the walk goes on,
// so one test can see several failures and the good rows between them.
Loaded load_all(Connection& connection) {
  Loaded out;
  auto statement = DbMessage::prepare_statement(connection);
  EXPECT_TRUE(statement.ok()) << statement.error().display();
  auto columns = DbMessageColumns::resolve(*statement);
  EXPECT_TRUE(columns.ok());
  // `n` advances for failed rows too, which keeps the keys of `failed` equal to the position in
  // the statement.
  for (std::int64_t n = 1; *statement->step(); n++) {
    auto row = DbMessageRow::from_row(*statement, *columns);
    // into_db_message() is callable only on an rvalue, since it takes the row apart; the row must
    // not be read afterwards.
    if (row) out.messages.push_back(std::move(*row).into_db_message());
    else out.failed[n] = row.error().kind;
  }
  return out;
}

// Probes four schemas. The two that lack a single column show that each flag follows its own
// column: dropping one must clear that flag and leave the other nine set.
TEST(MessageColumns, ProbeFollowsTheSchema) {
  struct Case {
    const char* name;
    fx::MessagesSchema schema;
    MessageColumnSupport expected;
  };
  fx::MessagesSchema no_body = fx::MessagesSchema::modern();
  no_body.attributed_body = false;
  fx::MessagesSchema no_other_handle = fx::MessagesSchema::modern();
  no_other_handle.other_handle = false;
  // Ten positional values, one per flag in declaration order. A flag added to the struct would
  // silently stay false here until this list gets another value.
  MessageColumnSupport all{true, true, true, true, true, true, true, true, true, true};
  MessageColumnSupport all_but_body = all;
  all_but_body.has_attributed_body = false;
  MessageColumnSupport all_but_other = all;
  all_but_other.has_other_handle = false;
  const Case cases[] = {
      {"modern", fx::MessagesSchema::modern(), all},
      {"legacy", fx::MessagesSchema::legacy(), MessageColumnSupport{}},
      {"no attributedBody", no_body, all_but_body},
      {"no other_handle", no_other_handle, all_but_other},
  };
  // A fresh directory per case, because open() writes to the same file name each time.
  for (const Case& c : cases) {
    fx::TempDir dir;
    auto connection = open(dir, fx::MessagesDb(c.schema));
    auto probed = probe_message_columns(*connection);
    ASSERT_TRUE(probed.ok());
    EXPECT_EQ(*probed, c.expected) << c.name;
  }
}

// A database without the table is not an error for the probe: it succeeds with every flag false,
// the same answer as for a table that has none of the optional columns.
TEST(MessageColumns, ProbeOfAFileWithoutAMessageTableFindsNothing) {
  fx::TempDir dir;
  // The file does not exist yet, hence SQLITE_OPEN_CREATE and a writable connection instead of the
  // read-only open() helper.
  auto made = Connection::open((dir / "other.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(made.ok() && (*made)->execute("CREATE TABLE other (x)").ok());
  auto probed = probe_message_columns(**made);
  ASSERT_TRUE(probed.ok());
  EXPECT_EQ(*probed, MessageColumnSupport{});
}

// Compares fragments of the generated SQL for a schema with all optional columns and one with
// none. Columns read as plain integers fall back to 0 and the nullable ones to NULL, so the
// aliases stay resolvable and the row reader needs no knowledge of the schema. Without
// other_handle the join for the target handle must vanish as well, or the statement would name a
// column that the table lacks.
TEST(MessageSelect, MissingColumnsBecomeConstantsUnderTheSameAlias) {
  struct Case {
    fx::MessagesSchema schema;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {fx::MessagesSchema::modern(),
       {"message.attributedBody AS message_attributed_body", "message.item_type AS message_item_type",
        "message.group_action_type AS message_group_action_type", "target_handle.id AS target_handle_id",
        "LEFT JOIN handle AS target_handle ON target_handle.ROWID = message.other_handle",
        "message.destination_caller_id AS message_destination_caller_id"},
       {"NULL AS message_attributed_body"}},
      {fx::MessagesSchema::legacy(),
       {"NULL AS message_attributed_body", "0 AS message_item_type", "0 AS message_group_action_type",
        "NULL AS target_handle_id", "NULL AS message_associated_guid", "NULL AS message_associated_type",
        "NULL AS message_associated_emoji", "NULL AS message_group_title", "0 AS message_is_system_message",
        "NULL AS message_destination_caller_id"},
       {"target_handle.id", "JOIN handle AS target_handle"}},
  };
  for (const Case& c : cases) {
    fx::TempDir dir;
    auto connection = open(dir, fx::MessagesDb(c.schema));
    auto sql = build_message_select_sql(*connection);
    ASSERT_TRUE(sql.ok());
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(sql->rfind("SELECT\n", 0), 0u);
    // The last join depends on the schema: the target handle's join when other_handle exists,
    // otherwise the sender's. Either way the ordering must be the final clause.
    EXPECT_TRUE(sql->ends_with("LEFT JOIN handle ON handle.ROWID = message.handle_id\nORDER BY message.ROWID ASC\n") ||
                sql->ends_with("message.other_handle\nORDER BY message.ROWID ASC\n"))
        << *sql;
    for (const auto& p : c.present) EXPECT_NE(sql->find(p), std::string::npos) << p;
    for (const auto& a : c.absent) EXPECT_EQ(sql->find(a), std::string::npos) << a;
    // No rowid range was asked for, so no outer WHERE may appear. The leading newline limits the
    // search to a WHERE that starts a line.
    EXPECT_EQ(sql->find("\nWHERE"), std::string::npos);
    EXPECT_EQ(sql->find("LIMIT"), std::string::npos);
  }
}

// Resolves positions from a hand-written SELECT whose aliases differ in case, then from one that
// lacks required aliases.
TEST(MessageSelect, ColumnLookupIgnoresAsciiCaseAndNamesTheFirstMissingAlias) {
  auto connection = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
  // The literals count from 1 while positions count from 0: `10 AS Message_RowID` is expected at
  // position 9 and `16 AS chat_guid` at 15. The three optional aliases are left out on purpose,
  // and resolving must still succeed.
  const std::string all =
      "SELECT 1 AS MESSAGE_TEXT, 2 AS message_attributed_body, 3 AS message_handle_id, 4 AS message_item_type, "
      "5 AS message_associated_guid, 6 AS message_associated_type, 7 AS message_associated_emoji, "
      "8 AS message_group_action_type, 9 AS message_group_title, 10 AS Message_RowID, 11 AS message_guid, "
      "12 AS message_date, 13 AS message_is_from_me, 14 AS attachment_count, 15 AS message_is_system_message, "
      "16 AS chat_guid";
  auto statement = connection->prepare(all);
  ASSERT_TRUE(statement.ok());
  auto columns = DbMessageColumns::resolve(*statement);
  ASSERT_TRUE(columns.ok());
  EXPECT_EQ(columns->message_text, 0);
  EXPECT_EQ(columns->message_rowid, 9);
  EXPECT_EQ(columns->chat_guid, 15);
  EXPECT_FALSE(columns->sender_handle_id.has_value());
  EXPECT_FALSE(columns->target_handle_id.has_value());

  // message_text is present, so the lookup gets past it and has to stop at
  // message_attributed_body, the next required alias. Many later ones are missing too, but the
  // error names the first.
  auto missing = connection->prepare("SELECT 1 AS message_text, 2 AS something_else");
  ASSERT_TRUE(missing.ok());
  auto failed = DbMessageColumns::resolve(*missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, SqliteError::Kind::InvalidColumnName);
  EXPECT_NE(failed.error().message.find("message_attributed_body"), std::string::npos);
}

// Adds one message per rule, loads them all in a single pass and finds each again by its guid. A
// new case needs a line in the first half and its expectations in the second.
TEST(MessageRows, TextsDatesAndOptionalFieldsAsStored) {
  fx::MessagesDb db;
  const auto alice = db.add_handle("+15550001111");
  const auto nameless = db.add_handle(std::nullopt);
  const auto bob = db.add_handle("bob@example.com");
  const auto direct = db.add_direct_chat(alice);
  const auto group = db.add_group_chat({alice, bob}, "Trip");
  // Fills in the direct chat and the first handle unless the case sets its own, and returns the
  // guid used for lookup later. Messages that must have no sender cannot go through here, because
  // an unset handle is replaced; that is why `action1` calls add_message itself.
  auto add = [&](fx::MessageOptions o) {
    if (o.chats.empty()) o.chats = {direct};
    if (!o.handle) o.handle = alice;
    return db.message_guid(db.add_message(std::move(o)));
  };
  // The text comes from the body alone, so there is nothing left to add and the search text stays
  // empty.
  const std::string body_only = add({.text = "Hello", .body = fx::Body::Only});
  // The next four cases pin when the body's text becomes search text. Here it brings a link that
  // the text lacks, so both are kept, joined by a newline. If the text already has a link, or
  // neither has one, a longer body adds nothing. If the text is blank, the body's text is used by
  // itself.
  const std::string rich = add({.text = "see this", .body = fx::Body::Separate,
                                .body_text = "see this https://example.com/a"});
  const std::string rich_linked_text = add({.text = "see this https://example.com/a", .body = fx::Body::Separate,
                                            .body_text = "see this https://example.com/a more"});
  const std::string rich_no_link = add({.text = "see this", .body = fx::Body::Separate, .body_text = "see this too"});
  const std::string blank_text = add({.text = "   ", .body = fx::Body::Separate, .body_text = "Hi"});
  const std::string plain = add({.text = "plain text", .body = fx::Body::None});
  // Dates are nanoseconds: 1000000 is 1 ms after the start of 2001. -1500000 is -1.5 ms, which
  // truncates toward zero to -1 ms; rounding down would give -2. A NULL date reads as 0.
  const std::string one_ms = add({.text = "a", .raw = {{"date", std::int64_t{1000000}}}});
  const std::string before_epoch = add({.text = "b", .raw = {{"date", std::int64_t{-1500000}}}});
  const std::string null_date = add({.text = "c", .raw = {{"date", nullptr}}});
  const std::string action0 = add({.text = "d", .group_action_type = 0});
  const std::string action1 = db.message_guid(db.add_message(
      {.chats = {group}, .is_from_me = true, .item_type = 1, .group_action_type = 1, .other_handle = bob}));
  const std::string null_action = add({.text = "e", .group_action_type = std::nullopt, .is_system_message = 1});
  const std::string from_nameless = add({.handle = nameless, .text = "who am I"});
  // The associated guid must come back with its prefix intact; the loader does not cut it down to
  // the bare guid.
  const std::string reaction = add({.text = "Loved a message", .body = fx::Body::None,
                                    .associated_message_guid = "p:0/" + plain, .associated_message_type = 2000,
                                    .destination_caller_id = "+15559990000"});
  const std::string emoji = add({.text = "Reacted", .associated_message_guid = "bp:" + plain,
                                 .associated_message_type = 2006, .associated_message_emoji = "\U0001F525"});
  const auto pictured = db.add_message({.chats = {direct}, .handle = alice, .is_from_me = true, .text = "\uFFFC"});
  db.add_attachment(pictured);
  db.add_attachment(pictured);

  fx::TempDir dir;
  auto connection = open(dir, db);
  Loaded loaded = load_all(*connection);
  ASSERT_TRUE(loaded.failed.empty());
  // Holds because every message here sits in exactly one conversation; a message in two would add
  // a second row.
  ASSERT_EQ(loaded.messages.size(), db.message_count());

  const DbMessage& m0 = loaded.by_guid(body_only);
  EXPECT_EQ(m0.text, "Hello");
  EXPECT_EQ(m0.search_text, std::nullopt);
  EXPECT_EQ(m0.chat_guid, db.chat_guid(direct));
  EXPECT_EQ(m0.sender_handle_id, "+15550001111");

  EXPECT_EQ(loaded.by_guid(rich).text, "see this");
  EXPECT_EQ(loaded.by_guid(rich).search_text, "see this\nsee this https://example.com/a");
  EXPECT_EQ(loaded.by_guid(rich_linked_text).search_text, std::nullopt);
  EXPECT_EQ(loaded.by_guid(rich_no_link).search_text, std::nullopt);
  EXPECT_EQ(loaded.by_guid(blank_text).text, "   ");
  EXPECT_EQ(loaded.by_guid(blank_text).search_text, "Hi");
  EXPECT_EQ(loaded.by_guid(plain).search_text, std::nullopt);

  // 978307200000 is 2001-01-01 UTC in Unix milliseconds, so the three results are that value plus
  // 1, minus 1 and unchanged.
  EXPECT_EQ(loaded.by_guid(one_ms).sent_at_ms, 978307200001);
  EXPECT_EQ(loaded.by_guid(before_epoch).sent_at_ms, 978307199999);
  EXPECT_EQ(loaded.by_guid(null_date).sent_at_ms, 978307200000);
  EXPECT_EQ(loaded.by_guid(plain).sent_at_ms % 1000, 0);  // the builder's clock runs in whole seconds

  // A stored 0 means no group action and loads as none, just like NULL.
  EXPECT_EQ(loaded.by_guid(action0).group_action_type, std::nullopt);
  const DbMessage& a1 = loaded.by_guid(action1);
  EXPECT_EQ(a1.group_action_type, 1);
  EXPECT_EQ(a1.item_type, 1);
  EXPECT_EQ(a1.target_handle_id, "bob@example.com");
  EXPECT_EQ(a1.text, std::nullopt);
  EXPECT_EQ(a1.sender_handle_id, std::nullopt);  // handle_id 0 joins no handle
  EXPECT_TRUE(a1.is_from_me);
  EXPECT_EQ(loaded.by_guid(null_action).group_action_type, std::nullopt);
  EXPECT_TRUE(loaded.by_guid(null_action).is_system_message);
  EXPECT_FALSE(loaded.by_guid(plain).is_system_message);

  EXPECT_EQ(loaded.by_guid(from_nameless).sender_handle_id, std::nullopt);
  EXPECT_EQ(loaded.by_guid(from_nameless).text, "who am I");

  const DbMessage& r = loaded.by_guid(reaction);
  EXPECT_EQ(r.associated_message_guid, "p:0/" + plain);
  EXPECT_EQ(r.associated_message_type, 2000);
  EXPECT_EQ(r.destination_caller_id, "+15559990000");
  EXPECT_EQ(loaded.by_guid(emoji).associated_message_emoji, "\U0001F525");
  // Unlike the group action, a stored type of 0 is kept as 0 and not turned into none.
  EXPECT_EQ(loaded.by_guid(plain).associated_message_type, 0);

  EXPECT_EQ(loaded.by_guid(db.message_guid(pictured)).attachment_count, 2);
  EXPECT_EQ(loaded.by_guid(plain).attachment_count, 0);

  // Ascending ROWID order.
  for (std::size_t i = 1; i < loaded.messages.size(); i++)
    EXPECT_LT(loaded.messages[i - 1].rowid, loaded.messages[i].rowid);
}

// Loads real rows through the constants that stand in for missing columns, where the SELECT test
// only looked at the SQL text.
TEST(MessageRows, LegacySchemaRowsLoadWithDefaults) {
  fx::MessagesDb db(fx::MessagesSchema::legacy());
  const auto alice = db.add_handle("+15550001111");
  const auto direct = db.add_direct_chat(alice);
  db.add_received(direct, alice, "old times");
  // Sets an item type, a group action and a destination that the legacy table has no columns for.
  // The loaded row must show the defaults, for example item type 0 and not 3.
  db.add_message({.chats = {direct}, .handle = alice, .text = "x", .item_type = 3, .group_action_type = 2,
                  .destination_caller_id = "+1555"});
  fx::TempDir dir;
  auto connection = open(dir, db);
  Loaded loaded = load_all(*connection);
  ASSERT_EQ(loaded.messages.size(), 2u);
  for (const DbMessage& m : loaded.messages) {
    EXPECT_EQ(m.item_type, 0);
    EXPECT_EQ(m.group_action_type, std::nullopt);
    EXPECT_EQ(m.associated_message_guid, std::nullopt);
    EXPECT_EQ(m.destination_caller_id, std::nullopt);
    EXPECT_EQ(m.target_handle_id, std::nullopt);
    EXPECT_FALSE(m.is_system_message);
  }
  EXPECT_EQ(loaded.messages[0].text, "old times");
  EXPECT_EQ(loaded.messages[0].search_text, std::nullopt);
}

// A message in two conversations yields two rows that differ in the chat guid, and one in no
// conversation still yields a row: 2 + 1 = 3.
TEST(MessageRows, OneRowPerConversationAndOneForNone) {
  fx::MessagesDb db;
  const auto alice = db.add_handle("+15550001111");
  const auto a = db.add_direct_chat(alice);
  const auto b = db.add_group_chat({alice}, "Solo group");
  const auto both = db.add_message({.chats = {a, b}, .handle = alice, .text = "twice"});
  const auto none = db.add_message({.handle = alice, .text = "nowhere"});
  fx::TempDir dir;
  auto connection = open(dir, db);
  Loaded loaded = load_all(*connection);
  ASSERT_EQ(loaded.messages.size(), 3u);
  EXPECT_EQ(loaded.messages[0].guid, db.message_guid(both));
  EXPECT_EQ(loaded.messages[1].guid, db.message_guid(both));
  // Compared as a set because the statement orders by ROWID only, which leaves the order of one
  // message's two rows open.
  std::set<std::optional<std::string>> chats = {std::optional<std::string>(loaded.messages[0].chat_guid),
                                                std::optional<std::string>(loaded.messages[1].chat_guid)};
  EXPECT_EQ(chats, (std::set<std::optional<std::string>>{db.chat_guid(a), db.chat_guid(b)}));
  // Added last, so it has the highest ROWID and must be the last row.
  EXPECT_EQ(loaded.messages[2].guid, db.message_guid(none));
  EXPECT_EQ(loaded.messages[2].chat_guid, std::nullopt);
}

// Each kind of malformed row must fail with its own error while the rows around it still load. The
// odd sender at the end is the contrast: its handle id is a BLOB, which drops the sender but keeps
// the message.
TEST(MessageRows, MalformedRowsFailWithTheirKind) {
  fx::MessagesDb db;
  const auto alice = db.add_handle("+15550001111");
  const auto chat = db.add_direct_chat(alice);
  db.add_received(chat, alice, "fine");
  fx::MalformedMessages bad = fx::add_malformed_messages(db, chat, alice);
  db.add_received(chat, alice, "also fine");
  // A NULL handle.id or a sender id that is not text only empties the sender.
  const auto odd_handle = db.add_handle("x", {.raw = {{"id", fx::SqlBlob{{0x37, 0x37}}}}});
  db.add_received(chat, odd_handle, "odd sender");

  fx::TempDir dir;
  auto connection = open(dir, db);
  Loaded loaded = load_all(*connection);
  std::map<std::int64_t, SqliteError::Kind> expected;
  for (auto rowid : bad.conversion_failures) expected[rowid] = SqliteError::Kind::Utf8;
  for (auto rowid : bad.out_of_range) expected[rowid] = SqliteError::Kind::IntegralValueOutOfRange;
  for (auto rowid : bad.wrong_type) expected[rowid] = SqliteError::Kind::InvalidColumnType;
  // Comparing whole maps also catches a failure in a row that should have loaded.
  EXPECT_EQ(loaded.failed, expected);  // one row per message here, so the position is the ROWID
  ASSERT_EQ(loaded.messages.size(), 3u);
  EXPECT_EQ(loaded.messages[2].text, "odd sender");
  EXPECT_EQ(loaded.messages[2].sender_handle_id, std::nullopt);
}

// Tables of edge cases for the two text helpers; neither needs a database.
TEST(MessageText, LinksAndWhiteSpace) {
  struct LinkCase {
    std::string_view text;
    bool link;
  } links[] = {
      {"see http://a.b", true}, {"HTTPS://A.B", true}, {"Www.example.com", true}, {"wwwexample", false},
      {"http:/broken", false},  {"", false},           {"ftp://x", false},       {"xhttps://", true},
      {"www.", true},           {"http://", true},     {"ends in https:/", false}, {"a www", false},
  };
  for (const auto& c : links) EXPECT_EQ(has_link(c.text), c.link) << c.text;

  // White space is judged by code point, so multi-byte spaces such as U+00A0 and U+3000 go as
  // well. Bytes that are not valid UTF-8 count as content: the \xFF at either end stops the
  // trimming, and the spaces inside it stay.
  struct TrimCase {
    std::string_view text;
    std::string_view trimmed;
  } trims[] = {
      {"  a b  ", "a b"},
      {"\t\n\r a \v\f", "a"},
      {"\u00A0\u3000word\u2029\u0085", "word"},
      {"\u200Bword", "\u200Bword"},  // zero width space is not White_Space
      {"   ", ""},
      {"", ""},
      {"\xFF a \xFF", "\xFF a \xFF"},
      {"\U0001F600 ", "\U0001F600"},
  };
  for (const auto& c : trims) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

// Reads candidates from one-row SELECTs assembled from SQL expressions, so a column can hold a
// value of any storage class. The cases cover the skip on missing text, the choice of handle, the
// clamping of counts and the reads that must fail.
TEST(TunnelCandidateRows, TextFirstThenClampsAndHandles) {
  auto connection = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
  // The fields from `text` to `date` are pasted into the statement as SQL, so a text value carries
  // its own quotes and an unquoted 42 is an integer. `skipped` expects success without a
  // candidate, `fails` expects an error, and the fields after them are compared only when a
  // candidate is returned.
  struct Case {
    const char* name;
    std::string text;       // SQL expression
    std::string from_me;
    std::string direct;
    std::string sender;
    std::string participant;
    std::string reactions;
    std::string haha;
    std::string date;
    bool skipped = false;
    bool fails = false;
    std::optional<std::string> handle = std::nullopt;
    std::uint32_t reaction_count = 0;
    std::uint32_t haha_count = 0;
  } cases[] = {
      {"blank text skips even a malformed row", "'   '", "'x'", "'y'", "NULL", "NULL", "'z'", "'w'", "'v'", true},
      {"NULL text skips", "NULL", "0", "1", "NULL", "NULL", "0", "0", "0", true},
      {"own message in a direct chat without sender", "'hello there'", "1", "1", "NULL", "'+1555'", "0", "0",
       "1000000", false, false, "+1555"},
      {"own message in a direct chat with sender", "'hello there'", "1", "1", "'+1666'", "'+1555'", "0", "0", "0",
       false, false, "+1666"},
      {"received in a group", "'hello there'", "0", "0", "'+1777'", "'+1555'", "0", "0", "0", false, false, "+1777"},
      {"own message in a group", "'hello there'", "1", "0", "NULL", "'+1555'", "0", "0", "0", false, false,
       std::nullopt},
      {"counts clamped", "'hello there'", "0", "NULL", "NULL", "NULL", "-3", "5000000000", "0", false, false,
       std::nullopt, 0, 4294967295u},
      {"sender that is not text is dropped", "'hello there'", "0", "0", "42", "NULL", "2", "1", "0", false, false,
       std::nullopt, 2, 1},
      {"date as text fails", "'hello there'", "0", "0", "NULL", "NULL", "0", "0", "'soon'", false, true},
      {"reaction count as text fails", "'hello there'", "0", "0", "NULL", "NULL", "'many'", "0", "0", false, true},
  };
  // How the table plays out: the blank row has text in its number columns, which would fail if
  // read, so its skip proves that the text is checked first. The handle is the sender when there
  // is one; an own message in a direct chat without a sender falls back to the participant, while
  // one in a group gets none. Counts are clamped to 32 unsigned bits: -3 becomes 0 and 5000000000
  // becomes 4294967295.
  for (const Case& c : cases) {
    std::string sql = "SELECT " + c.text + " AS message_text, NULL AS message_attributed_body, 42 AS message_rowid, " +
                      "'G' AS message_guid, 'C' AS chat_guid, 'Name' AS chat_display_name, " + c.date +
                      " AS message_date, " + c.from_me + " AS message_is_from_me, " + c.direct +
                      " AS is_direct_conversation, " + c.sender + " AS sender_handle_id, " + c.participant +
                      " AS direct_participant_handle_id, " + c.reactions + " AS reaction_count, " + c.haha +
                      " AS haha_reaction_count";
    auto statement = connection->prepare(sql);
    ASSERT_TRUE(statement.ok()) << c.name;
    // from_row reads the statement's current row, so the statement has to be stepped onto it
    // first.
    ASSERT_TRUE(*statement->step());
    auto columns = DbTunnelCandidateColumns::resolve(*statement);
    ASSERT_TRUE(columns.ok()) << c.name;
    auto result = DbTunnelCandidate::from_row(*statement, *columns);
    // Checked before anything touches the value, since a failed result holds none.
    if (c.fails) {
      EXPECT_FALSE(result.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().to_string();
    if (c.skipped) {
      EXPECT_FALSE(result->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(result->has_value()) << c.name;
    // Two layers to unwrap: the result of the read, then the optional that is empty for a skipped
    // row.
    const DbTunnelCandidate& t = **result;
    EXPECT_EQ(t.handle_id, c.handle) << c.name;
    EXPECT_EQ(t.reaction_count, c.reaction_count) << c.name;
    EXPECT_EQ(t.haha_reaction_count, c.haha_count) << c.name;
    EXPECT_EQ(t.rowid, 42);
    EXPECT_EQ(t.message_guid, "G");
    EXPECT_EQ(t.chat_guid, "C");
    EXPECT_EQ(t.chat_display_name, "Name");
    EXPECT_EQ(t.text, "hello there");
  }
}

// With a NULL text column the candidate's text is decoded from the bound attributed body.
TEST(TunnelCandidateRows, TextComesFromTheArchiveWhenTheColumnIsNull) {
  auto connection = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
  auto statement = connection->prepare(
      "SELECT NULL AS message_text, ? AS message_attributed_body, 1 AS message_rowid, 'G' AS message_guid, "
      "'C' AS chat_guid, 0 AS message_date, 0 AS message_is_from_me, 1 AS is_direct_conversation, "
      "0 AS reaction_count, 0 AS haha_reaction_count");
  ASSERT_TRUE(statement.ok());
  // SQLite accepts bindings only before the first step or after a reset, so the blob is bound
  // here.
  ASSERT_TRUE(statement->bind_blob(1, fx::attributed_body("  from the archive ")).ok());
  ASSERT_TRUE(*statement->step());
  auto columns = DbTunnelCandidateColumns::resolve(*statement);
  ASSERT_TRUE(columns.ok());
  // This SELECT leaves out the display name and both handle aliases; they are optional, so
  // resolving succeeds and the fields stay empty.
  EXPECT_FALSE(columns->chat_display_name.has_value());
  auto result = DbTunnelCandidate::from_row(*statement, *columns);
  ASSERT_TRUE(result.ok() && result->has_value());
  // The outer spaces survive: blankness decides whether there is a candidate, but the text itself
  // is passed on as decoded.
  EXPECT_EQ((*result)->text, "  from the archive ");  // not trimmed
  EXPECT_EQ((*result)->sent_at_ms, 978307200000);
  EXPECT_EQ((*result)->chat_display_name, std::nullopt);
  EXPECT_TRUE((*result)->is_direct_conversation);
}

// The first three required aliases are present, so the lookup must stop at message_guid and name
// it, although the later ones are missing as well.
TEST(TunnelCandidateRows, FirstMissingRequiredAliasIsTheError) {
  auto connection = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE).value();
  auto statement = connection->prepare("SELECT 1 AS message_text, 2 AS message_attributed_body, 3 AS message_rowid");
  ASSERT_TRUE(statement.ok());
  auto columns = DbTunnelCandidateColumns::resolve(*statement);
  ASSERT_FALSE(columns.ok());
  EXPECT_NE(columns.error().message.find("message_guid"), std::string::npos);
}

}  // namespace
}  // namespace engine::db::message::model
