/*
 * Checks the statistics against small databases built message by message, a hand-made chat map,
 * and a generated home folder. Most tests write a database, call the public functions on its path
 * and compare the fields with numbers worked out from the inserted rows. The failure test also
 * watches the log, and the last one recomputes totals with separate SQL.
 */
#include "api/metrics/stats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/metrics/message_scan.h"
#include "contacts/normalize.h"
#include "db/util.h"
#include "logging.h"
#include "testing/messages_db.h"
#include "testing/messages_db_test_support.h"
#include "testing/demo_home.h"
#include "testing/images.h"

namespace engine::api::metrics {
namespace {

using pandrel::fixtures::MessageOptions;
using pandrel::fixtures::MessagesDb;
using pandrel::fixtures::MessagesSchema;
using pandrel::fixtures::TempDir;
using pandrel::fixtures::unix_ms;

// Writes under a fixed file name in its own directory, so a test with two databases needs two
// fixtures, and the fixture must stay in scope while the path is used.
struct Fixture {
  TempDir dir{"pandrel-stats"};
  std::string write(const MessagesDb& db) {
    auto path = dir / "chat.db";
    db.write(path);
    return path.string();
  }
};

// Eight messages are tokenised (4 + 3 + 1) and they hold eight distinct words: alpha, beta, gamma
// and the five from the long message. The received text adds to neither figure.
TEST(LightweightStats, WordsLimitsAndTies) {
  MessagesDb db;
  auto ann = db.add_handle("+14155552671");
  auto chat = db.add_direct_chat(ann);
  for (int i = 0; i < 4; i++) db.add_sent(chat, "alpha beta");
  for (int i = 0; i < 3; i++) db.add_sent(chat, "gamma");
  db.add_sent(chat, "delta epsilon zeta eta theta");
  db.add_sent(chat, "   \n ");  // white space only: not scanned
  db.add_received(chat, ann, "received words never count");
  Fixture f;
  std::string path = f.write(db);

  struct Case {
    std::optional<std::uint32_t> limit;
    // A missing limit and 0 both fall back to 5, and a limit of 100 returns only the eight words
    // that exist.
    size_t expected_words;
  } cases[] = {{std::nullopt, 5}, {0, 5}, {2, 2}, {100, 8}};
  for (const Case& c : cases) {
    LightweightMessageStats s = get_lightweight_message_stats(path, "", c.limit);
    ASSERT_TRUE(s.success) << s.errorMessage.value_or("");
    // The limit shortens the list only; the message and unique word counts below stay at 8 in each
    // case.
    EXPECT_EQ(s.topWords.size(), c.expected_words);
    EXPECT_EQ(s.scannedMessages, 8u);
    EXPECT_EQ(s.uniqueWords, 8u);
  }
  LightweightMessageStats s = get_lightweight_message_stats(path, "", 3);
  // Alpha and beta tie at 4 and are expected in alphabetical order, with gamma's 3 behind them.
  EXPECT_EQ(s.topWords, (std::vector<WordFrequency>{{"alpha", 4}, {"beta", 4}, {"gamma", 3}}));
}

// Gives each rule its own chat or message: two spellings of one number, a business handle, a
// filtered chat, a message in no chat and a reaction. The expected values differ if any one of
// them is treated like an ordinary message.
TEST(LightweightStats, CountsYearsFirstMessageAndContacts) {
  MessagesDb db;
  auto ann = db.add_handle("+1 (415) 555-2671");
  auto ann_again = db.add_handle("+14155552671");  // same person, written differently
  auto bob = db.add_handle("bob@example.com");
  auto biz = db.add_handle("urn:biz:acme");
  auto chat_ann = db.add_direct_chat(ann);
  auto chat_ann2 = db.add_direct_chat(ann_again);
  auto chat_bob = db.add_direct_chat(bob);
  auto chat_biz = db.add_direct_chat(biz);
  // A second chat with the same handle, rejected by the chat filter. It shows that the totals
  // ignore filtered chats while the contact count includes them.
  auto filtered = db.add_direct_chat(bob, {.guid = "filtered", .is_filtered = 1});

  db.add_sent(chat_ann, "one", unix_ms(2019, 5, 1));
  db.add_sent(chat_ann2, "two", unix_ms(2020, 5, 1));
  db.add_received(chat_bob, bob, "hi", unix_ms(2020, 6, 1));
  db.add_sent(chat_bob, "yo", unix_ms(2020, 6, 2));
  db.add_sent(chat_bob, "more", unix_ms(2020, 6, 3));
  for (int i = 0; i < 5; i++) db.add_sent(chat_biz, "order", unix_ms(2021, 1, 1 + i));
  db.add_sent(filtered, "hidden", unix_ms(2022, 1, 1));
  // A message in no chat: its words count, but not the totals.
  db.add_message({.is_from_me = true, .text = "lonely", .at_ms = unix_ms(2023, 1, 1)});
  // A sent reaction in an included chat counts as sent but is not personal.
  db.add_reaction(chat_bob, 0, true, 3, pandrel::fixtures::reaction::kLike, std::nullopt, unix_ms(2020, 7, 1));
  Fixture f;
  std::string path = f.write(db);

  LightweightMessageStats s = get_lightweight_message_stats(path, "", std::nullopt);
  ASSERT_TRUE(s.success);
  EXPECT_EQ(s.totalSentMessages, 2u + 2u + 5u + 1u);  // not the filtered chat, not the lonely message
  // The five in 2020 are "two", "hi", "yo", "more" and the reaction: received messages count here,
  // though not in the sent total. The filtered 2022 and unlinked 2023 messages leave no year
  // behind.
  EXPECT_EQ(s.messagesPerYear, (std::vector<YearMessageCount>{{2019, 1}, {2020, 5}, {2021, 5}}));
  EXPECT_EQ(s.firstMessageAtMs, unix_ms(2019, 5, 1));
  // The business chat has most messages but an urn handle never counts; Ann's two chats merge (2)
  // and tie with Bob (2 + 1 filtered = 3 personal, counted though filtered): Bob wins with 4.
  ASSERT_TRUE(s.topContactHandle.has_value());
  EXPECT_EQ(*s.topContactHandle, "bob@example.com");
  // "hi", "yo" and "more" plus "hidden" from the filtered chat make 4. The reaction is not
  // personal and adds nothing.
  EXPECT_EQ(s.topContactMessageCount, 4u);
  // No address book path was given, so there is a handle but neither name nor picture.
  EXPECT_FALSE(s.topContactDisplayName.has_value());
  EXPECT_TRUE(s.topContactAvatarData.empty());
  EXPECT_EQ(s.uniqueContactCount, 2u);  // Ann (one key for two handles) and Bob
  EXPECT_EQ(s.topWords.front().word, "order");
  bool lonely = false;
  // The limit of 100 keeps a word used once from being cut off the end of the list.
  for (const auto& w : get_lightweight_message_stats(path, "", 100).topWords) lonely |= w.word == "lonely";
  EXPECT_TRUE(lonely);

  // The count-only scan reads no text, yet must reach the same number of people.
  EXPECT_EQ(get_unique_contact_count_for_path(path), 2u);
}

// Calls the ranking directly, without a database. The initialisers follow the field order:
// participants, personal message count, included, outgoing flag.
TEST(LightweightStats, TopContactTiesBreakByKeyBytes) {
  message_scan::ChatStates chats;
  chats[1] = {{std::string("zed@example.com")}, 3, true, false};
  chats[2] = {{std::string("+14155552671")}, 3, true, false};
  // The group and the chat with an unnamed participant both have 9 messages, so either would win
  // over the two tied at 3 if it were not skipped.
  chats[3] = {{std::string("a@example.com"), std::string("b@example.com")}, 9, true, true};  // group
  chats[4] = {{std::nullopt}, 9, true, false};
  auto top = message_scan::top_contact(chats);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(*top, (message_scan::TopContact{"+14155552671", 3}));  // "+" sorts before letters
  // The leading space and the capitals check that the prefix test trims and ignores case.
  EXPECT_FALSE(message_scan::contact_key(" URN:biz:x").has_value());
}

TEST(LightweightStats, DatesAroundTheEpochTruncateTowardZero) {
  MessagesDb db;
  auto ann = db.add_handle("+14155552671");
  auto chat = db.add_direct_chat(ann);
  // The raw date sits 1.5 ms before the start of 2001, a value where truncating and rounding down
  // differ.
  db.add_message({.chats = {chat}, .handle = ann, .is_from_me = true, .text = "x",
                  .raw = {{"date", std::int64_t{-1500000}}}});
  Fixture f;
  auto s = get_lightweight_message_stats(f.write(db), "", std::nullopt);
  ASSERT_TRUE(s.success);
  // -1,500,000 / 1,000,000 truncates to -1; rounding down would give -2.
  EXPECT_EQ(s.firstMessageAtMs, 978307200000 - 1);
  // SQLite's integer division also truncates toward zero, so the year is 2001.
  EXPECT_EQ(s.messagesPerYear, (std::vector<YearMessageCount>{{2001, 1}}));

  MessagesDb zero;
  auto h = zero.add_handle("+14155552671");
  auto c = zero.add_direct_chat(h);
  // A stored date of 0 is a real moment, the start of 2001, and must not be taken for a missing
  // date.
  zero.add_message({.chats = {c}, .handle = h, .is_from_me = true, .text = "x", .raw = {{"date", std::int64_t{0}}}});
  Fixture g;
  EXPECT_EQ(get_lightweight_message_stats(g.write(zero), "", std::nullopt).firstMessageAtMs, 978307200000);
}

TEST(LightweightStats, Failures) {
  TempDir dir("pandrel-stats-fail");
  std::filesystem::create_directory(dir / "folder");
  MessagesDb empty;
  // Has the tables but no messages, so the scan succeeds with nothing to count.
  empty.write(dir / "empty.db");

  logging::ScopedCapture capture("info");
  struct Case {
    std::string path;
    bool success;
    std::optional<std::string> error;
    bool logged;
  } cases[] = {
      {"", false, "Messages database not found", false},
      {(dir / "missing.db").string(), false, "Messages database not found", false},
      {(dir / "folder").string(), false, "the Messages database path is not a file", true},
      {(dir / "empty.db").string(), true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Remembers how many lines the log already holds, so each case is judged by its own output.
    size_t before = capture.lines().size();
    LightweightMessageStats s = get_lightweight_message_stats(c.path, "", std::nullopt);
    EXPECT_EQ(s.success, c.success) << c.path;
    EXPECT_EQ(s.errorMessage, c.error) << c.path;
    EXPECT_EQ(capture.lines().size() > before, c.logged) << c.path;
    if (c.success) {
      EXPECT_EQ(s.totalSentMessages, 0u);
      EXPECT_TRUE(s.topWords.empty());
      EXPECT_TRUE(s.messagesPerYear.empty());
      // With no messages the first date and the top contact are absent rather than zero or an
      // empty string.
      EXPECT_FALSE(s.firstMessageAtMs.has_value());
      EXPECT_FALSE(s.topContactHandle.has_value());
    } else {
      EXPECT_EQ(s.totalSentMessages, 0u);
      EXPECT_FALSE(s.topContactHandle.has_value());
    }
  }
  EXPECT_TRUE(capture.contains("ERROR lightweight_message_stats_load_failed error_type=engine::error::EngineError"));

  // A database without the columns the statement names fails the scan.
  MessagesDb old(MessagesSchema::legacy());
  old.write(dir / "legacy.db");
  auto s = get_lightweight_message_stats((dir / "legacy.db").string(), "", std::nullopt);
  EXPECT_FALSE(s.success);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check;
  // the rest of the message is left open.
  EXPECT_EQ(s.errorMessage->rfind("sqlite error: ", 0), 0u);

  EXPECT_FALSE(get_unique_contact_count_for_path("").has_value());
  EXPECT_FALSE(get_unique_contact_count_for_path((dir / "folder").string()).has_value());
  EXPECT_TRUE(capture.contains("ERROR unique_contact_count_failed"));
  // An empty but readable database gives 0, which callers can tell apart from the absent value of
  // a failure.
  EXPECT_EQ(get_unique_contact_count_for_path((dir / "empty.db").string()), 0u);
}

}  // namespace
}  // namespace engine::api::metrics

namespace engine::api::metrics {
namespace {

// Reads the first column of the first row, so the statement must return a row holding an integer,
// as the COUNT and MIN queries below do.
std::int64_t sql_count(const std::string& path, const std::string& sql) {
  auto c = db::util::open_read_only_connection(path);
  auto s = (*c)->prepare(sql);
  EXPECT_TRUE(s.ok()) << sql;
  EXPECT_TRUE(*s->step());
  return *s->get_int64(0);
}

// Compares the scan with plain SQL over the same generated database, so a mistake in the merge of
// messages and links would show up as a different number.
TEST(LightweightStats, RealisticHomeAgreesWithIndependentSql) {
  TempDir dir("pandrel-stats-home");
  auto home = pandrel::fixtures::write_demo_home(dir / "home");
  const std::string chat = home.store("messages").string();
  const std::string contacts = (dir / "home" / "Library/Application Support/AddressBook").string();
  LightweightMessageStats s = get_lightweight_message_stats(chat, contacts, 10);
  ASSERT_TRUE(s.success) << s.errorMessage.value_or("");

  // Spells the counting rule out in SQL instead of reusing the engine's condition. EXISTS makes a
  // message in several unfiltered chats count once, as the scan's flag does.
  const std::string counted =
      "COALESCE(m.is_system_message, 0) = 0 AND COALESCE(m.group_action_type, 0) = 0 AND "
      "COALESCE(m.item_type, 0) NOT IN (2, 3) AND EXISTS (SELECT 1 FROM chat_message_join j JOIN chat c ON "
      "c.ROWID = j.chat_id WHERE j.message_id = m.ROWID AND COALESCE(c.is_filtered, 0) = 0)";
  EXPECT_EQ(s.totalSentMessages,
            static_cast<std::uint64_t>(sql_count(chat, "SELECT COUNT(*) FROM message m WHERE m.is_from_me = 1 AND " + counted)));
  std::uint64_t per_year = 0;
  for (const auto& y : s.messagesPerYear) per_year += y.messageCount;
  // The years add up to the full count only if every counted message has a date, since one without
  // a year enters no year.
  EXPECT_EQ(per_year, static_cast<std::uint64_t>(sql_count(chat, "SELECT COUNT(*) FROM message m WHERE " + counted)));
  // The division is done on integers here as well, so both sides truncate to milliseconds in the
  // same way.
  EXPECT_EQ(*s.firstMessageAtMs,
            sql_count(chat, "SELECT MIN(m.date) FROM message m WHERE " + counted) / 1000000 + 978307200000);
  EXPECT_GT(s.uniqueContactCount, 2u);
  EXPECT_FALSE(s.topWords.empty());
  // The total span contains the scan, but both are cut to whole milliseconds and may be equal on a
  // fast run.
  EXPECT_EQ(s.totalMs >= s.sentCountMs, true);

  // The top contact is the card holding the handle, with its picture at display size.
  ASSERT_TRUE(s.topContactHandle.has_value());
  ASSERT_TRUE(s.topContactDisplayName.has_value());
  EXPECT_EQ(*s.topContactDisplayName, "Maya Fischer");
  auto size = pandrel::fixtures::jpeg_size(s.topContactAvatarData);
  ASSERT_TRUE(size.has_value());
  // Only the longer side is fixed at 512, so the picture need not be square.
  EXPECT_EQ(std::max(size->width, size->height), 512);
}

}  // namespace
}  // namespace engine::api::metrics
