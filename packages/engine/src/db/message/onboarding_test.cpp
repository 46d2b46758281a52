#include "db/message/onboarding.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace engine::db::message::onboarding
