#include "db/message/onboarding.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "db/util.h"
#include "testing/messages_db.h"
#include "testing/messages_db_test_support.h"

namespace engine::db::message::onboarding {
namespace {

using pandrel::fixtures::Body;
using pandrel::fixtures::MessageOptions;
using pandrel::fixtures::MessagesDb;
using pandrel::fixtures::MessagesSchema;
using pandrel::fixtures::TempDir;
namespace reaction = pandrel::fixtures::reaction;

constexpr std::int64_t kT0 = 1700000000000;

// One scenario with every kind of row the query must take or leave, written with any schema.
struct Scenario {
  MessagesDb db;
  std::map<std::string, std::int64_t> rows;  // name -> ROWID
  std::int64_t alice = 0;

  Scenario(MessagesSchema schema, bool with_sampling_rows) : db(schema) {
    alice = db.add_handle("+15550001111");
    const auto bob = db.add_handle("bob@example.com");
    const auto shop = db.add_handle("urn:biz:acme-shop");
    const auto direct = db.add_direct_chat(alice);
    const auto group = db.add_group_chat({alice, bob}, "Trip");
    const auto business = db.add_direct_chat(shop);
    pandrel::fixtures::ChatOptions spam;
    spam.is_filtered = 2;
    const auto filtered = db.add_chat({bob}, spam);
    std::int64_t t = kT0;

    rows["first"] = db.add_received(direct, alice, "hello there my friend", t += 1000);
    rows["short"] = db.add_received(direct, alice, "ok", t += 1000);
    rows["long_phrase"] = db.add_received(direct, alice, "I " + std::string(280, 'a') + " Love this so much", t += 1000);
    rows["reacted"] = db.add_received(direct, alice, "short", t += 1000);
    rows["business"] = db.add_received(business, shop, "your order shipped today", t += 1000);
    rows["sent_business"] = db.add_sent(business, "thanks a lot for that", t += 1000);
    rows["group_sent"] = db.add_sent(group, "see you all at the lake", t += 1000);
    rows["direct_sent"] = db.add_sent(direct, "on my way over there", t += 1000);
    MessageOptions own;  // the user's message in a direct chat without a handle of its own
    own.chats = {direct};
    own.is_from_me = true;
    own.text = "a message without handle";
    own.at_ms = t += 1000;
    rows["own_no_handle"] = db.add_message(own);
    MessageOptions body_only;
    body_only.chats = {direct};
    body_only.handle = alice;
    body_only.text = "Thinking of you today";
    body_only.body = Body::Only;
    body_only.at_ms = t += 1000;
    rows["body_only"] = db.add_message(body_only);  // neither sampled nor phrase-matched: no text to test
    MessageOptions body_reacted = body_only;
    body_reacted.text = "so good";
    body_reacted.at_ms = t += 1000;
    rows["body_reacted"] = db.add_message(body_reacted);  // comes back through its reaction
    MessageOptions system;
    system.chats = {group};
    system.text = "love is a system row";
    system.is_system_message = 1;
    system.at_ms = t += 1000;
    rows["system"] = db.add_message(system);
    MessageOptions item;
    item.chats = {group};
    item.text = "love renamed the group";
    item.item_type = 1;
    item.at_ms = t += 1000;
    rows["item_type"] = db.add_message(item);
    MessageOptions action;
    action.chats = {group};
    action.text = "love left the conversation";
    action.group_action_type = 1;
    action.at_ms = t += 1000;
    rows["group_action"] = db.add_message(action);
    rows["filtered"] = db.add_received(filtered, bob, "win a free cruise now", t += 1000);
    MessageOptions nowhere;
    nowhere.handle = alice;
    nowhere.text = "a message in no chat at all";
    nowhere.at_ms = t += 1000;
    rows["no_chat"] = db.add_message(nowhere);
    rows["two_chats"] = db.add_received(direct, alice, "shared in two chats here", t += 1000);
    db.link_message(group, rows["two_chats"]);

    // Reactions aimed at "reacted": a laugh (guid with a prefix and '/'), a heart (bare guid), an emoji.
    const std::string target = db.message_guid(rows["reacted"]);
    MessageOptions laugh;
    laugh.chats = {direct};
    laugh.handle = alice;
    laugh.associated_message_guid = "p:0/" + target;
    laugh.associated_message_type = reaction::kLaugh;
    laugh.at_ms = t += 1000;
    rows["laugh"] = db.add_message(laugh);
    MessageOptions heart = laugh;
    heart.associated_message_guid = target;
    heart.associated_message_type = reaction::kLove;
    heart.at_ms = t += 1000;
    rows["heart"] = db.add_message(heart);
    MessageOptions emoji = laugh;
    emoji.associated_message_type = reaction::kEmoji;
    emoji.associated_message_emoji = "\U0001F389";
    emoji.at_ms = t += 1000;
    rows["emoji"] = db.add_message(emoji);
    MessageOptions body_heart = heart;
    body_heart.associated_message_guid = "p:0/" + db.message_guid(rows["body_reacted"]);
    body_heart.at_ms = t += 1000;
    rows["body_heart"] = db.add_message(body_heart);

    if (!with_sampling_rows) return;
    // Plain texts beyond the first 500 rowids are sampled only at residues 0, 11 and 23 of 37.
    while (db.message_count() < 591) db.add_received(direct, alice, "ok", t += 1000);
    rows["rowid_592"] = db.add_received(direct, alice, std::string(50, 'b'), t += 1000);
    while (db.message_count() < 599) db.add_received(direct, alice, "ok", t += 1000);
    rows["rowid_600"] = db.add_received(direct, alice, std::string(50, 'c'), t += 1000);
    rows["late_phrase"] = db.add_received(direct, alice, "drive safe", t += 1000);
  }
};

struct Opened {
  TempDir dir{"deck-query"};
  std::unique_ptr<Connection> connection;

  explicit Opened(const MessagesDb& db) {
    db.write(dir / "chat.db");
    auto opened = util::open_read_only_connection((dir / "chat.db").string());
    EXPECT_TRUE(opened.ok());
    connection = std::move(opened).value();
  }
};

// The modern scenario with the rows beyond rowid 500, written once for the tests that only read it.
struct SampledScenario {
  Scenario s{MessagesSchema::modern(), true};
  Opened db{s.db};
};
const SampledScenario& sampled_scenario() {
  static const SampledScenario scenario;
  return scenario;
}

// Names of the rows a page holds, in page order.
std::vector<std::string> names(const Scenario& s, const std::vector<model::DbTunnelCandidate>& page) {
  std::vector<std::string> out;
  for (const auto& row : page) {
    std::string name = "?";
    for (const auto& [n, id] : s.rows)
      if (id == row.rowid) name = n;
    out.push_back(name);
  }
  return out;
}

std::vector<model::DbTunnelCandidate> page(Connection& c, bool exclude_spam, std::optional<std::int64_t> before,
                                          std::size_t limit) {
  auto result = query_for_onboarding_tunnel_page(c, exclude_spam, before, limit);
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().display());
  return result.ok() ? std::move(result).value() : std::vector<model::DbTunnelCandidate>{};
}

MessagesSchema without(bool MessagesSchema::*column) {
  MessagesSchema schema = MessagesSchema::modern();
  schema.*column = false;
  return schema;
}

TEST(CandidateQuery, SchemaVariants) {
  // A text held only in the attributed body is neither sampled nor phrase-matched (those clauses test
  // message.text): it comes back only when reacted to.
  const std::vector<std::string> modern = {
      "two_chats", "two_chats", "body_reacted", "own_no_handle", "direct_sent",
      "group_sent",  "reacted",   "long_phrase", "first"};
  struct Case {
    const char* name;
    MessagesSchema schema;
    bool exclude_spam;
    std::vector<std::string> expected;
    std::uint32_t reactions, hahas;  // of "reacted", when present
  } cases[] = {
      {"modern", MessagesSchema::modern(), true, modern, 3, 1},
      {"spam kept",
       MessagesSchema::modern(),
       false,
       {"two_chats", "two_chats", "filtered", "body_reacted", "own_no_handle",
        "direct_sent", "group_sent", "reacted", "long_phrase", "first"},
       3,
       1},
      // Without the type column the reaction test looks at the emoji only, and nothing counts as a laugh:
      // the heart on "body_reacted" is no reaction any more.
      {"no associated_message_type",
       without(&MessagesSchema::associated_message_type),
       true,
       {"two_chats", "two_chats", "own_no_handle", "direct_sent", "group_sent", "reacted",
        "long_phrase", "first"},
       1,
       0},
      // Without the guid column nothing is a reaction: "reacted" is no longer a candidate, and the tapback
      // rows are plain rows (without text they are no candidates either).
      {"no associated_message_guid",
       without(&MessagesSchema::associated_message_guid),
       true,
       {"two_chats", "two_chats", "own_no_handle", "direct_sent", "group_sent",
        "long_phrase", "first"},
       0,
       0},
      // Without the body column the builder keeps the texts in message.text, where the phrase test sees them.
      {"no attributedBody",
       without(&MessagesSchema::attributed_body),
       true,
       {"two_chats", "two_chats", "body_reacted", "body_only", "own_no_handle",
        "direct_sent", "group_sent", "reacted", "long_phrase", "first"},
       3,
       1},
      {"no is_system_message",
       without(&MessagesSchema::is_system_message),
       true,
       {"two_chats", "two_chats", "system", "body_reacted", "own_no_handle",
        "direct_sent", "group_sent", "reacted", "long_phrase", "first"},
       3,
       1},
      {"no item_type or group_action_type",
       [] {
         MessagesSchema s = without(&MessagesSchema::item_type);
         s.group_action_type = false;
         return s;
       }(),
       true,
       {"two_chats", "two_chats", "group_action", "item_type", "body_reacted",
        "own_no_handle", "direct_sent", "group_sent", "reacted", "long_phrase", "first"},
       3,
       1},
      {"legacy",
       MessagesSchema::legacy(),
       false,
       {"two_chats", "two_chats", "filtered", "group_action", "item_type", "system",
        "body_only", "own_no_handle", "direct_sent", "group_sent", "long_phrase", "first"},
       0,
       0},
  };
  for (const Case& c : cases) {
    Scenario s(c.schema, false);
    Opened db(s.db);
    const auto rows = page(*db.connection, c.exclude_spam, std::nullopt, 512);
    EXPECT_EQ(names(s, rows), c.expected) << c.name;
    for (const auto& row : rows) {
      if (row.rowid != s.rows["reacted"]) continue;
      EXPECT_EQ(row.reaction_count, c.reactions) << c.name;
      EXPECT_EQ(row.haha_reaction_count, c.hahas) << c.name;
    }
  }
}

TEST(CandidateQuery, RowContents) {
  const auto& [s, db] = sampled_scenario();
  const auto rows = page(*db.connection, true, std::nullopt, 512);
  std::map<std::string, model::DbTunnelCandidate> by_name;
  for (const auto& row : rows)
    for (const auto& [n, id] : s.rows)
      if (id == row.rowid) by_name.emplace(n, row);

  // Beyond rowid 500 plain texts come back only at residues 0, 11 and 23 of 37; phrases always do.
  ASSERT_EQ(s.rows.at("rowid_592"), 592);
  ASSERT_EQ(s.rows.at("rowid_600"), 600);
  const std::vector<std::string> order = names(s, rows);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
            (std::vector<std::string>{"late_phrase", "rowid_592", "two_chats"}));
  EXPECT_FALSE(by_name.contains("rowid_600"));
  EXPECT_FALSE(by_name.contains("short"));

  const auto& group_sent = by_name.at("group_sent");
  EXPECT_FALSE(group_sent.is_direct_conversation);
  EXPECT_TRUE(group_sent.is_from_me);
  EXPECT_FALSE(group_sent.handle_id.has_value());
  EXPECT_EQ(group_sent.chat_display_name, "Trip");
  EXPECT_EQ(by_name.at("direct_sent").handle_id, "+15550001111");
  EXPECT_EQ(by_name.at("own_no_handle").handle_id, "+15550001111");  // the direct participant
  EXPECT_TRUE(by_name.at("first").is_direct_conversation);
  EXPECT_EQ(by_name.at("first").handle_id, "+15550001111");
  EXPECT_EQ(by_name.at("first").sent_at_ms, kT0 + 1000);
  EXPECT_EQ(by_name.at("first").message_guid, s.db.message_guid(s.rows.at("first")));
  EXPECT_EQ(by_name.at("body_reacted").text, "so good");  // decoded from the attributed body
  EXPECT_EQ(by_name.at("body_reacted").reaction_count, 1u);
  EXPECT_EQ(by_name.at("long_phrase").reaction_count, 0u);
}

TEST(CandidateQuery, CursorAndLimitBounds) {
  const auto& [s, db] = sampled_scenario();
  const auto all = page(*db.connection, true, std::nullopt, 512);
  ASSERT_GE(all.size(), 5u);
  const auto rowids = [](const std::vector<model::DbTunnelCandidate>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.rowid);
    return out;
  };
  const std::vector<std::int64_t> all_rowids = rowids(all);
  const auto slice = [&](std::size_t from, std::size_t to) {
    return std::vector<std::int64_t>(all_rowids.begin() + static_cast<long>(from),
                                     all_rowids.begin() + static_cast<long>(std::min(to, all.size())));
  };
  struct Case {
    const char* name;
    std::optional<std::int64_t> before;
    std::size_t limit;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {"limit 2", std::nullopt, 2, slice(0, 2)},
      {"limit 0", std::nullopt, 0, {}},
      {"limit beyond 64 bits signed", std::nullopt, std::numeric_limits<std::size_t>::max(), slice(0, all.size())},
      {"cursor is exclusive", all[1].rowid, 512, slice(2, all.size())},
      {"cursor and limit", all[0].rowid, 2, slice(1, 3)},
      {"cursor 1", 1, 512, {}},
      {"negative cursor", -5, 512, {}},
      {"largest cursor", std::numeric_limits<std::int64_t>::max(), 3, slice(0, 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(rowids(page(*db.connection, true, c.before, c.limit)), c.expected) << c.name;
}

TEST(CandidateQuery, SqliteFailuresAreReturned) {
  // A database without the tables fails with a SQLite error and returns nothing.
  TempDir dir("deck-query-empty");
  {
    auto rw = Connection::open((dir / "chat.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(rw.ok());
    ASSERT_TRUE((*rw)->execute("CREATE TABLE message (ROWID INTEGER PRIMARY KEY, guid TEXT, text TEXT)").ok());
  }
  auto opened = util::open_read_only_connection((dir / "chat.db").string());
  ASSERT_TRUE(opened.ok());
  auto result = query_for_onboarding_tunnel_page(**opened, false, std::nullopt, 512);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), EngineError::Kind::Sqlite);
}


// The page statement as it was before the reaction table, verbatim: it looks for reactions with two
// scans of the message table on every page. It is the reference the reader's statement must match.
namespace reference {
// Phrases that make any message a candidate, whatever its length or rowid.
constexpr std::array<std::string_view, 22> kWarmPhrases = {
    "love",           "miss",         "proud",           "appreciate",   "grateful",      "thankful",
    "made my day",    "made me smile", "thinking of you", "you got this", "got your back", "home safe",
    "drive safe",     "be safe",      "safe flight",     "remember when", "hilarious",    "still laughing",
    "congrats",       "happy birthday", "good morning",   "good night",
};

// The sampled share: the first rowids, and three residues of 37 for texts of a moderate length.
constexpr int kSampledRowidBound = 500;
constexpr int kSampleModulus = 37;
constexpr int kMinSampledLength = 10;
constexpr int kMaxSampledLength = 220;
constexpr int kLaughReactionType = 2003;

// Replaces every "{}" of `pattern` with `alias`.
std::string with_alias(std::string_view pattern, std::string_view alias) {
  std::string out;
  for (std::size_t pos = 0;;) {
    const std::size_t hole = pattern.find("{}", pos);
    out.append(pattern.substr(pos, hole - pos));
    if (hole == std::string_view::npos) return out;
    out.append(alias);
    pos = hole + 2;
  }
}

// The guid of the message that a reaction row points at: the part after the first '/', if any.
std::string target_guid(const model::MessageColumnSupport& columns, std::string_view alias) {
  if (!columns.has_associated_message_guid) return "NULL";
  return with_alias(
      "CASE WHEN instr({}.associated_message_guid, '/') > 0 THEN substr({}.associated_message_guid, "
      "instr({}.associated_message_guid, '/') + 1) ELSE {}.associated_message_guid END",
      alias);
}

std::string reaction_test(const model::MessageColumnSupport& columns, std::string_view alias) {
  if (!columns.has_associated_message_guid) return "0 = 1";
  std::string tests;
  if (columns.has_associated_message_emoji) tests = with_alias("{}.associated_message_emoji IS NOT NULL", alias);
  if (columns.has_associated_message_type) {
    if (!tests.empty()) tests += " OR ";
    tests += with_alias("COALESCE({}.associated_message_type, 0) != 0", alias);
  }
  if (tests.empty()) return "0 = 1";
  return with_alias("{}.associated_message_guid IS NOT NULL AND (", alias) + tests + ")";
}

constexpr std::string_view kParticipantCount =
    "(SELECT COUNT(*) FROM chat_handle_join WHERE chat_handle_join.chat_id = chat.ROWID)";
constexpr std::string_view kDirectParticipant =
    "(SELECT direct_handle.id FROM chat_handle_join AS direct_join JOIN handle AS direct_handle ON "
    "direct_handle.ROWID = direct_join.handle_id WHERE direct_join.chat_id = chat.ROWID ORDER BY direct_handle.id "
    "LIMIT 1)";


std::string page_sql(const model::MessageColumnSupport& columns, bool exclude_spam_conversations,
                                       bool with_cursor) {
  const auto& c = columns;
  std::string sql;
  sql.reserve(6000);
  sql += "WITH candidate_messages AS (\n  SELECT\n";
  sql += "    message.ROWID AS message_rowid,\n";
  sql += "    message.guid AS message_guid,\n";
  sql += "    chat.guid AS chat_guid,\n";
  sql += "    chat.display_name AS chat_display_name,\n";
  sql += "    CASE WHEN " + std::string(kParticipantCount) + " = 1 THEN 1 ELSE 0 END AS is_direct_conversation,\n";
  sql += "    " + std::string(kDirectParticipant) + " AS direct_participant_handle_id,\n";
  sql += "    handle.id AS sender_handle_id,\n";
  sql += "    message.text AS message_text,\n";
  sql += c.has_attributed_body
             ? "    CASE WHEN message.text IS NULL THEN message.attributedBody ELSE NULL END AS message_attributed_body,\n"
             : "    NULL AS message_attributed_body,\n";
  sql += "    COALESCE(message.date, 0) AS message_date,\n";
  sql += "    COALESCE(message.is_from_me, 0) AS message_is_from_me\n";
  sql += "  FROM message\n";
  sql += "  LEFT JOIN chat_message_join ON chat_message_join.message_id = message.ROWID\n";
  sql += "  LEFT JOIN chat ON chat.ROWID = chat_message_join.chat_id\n";
  sql += "  LEFT JOIN handle ON handle.ROWID = message.handle_id\n";
  sql += "  WHERE chat.guid IS NOT NULL\n";
  sql += c.has_item_type ? "    AND COALESCE(message.item_type, 0) = 0\n" : "    AND 1 = 1\n";
  sql += c.has_associated_message_guid ? "    AND message.associated_message_guid IS NULL\n" : "    AND 1 = 1\n";
  sql += c.has_is_system_message ? "    AND COALESCE(message.is_system_message, 0) = 0\n" : "    AND 1 = 1\n";
  sql += c.has_group_action_type ? "    AND COALESCE(message.group_action_type, 0) = 0\n" : "    AND 1 = 1\n";
  sql += c.has_attributed_body
             ? "    AND (COALESCE(LENGTH(TRIM(message.text)), 0) > 0 OR (message.text IS NULL AND "
               "message.attributedBody IS NOT NULL))\n"
             : "    AND COALESCE(LENGTH(TRIM(message.text)), 0) > 0\n";
  if (exclude_spam_conversations) sql += "    AND COALESCE(chat.is_filtered, 0) != 2\n";

  sql += "    AND (((message.ROWID <= " + std::to_string(kSampledRowidBound) + " OR (message.ROWID % " +
         std::to_string(kSampleModulus) + ") IN (0, 11, 23)) AND COALESCE(LENGTH(TRIM(message.text)), 0) BETWEEN " +
         std::to_string(kMinSampledLength) + " AND " + std::to_string(kMaxSampledLength) + ")";
  for (std::string_view phrase : kWarmPhrases) {
    // The phrases are constants without quotes or wildcards of their own.
    sql += "\n      OR COALESCE(message.text, '') LIKE '%";
    sql += phrase;
    sql += "%'";
  }
  sql += "\n      OR ";
  if (c.has_associated_message_guid)
    sql += "message.guid IN (SELECT " + target_guid(c, "reaction_message") +
           " FROM message AS reaction_message WHERE " + reaction_test(c, "reaction_message") + ")";
  else
    sql += "0 = 1";
  sql += ")\n";

  sql += "    AND NOT (LOWER(TRIM(COALESCE(handle.id, ''))) LIKE 'urn:%' OR (COALESCE(message.is_from_me, 0) != 0 AND " +
         std::string(kParticipantCount) + " = 1 AND LOWER(TRIM(COALESCE(" + std::string(kDirectParticipant) +
         ", ''))) LIKE 'urn:%'))\n";
  if (with_cursor) sql += "    AND message.ROWID < ?1\n";
  sql += "  ORDER BY message.ROWID DESC\n";
  sql += with_cursor ? "  LIMIT ?2\n)" : "  LIMIT ?1\n)";

  sql += ", reaction_counts AS (\n  SELECT " + target_guid(c, "message") + " AS target_guid,\n";
  sql += "    COUNT(*) AS reaction_count,\n    ";
  sql += c.has_associated_message_type
             ? "SUM(CASE WHEN COALESCE(message.associated_message_type, 0) = " + std::to_string(kLaughReactionType) +
                   " THEN 1 ELSE 0 END)"
             : std::string("0");
  sql += " AS haha_reaction_count\n  FROM message WHERE " + reaction_test(c, "message") + " AND (" +
         target_guid(c, "message") + ") IN (SELECT message_guid FROM candidate_messages)\n  GROUP BY target_guid\n)\n";

  sql +=
      "SELECT candidate_messages.message_rowid, candidate_messages.message_guid, candidate_messages.chat_guid, "
      "candidate_messages.chat_display_name, candidate_messages.is_direct_conversation, "
      "candidate_messages.direct_participant_handle_id, candidate_messages.sender_handle_id, "
      "candidate_messages.message_text, candidate_messages.message_attributed_body, candidate_messages.message_date, "
      "candidate_messages.message_is_from_me, COALESCE(reaction_counts.reaction_count, 0) AS reaction_count, "
      "COALESCE(reaction_counts.haha_reaction_count, 0) AS haha_reaction_count\n"
      "FROM candidate_messages\n"
      "LEFT JOIN reaction_counts ON reaction_counts.target_guid = candidate_messages.message_guid\n"
      "ORDER BY candidate_messages.message_rowid DESC";
  return sql;
}

}  // namespace reference

// Every value of every row a statement returns, with its storage class: a page's exact output.
struct RawPage {
  std::vector<std::string> columns;
  std::vector<std::vector<std::pair<int, std::string>>> rows;
  bool operator==(const RawPage&) const = default;
};

// Runs `statement` (prepared once, run again for each cursor and limit) with the page parameters.
RawPage raw_page(Statement& statement, std::optional<std::int64_t> before, std::int64_t limit) {
  RawPage out;
  statement.reset();
  if (before) {
    EXPECT_TRUE(statement.bind_int64(1, *before).ok());
    EXPECT_TRUE(statement.bind_int64(2, limit).ok());
  } else {
    EXPECT_TRUE(statement.bind_int64(1, limit).ok());
  }
  sqlite3_stmt* h = statement.handle();
  for (int i = 0; i < sqlite3_column_count(h); ++i) out.columns.emplace_back(sqlite3_column_name(h, i));
  for (;;) {
    auto stepped = statement.step();
    EXPECT_TRUE(stepped.ok());
    if (!stepped.ok() || !*stepped) break;
    auto& row = out.rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(h); ++i) {
      const int type = sqlite3_column_type(h, i);
      std::string value;
      if (type == SQLITE_INTEGER) value = std::to_string(sqlite3_column_int64(h, i));
      if (type == SQLITE_FLOAT) value = std::to_string(sqlite3_column_double(h, i));
      if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
        const void* bytes = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(h, i))
                                                : sqlite3_column_blob(h, i);
        value.assign(static_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_column_bytes(h, i)));
      }
      row.emplace_back(type, std::move(value));
    }
  }
  return out;
}

// Compares the reader's pages with the reference statement's over many cursors and limits, with and
// without the junk filter; returns how many pages held reaction counts (so a case shows it tested some).
int expect_pages_match_reference(Connection& c, const std::string& name) {
  auto columns = model::probe_message_columns(c);
  EXPECT_TRUE(columns.ok());
  if (!columns.ok()) return 0;
  auto has_filter = util::table_has_column(c, "chat", "is_filtered");
  EXPECT_TRUE(has_filter.ok());
  int reacted_pages = 0;
  std::vector<std::string> closed_readers_sql;
  for (bool exclude_spam : {false, true}) {
    if (exclude_spam && !*has_filter) continue;
    auto reader = TunnelPageReader::open(c, exclude_spam);
    EXPECT_TRUE(reader.ok()) << name;
    if (!reader.ok()) return 0;
    closed_readers_sql.push_back(reader->page_sql(true));
    // The reference and the reader's statements, without and with a cursor.
    std::vector<Statement> reference_statements, reader_statements;
    for (bool with_cursor : {false, true}) {
      auto ref = c.prepare(reference::page_sql(*columns, exclude_spam, with_cursor));
      auto ours = c.prepare(reader->page_sql(with_cursor));
      EXPECT_TRUE(ref.ok() && ours.ok()) << name;
      if (!ref.ok() || !ours.ok()) return 0;
      reference_statements.push_back(std::move(ref).value());
      reader_statements.push_back(std::move(ours).value());
    }
    const RawPage whole = raw_page(reference_statements[0], std::nullopt, 1 << 20);
    // Cursors: on, just above and just below about a dozen candidates (the newest ones, where rows of
    // several conversations tie, and a spread of the rest), tenths of the largest rowid, the ends.
    std::vector<std::optional<std::int64_t>> cursors = {std::nullopt, std::numeric_limits<std::int64_t>::max(), 1, 0};
    std::int64_t largest = 0;
    const std::size_t stride = std::max<std::size_t>(1, whole.rows.size() / 8);
    for (std::size_t i = 0; i < whole.rows.size(); ++i) {
      const std::int64_t rowid = std::stoll(whole.rows[i].at(0).second);
      largest = std::max(largest, rowid);
      if (i >= 4 && i % stride != 0) continue;
      for (std::int64_t d : {-1, 0, 1}) cursors.push_back(rowid + d);
    }
    for (int k = 1; k < 10; ++k) cursors.push_back(largest * k / 10);
    for (std::size_t i = 0; i < cursors.size(); ++i) {
      const auto& cursor = cursors[i];
      const std::size_t which = cursor ? 1 : 0;
      for (std::int64_t limit : {std::int64_t{512}, std::int64_t{3}, std::int64_t{0}}) {
        const RawPage expected = raw_page(reference_statements[which], cursor, limit);
        const RawPage actual = raw_page(reader_statements[which], cursor, limit);
        EXPECT_EQ(actual, expected) << name << " exclude_spam=" << exclude_spam
                                    << " cursor=" << (cursor ? std::to_string(*cursor) : "none") << " limit=" << limit;
        const bool any_reacted = std::any_of(expected.rows.begin(), expected.rows.end(),
                                             [](const auto& row) { return row.at(11).second != "0"; });
        if (any_reacted) ++reacted_pages;
        // The reader's own page is the same rows, read into records.
        if (i < 8 && limit == 512) {
          auto records = reader->page(cursor, static_cast<std::size_t>(limit));
          EXPECT_TRUE(records.ok());
          if (records.ok()) {
            EXPECT_EQ(records->size(), expected.rows.size()) << name;
          }
        }
      }
    }
  }
  // The reader leaves the connection as it found it: no TEMP table, no open transaction, none of its
  // SQL functions.
  for (const std::string& sql : closed_readers_sql) EXPECT_FALSE(c.prepare(sql).ok()) << name;
  auto temp = c.prepare("SELECT COUNT(*) FROM temp.sqlite_master");
  EXPECT_TRUE(temp.ok() && *temp->step());
  if (temp.ok()) {
    EXPECT_EQ(*temp->get_int64(0), 0) << name;
  }
  EXPECT_NE(sqlite3_get_autocommit(c.handle()), 0) << name;
  return reacted_pages;
}

TEST(CandidateQuery, ReaderMatchesReferenceStatement) {
  struct Case {
    const char* name;
    MessagesSchema schema;
    bool reactions_counted;  // whether the schema can hold reactions at all
  } cases[] = {
      {"modern", MessagesSchema::modern(), true},
      {"legacy", MessagesSchema::legacy(), false},
      {"no attributedBody", without(&MessagesSchema::attributed_body), true},
      {"no item_type", without(&MessagesSchema::item_type), true},
      {"no associated_message_guid", without(&MessagesSchema::associated_message_guid), false},
      {"no associated_message_type", without(&MessagesSchema::associated_message_type), true},
      {"no associated_message_emoji", without(&MessagesSchema::associated_message_emoji), true},
      {"guid without type or emoji",
       [] {
         MessagesSchema s = without(&MessagesSchema::associated_message_type);
         s.associated_message_emoji = false;
         return s;
       }(),
       false},
      {"no group_action_type", without(&MessagesSchema::group_action_type), true},
      {"no is_system_message", without(&MessagesSchema::is_system_message), true},
      {"no chat.is_filtered", without(&MessagesSchema::chat_is_filtered), true},
  };
  for (const Case& c : cases) {
    // The rows beyond rowid 500 (the sampling residues) only in the first case: they make a fixture slow.
    Scenario s(c.schema, &c == &cases[0]);
    Opened db(s.db);
    const int reacted = expect_pages_match_reference(*db.connection, c.name);
    EXPECT_EQ(reacted > 0, c.reactions_counted) << c.name;
  }
  for (const Case& c : {cases[0], cases[1]}) {
    auto realistic = pandrel::fixtures::realistic_messages(c.schema);
    Opened db(realistic.db);
    const std::string name = std::string("realistic ") + c.name;
    const int reacted = expect_pages_match_reference(*db.connection, name);
    EXPECT_EQ(reacted > 0, c.reactions_counted) << name;
  }
}

// The one-call phrase test answers as the 22 LIKE tests it replaces, on texts that probe LIKE's
// rules: ASCII case folding only, UTF-8 read character by character, the text ending at a NUL.
TEST(CandidateQuery, WarmPhraseTestMatchesLike) {
  std::string like = "SELECT (0 = 1";
  for (std::string_view phrase : reference::kWarmPhrases) like += " OR COALESCE(?1, '') LIKE '%" + std::string(phrase) + "%'";
  like += ")";
  const std::string texts[] = {
      "",
      "I love you",
      "LOVE",
      "MiSs you",
      "Thinking Of You",
      "thinking  of you",  // two spaces: no phrase
      "lov e",
      "Lov\u00E9",                            // é is no e
      "\u212Aongrats",                        // KELVIN SIGN is no k (and the phrase needs c anyway)
      "got your b\u0391ck",                   // Greek capital alpha is no a
      "be saf\u00C9",
      "the HOME SAFE text",
      std::string("abc\0love", 8),           // LIKE stops at the NUL
      std::string("lo\0ve", 5),
      "\xFFlove\xFE",                         // invalid bytes around a phrase
      "\xC1\xACove",                          // an overlong 'l' is no l
      "proud\xCC",                            // a cut-off sequence after the phrase
      std::string(300, 'x') + "Good Night",  // longer than the on-stack buffer
      std::string(300, 'x'),
      "hilariou",
      "still laughing!!",
      "SAFE FLIGHT",
      "congrats",
      "Happy Birthday",
  };
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, like.c_str(), -1, &statement, nullptr), SQLITE_OK);
  for (const std::string& text : texts) {
    sqlite3_reset(statement);
    sqlite3_bind_text(statement, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(has_warm_phrase(text), sqlite3_column_int(statement, 0) != 0) << text;
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

// Enough reacted messages for the reader's reaction table to grow several times and fill more than one
// block of keys, some targets reacted to more than once, and one guid longer than a block: the counts
// on every page are still those of the reference statement.
TEST(CandidateQuery, ManyReactionTargetsCountAsTheReferenceDoes) {
  MessagesDb db;
  const auto alice = db.add_handle("+15550001111");
  const auto direct = db.add_direct_chat(alice);
  std::vector<std::int64_t> targets;
  for (int i = 0; i < 800; ++i) {  // 100-byte guids: 800 of them fill more than a 64 KiB block
    MessageOptions o;
    o.chats = {direct};
    o.handle = alice;
    o.text = "short " + std::to_string(i % 7);
    o.guid = std::to_string(i) + std::string(100 - std::to_string(i).size(), 'g');
    targets.push_back(db.add_message(o));
  }
  MessageOptions long_guid;
  long_guid.chats = {direct};
  long_guid.handle = alice;
  long_guid.text = "ok";
  long_guid.guid = std::string(70000, 'G');
  targets.push_back(db.add_message(long_guid));
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const int kind = i % 3 == 0 ? reaction::kLaugh : reaction::kLove;
    db.add_reaction(direct, alice, false, targets[i], kind);
    if (i % 5 == 0) db.add_reaction(direct, alice, true, targets[i], reaction::kLaugh);
  }
  Opened opened(db);
  Connection& c = *opened.connection;
  auto columns = model::probe_message_columns(c);
  ASSERT_TRUE(columns.ok());
  auto reader = TunnelPageReader::open(c, true);
  ASSERT_TRUE(reader.ok());
  auto ref = c.prepare(reference::page_sql(*columns, true, true));
  auto ours = c.prepare(reader->page_sql(true));
  ASSERT_TRUE(ref.ok() && ours.ok());
  // Every candidate at once, and a page that starts in the middle.
  for (std::int64_t cursor : {std::numeric_limits<std::int64_t>::max(), targets[400]}) {
    const RawPage expected = raw_page(*ref, cursor, 1 << 20);
    EXPECT_EQ(raw_page(*ours, cursor, 1 << 20), expected) << cursor;
    const auto reacted = std::count_if(expected.rows.begin(), expected.rows.end(),
                                       [](const auto& row) { return row.at(11).second != "0"; });
    EXPECT_GT(reacted, 200) << cursor;  // a third of the fixture's reactions name their target with a bp: prefix
  }
}

// Texts stored as BLOBs, and LIKE made case-sensitive on the connection: the phrase function follows
// the connection's LIKE in both.
TEST(CandidateQuery, PhraseTestFollowsTheConnectionsLike) {
  MessagesDb db;
  const auto alice = db.add_handle("+15550001111");
  const auto direct = db.add_direct_chat(alice);
  // Shorter than the sampled length window: only a phrase brings them back.
  for (const char* text : {"love you", "LOVE you", "nothing", "see you"}) {
    const std::string t(text);
    MessageOptions blob;
    blob.chats = {direct};
    blob.handle = alice;
    blob.text = t;
    blob.raw = {{"text", pandrel::fixtures::SqlBlob{std::vector<std::uint8_t>(t.begin(), t.end())}}};
    db.add_message(blob);
    db.add_received(direct, alice, t);
  }
  Opened opened(db);
  Connection& c = *opened.connection;
  auto columns = model::probe_message_columns(c);
  ASSERT_TRUE(columns.ok());
  for (bool case_sensitive : {false, true}) {
    ASSERT_TRUE(c.execute(case_sensitive ? "PRAGMA case_sensitive_like = ON" : "PRAGMA case_sensitive_like = OFF").ok());
    auto reader = TunnelPageReader::open(c, true);
    ASSERT_TRUE(reader.ok());
    auto ref = c.prepare(reference::page_sql(*columns, true, false));
    auto ours = c.prepare(reader->page_sql(false));
    ASSERT_TRUE(ref.ok() && ours.ok());
    // Whole pages (a BLOB text is no candidate text for the row model, so the raw rows are compared).
    const RawPage expected = raw_page(*ref, std::nullopt, 512);
    EXPECT_EQ(raw_page(*ours, std::nullopt, 512), expected) << case_sensitive;
    EXPECT_FALSE(expected.rows.empty());
  }
}

TEST(CandidateQuery, ReaderNestsInsideCallersTransaction) {
  const auto& [s, db] = sampled_scenario();
  Connection& c = *db.connection;
  ASSERT_TRUE(c.execute("BEGIN").ok());
  EXPECT_FALSE(page(c, true, std::nullopt, 512).empty());
  EXPECT_EQ(sqlite3_get_autocommit(c.handle()), 0);  // still the caller's transaction
  EXPECT_TRUE(c.execute("COMMIT").ok());
}

}  // namespace
}  // namespace engine::db::message::onboarding
