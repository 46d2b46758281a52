/*
 * Runs the whole harvest against fixture databases written to temporary directories and checks the
 * deck together with the captured log events. Small databases pin single rules: failure events,
 * the text cut, duplicates, names and the contact map cache. The realistic home then checks
 * properties of a full deck, the older schema and repeatability. Because the cache slot belongs to
 * a thread, the cache test runs its steps on new threads, where no earlier test can have filled
 * it.
 */
#include "api/onboarding/harvest.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "api/onboarding/birthday.h"
#include "api/onboarding_tunnel_curation/text.h"
#include "api/onboarding_tunnel_curation/unicode_text.h"
#include "db/sqlite.h"
#include "logging.h"
#include "testing/contacts_db.h"
#include "testing/demo_home_contacts.h"
#include "testing/messages_db.h"
#include "testing/messages_db_test_support.h"

namespace engine::api::onboarding {
namespace {

namespace fs = std::filesystem;
namespace curation = onboarding_tunnel_curation;
using pandrel::fixtures::MessagesDb;
using pandrel::fixtures::TempDir;

using Deck = std::vector<OnboardingTunnelDeckMessage>;

// The defaults suit most tests: a target far above the fixture sizes and 8 messages per
// conversation.
Deck harvest(const fs::path& chat_db, const fs::path& addressbook, std::uint32_t target = 2500,
             std::uint32_t per_conversation = 8) {
  return harvest_onboarding_tunnel_deck(chat_db.string(), addressbook.string(), target, per_conversation);
}

// A byte-exact serialisation of a deck, for comparisons across processes.
std::string serialize(const Deck& deck) {
  std::string out;
  // A present string is written as 1, its length, a colon and its bytes, and an absent one as 0:
  // "Sam" becomes "13:Sam". The length keeps neighbouring fields from running together, and an
  // empty string ("10:") stays distinct from an absent one.
  const auto field = [&](const std::optional<std::string>& s) {
    out += s ? "1" + std::to_string(s->size()) + ":" + *s : std::string("0");
  };
  for (const auto& m : deck) {
    field(m.id);
    field(m.text);
    out += m.isOutgoing ? "o" : "i";
    field(m.senderDisplayName);
    field(m.senderKey);
    out += "\n";
  }
  return out;
}

// What chat.db says about each message: its conversations and whether each is direct.
struct MessageInfo {
  std::vector<std::string> chats;
  bool direct = false;
};
std::map<std::string, MessageInfo> message_info(const fs::path& chat_db) {
  auto c = db::Connection::open(chat_db.string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(c.ok());
  auto s = (*c)->prepare(
      "SELECT message.guid, chat.guid, (SELECT COUNT(*) FROM chat_handle_join WHERE chat_id = chat.ROWID) "
      "FROM message JOIN chat_message_join ON message_id = message.ROWID JOIN chat ON chat.ROWID = chat_id");
  EXPECT_TRUE(s.ok());
  std::map<std::string, MessageInfo> out;
  // A message joined to several conversations comes back once for each, so chats grows by one per
  // row while direct keeps the value of the last row read.
  while (*s->step()) {
    auto& info = out[*s->get_text(0)];
    info.chats.push_back(*s->get_text(1));
    // Direct means that exactly one handle is joined to the conversation.
    info.direct = *s->get_int64(2) == 1;
  }
  return out;
}

// The realistic fixture home with a card for the user ("Sam Rivera" on the self handle) and group
// birthday wishes for the user and for others.
struct FixtureHome {
  TempDir dir{"deck-home"};
  fs::path chat_db;
  fs::path addressbook;
  std::string filtered_chat_guid;

  // The wishes are added before db.write, since the file is what the harvest reads. All three go
  // to one group, so only the name in the text tells them apart.
  explicit FixtureHome(pandrel::fixtures::MessagesSchema schema = pandrel::fixtures::MessagesSchema::modern()) {
    auto realistic = pandrel::fixtures::realistic_messages(schema);
    MessagesDb& db = realistic.db;
    const auto group = realistic.group_chats.at(0);
    const auto member = realistic.handles.at(0);
    db.add_received(group, member, "Happy birthday Sam!! \U0001F389 have the best day",
                    pandrel::fixtures::unix_ms(2024, 3, 1));
    db.add_received(group, member, "happy birthday Maya, you are a legend", pandrel::fixtures::unix_ms(2024, 3, 2));
    db.add_received(group, member, "HBD to you you Jonas!!", pandrel::fixtures::unix_ms(2024, 3, 3));
    filtered_chat_guid = db.chat_guid(realistic.filtered_chat);
    chat_db = dir / "Library/Messages/chat.db";
    db.write(chat_db);
    pandrel::fixtures::write_demo_home_contacts(dir.path());
    addressbook = pandrel::fixtures::addressbook_dir(dir.path());
    // The user's card goes into a store of its own beside the demo contacts, so the harvest has to
    // find it among the stores of the directory.
    auto me = pandrel::fixtures::ContactsStore::create(
        pandrel::fixtures::store_path(addressbook, "DECK0000-1111-2222-3333-444455556666"));
    pandrel::fixtures::ContactCard card;
    card.first_name = "Sam";
    card.last_name = "Rivera";
    card.phones = {"+15550000000"};
    card.emails = {"me@example.com"};
    me.add(card);
  }
};

TEST(DeckHarvest, EmptyOrMissingDatabaseGivesAnEmptyDeck) {
  TempDir dir("deck-missing");
  // An empty path and a path with no file behind it take the same early exit.
  for (const std::string& path : {std::string(), (dir / "nothing-here.db").string()}) {
    logging::ScopedCapture capture("trace");
    EXPECT_TRUE(harvest_onboarding_tunnel_deck(path, (dir / "AddressBook").string(), 2500, 8).empty());
    // The complete log is compared at trace level, so the test also shows that the harvest stops
    // before it tries to load contacts, which would log a warning for the missing directory.
    EXPECT_EQ(capture.lines_without_time(), std::vector<std::string>{" WARN onboarding_tunnel_chat_database_unavailable"});
  }
}

TEST(DeckHarvest, DatabaseWithoutMessagesGivesAnEmptyDeckAndTheEvent) {
  TempDir dir("deck-empty");
  MessagesDb db;
  // The conversation exists but holds no message, so the first page is empty and no probe is run.
  // This still counts as a successful harvest.
  db.add_direct_chat(db.add_handle("+15551230001"));
  db.write(dir / "chat.db");
  logging::ScopedCapture capture("info");
  EXPECT_TRUE(harvest(dir / "chat.db", dir / "AddressBook").empty());
  // The expected text stops at paging_ms= because the times differ from run to run.
  EXPECT_TRUE(capture.contains("INFO onboarding_tunnel_deck_harvested raw_candidates=0 curated=0 paging_ms="));
}

TEST(DeckHarvest, UnreadableDatabaseFails) {
  TempDir dir("deck-broken");
  {
    // The file exists, so it passes the path check and the failure has to come from SQLite
    // refusing its content. That is why the general failure event is expected below, not the
    // unavailable one.
    std::FILE* f = std::fopen((dir / "chat.db").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("this is not a database, just text that goes on for a while", f);
    std::fclose(f);
  }
  logging::ScopedCapture capture("info");
  EXPECT_TRUE(harvest(dir / "chat.db", dir / "AddressBook").empty());
  EXPECT_TRUE(capture.contains("WARN onboarding_tunnel_deck_harvest_failed error_type=engine::error::EngineError"));
}

TEST(DeckHarvest, CandidatesAreCutDedupedAndNamed) {
  TempDir dir("deck-small");
  MessagesDb db;
  const auto ann = db.add_handle("+15551230001");
  const auto chat = db.add_direct_chat(ann);
  // The opening phrase is 19 characters long, and 19 + 381 = 400, which is 80 over the limit.
  const std::string long_text = "I love you so much " + std::string(381, 'x');  // 400 characters
  const auto long_id = db.add_received(chat, ann, long_text, pandrel::fixtures::unix_ms(2023, 1, 1));
  db.add_received(chat, ann, "code 1234", pandrel::fixtures::unix_ms(2023, 1, 2));        // excluded
  db.add_received(chat, ann, "see https://x.example", pandrel::fixtures::unix_ms(2023, 1, 3));  // excluded
  db.add_received(chat, ann, "   ", pandrel::fixtures::unix_ms(2023, 1, 4));              // blank
  // The run of spaces and the tab only need collapsing; this message stays a candidate.
  db.add_received(chat, ann, "we should   go\tto the lake again", pandrel::fixtures::unix_ms(2023, 1, 5));
  db.write(dir / "chat.db");
  auto store = pandrel::fixtures::ContactsStore::create(pandrel::fixtures::store_path(dir / "AddressBook", std::nullopt));
  pandrel::fixtures::ContactCard card;
  card.first_name = "Ann";
  card.last_name = "Lee";
  // Written with spaces, unlike the handle in the messages, so the lookup has to match the two
  // forms.
  card.phones = {"+1 555 123 0001"};
  store.add(card);

  logging::ScopedCapture capture("info");
  // Five messages went in and three are dropped by the text rules, which leaves the two raw
  // candidates expected in the log.
  const Deck deck = harvest(dir / "chat.db", dir / "AddressBook");
  // Every page (the first and the 20 probes) holds the same rows; each message is one candidate.
  EXPECT_TRUE(capture.contains("onboarding_tunnel_deck_harvested raw_candidates=2 curated=")) << capture.lines().back();
  ASSERT_FALSE(deck.empty());
  const auto found = std::find_if(deck.begin(), deck.end(), [&](const auto& m) { return m.id == db.message_guid(long_id); });
  ASSERT_NE(found, deck.end());
  // The text is plain ASCII, so cutting bytes here equals cutting Unicode scalar values: 19
  // characters of phrase and 301 of filler.
  EXPECT_EQ(found->text, long_text.substr(0, 320));
  // The card says "Ann Lee", but the label shows the first name alone.
  EXPECT_EQ(found->senderDisplayName, "Ann");
  EXPECT_EQ(found->senderKey, "+15551230001");
  EXPECT_FALSE(found->isOutgoing);
}

TEST(DeckHarvest, MissingAddressBookLeavesNamesOutAndIsTriedAgain) {
  TempDir dir("deck-nobook");
  MessagesDb db;
  const auto ann = db.add_handle("+15551230001");
  const auto chat = db.add_direct_chat(ann);
  db.add_received(chat, ann, "I love you so much, see you soon", pandrel::fixtures::unix_ms(2023, 1, 1));
  db.write(dir / "chat.db");
  // Both rounds run on one thread. If the first had cached its empty map, the second would not
  // look for the directory and its log would lack the event.
  for (int round = 0; round < 2; ++round) {
    logging::ScopedCapture capture("trace");
    const Deck deck = harvest(dir / "chat.db", dir / "AddressBook");
    ASSERT_EQ(deck.size(), 1u);
    // Without a contact the label is a bullet and the last four digits of the handle.
    EXPECT_EQ(deck[0].senderDisplayName, "\u20220001");  // the handle label, no contact name
    EXPECT_TRUE(capture.contains("address_book_directory_not_found")) << round;  // empty maps are not cached
  }
}

TEST(DeckHarvest, ContactMapIsCachedWhileTheStoresAreUnchanged) {
  TempDir dir("deck-cache");
  MessagesDb db;
  const auto ann = db.add_handle("+15551230001");
  db.add_received(db.add_direct_chat(ann), ann, "I love you so much, see you soon", pandrel::fixtures::unix_ms(2023, 1, 1));
  db.write(dir / "chat.db");
  const fs::path store_file = pandrel::fixtures::store_path(dir / "AddressBook", std::nullopt);
  auto store = pandrel::fixtures::ContactsStore::create(store_file);
  pandrel::fixtures::ContactCard card;
  card.first_name = "Ann";
  card.phones = {"+15551230001"};
  store.add(card);
  // The database holds one message, so element 0 is the one whose label follows the contact map.
  // An empty deck would make at() throw and fail the test.
  const auto sender = [&] { return harvest(dir / "chat.db", dir / "AddressBook").at(0).senderDisplayName; };
  // Renames the contact in the store; with `keep_time` the file keeps its modification time.
  const auto rename = [&](const std::string& name, bool keep_time) {
    // Read before the update, because writing to the store changes the time.
    const auto before = fs::last_write_time(store_file);
    store.execute("UPDATE ZABCDRECORD SET ZFIRSTNAME = '" + name + "'");
    // The time is set by hand in both cases. Moving it on by 5 seconds makes the key differ even
    // where the file system keeps coarse times.
    fs::last_write_time(store_file, keep_time ? before : before + std::chrono::seconds(5));
  };
  // A fresh thread starts with an empty slot.
  std::thread([&] {
    // Fills the slot of this thread; the two checks that follow depend on it, so their order
    // matters.
    EXPECT_EQ(sender(), "Ann");
    rename("Bea", true);
    EXPECT_EQ(sender(), "Ann");  // the cached map: no store changed its time
    rename("Cat", false);
    EXPECT_EQ(sender(), "Cat");  // rebuilt
  }).join();
  // Another thread has its own slot.
  std::thread([&] { EXPECT_EQ(sender(), "Cat"); }).join();
}

TEST(DeckHarvest, RealisticHomeEndToEnd) {
  FixtureHome home;
  const Deck deck = harvest(home.chat_db, home.addressbook);
  // The same number as kMinimumDeckSize, which the harvest hands to curation.
  ASSERT_GE(deck.size(), 18u);
  const auto info = message_info(home.chat_db);
  // The words expected from the user's card: its given name alone, in lower case.
  const OwnNameWords own = {"sam"};

  std::map<std::string, int> per_chat;
  std::size_t received = 0;
  for (const auto& m : deck) {
    SCOPED_TRACE(m.text);
    const std::string lowered = curation::unicode::to_lower(m.text);
    // No links, codes, percentages or chain messages, and the text is collapsed.
    EXPECT_FALSE(curation::is_excluded_text(lowered));
    // Collapsing once more must change nothing.
    EXPECT_EQ(curation::collapse_whitespace(m.text), m.text);
    // The cut counts scalar values and a grapheme has at least one of them, so 320 is an upper
    // bound for graphemes too.
    EXPECT_LE(curation::unicode::grapheme_count(m.text), 320u);
    // at() throws when a deck id is not in the database, so an invented id fails the test as well.
    const MessageInfo& where = info.at(m.id);
    // A message that sits in two conversations counts towards both.
    for (const auto& chat : where.chats) ++per_chat[chat];
    // No birthday wishes to other members of a group.
    curation::TunnelMessageCandidate c;
    // The candidate is rebuilt from the deck message and the database, so the filter judges the
    // final text and not the row it came from.
    c.text = m.text;
    c.is_from_me = m.isOutgoing;
    c.is_direct_conversation = where.direct;
    EXPECT_TRUE(passes_birthday_filter(own, c));
    // Sender labels: a first name, a bullet and four digits, a short handle, or (sent) a conversation name.
    if (m.senderDisplayName) {
      const std::string& label = *m.senderDisplayName;
      EXPECT_FALSE(label.empty());
      EXPECT_FALSE(curation::looks_like_identifier(label));
      // Sent messages may carry a conversation name and get the longer limit of 24; labels of
      // received ones end at 18.
      EXPECT_LE(curation::unicode::grapheme_count(label), m.isOutgoing ? 24u : 18u) << label;
      if (!m.isOutgoing) {
        // A received label must be a single word, so a full name such as "Ann Lee" would fail.
        EXPECT_EQ(label.find(' '), std::string::npos) << label;
      }
      if (label.starts_with("\u2022")) {
        // One bullet and four digits make five graphemes.
        EXPECT_EQ(curation::unicode::grapheme_count(label), 5u) << label;
      }
    }
    if (m.senderKey) {
      EXPECT_FALSE(curation::looks_like_identifier(*m.senderKey));
    }
    if (!m.isOutgoing) ++received;
  }
  // The harvest was asked for 8 per conversation, but that limit is approximate, so up to 10 are
  // accepted.
  for (const auto& [chat, n] : per_chat) EXPECT_LE(n, 10) << chat;
  EXPECT_FALSE(per_chat.contains(home.filtered_chat_guid));  // junk conversations are left out
  // Received, sent, received, received, sent, ... until one side runs out.
  std::size_t r = received, s = deck.size() - received;
  for (std::size_t pos = 0; pos < deck.size(); ++pos) {
    // Positions 1, 4, 7 and so on are sent while any sent message is left, and once the received
    // ones run out the rest is sent. Three received and two sent give: received, sent, received,
    // received, sent.
    const bool expect_sent = (pos % 3 == 1 && s > 0) || r == 0;
    // This has to be an ASSERT: after a mismatch the counters would no longer describe the rest of
    // the deck.
    ASSERT_EQ(deck[pos].isOutgoing, expect_sent) << pos;
    --(expect_sent ? s : r);
  }
  // Sam's own birthday wish stays a candidate; the ones for Maya and Jonas never reach the deck.
  for (const auto& m : deck) {
    EXPECT_EQ(m.text.find("Maya, you are a legend"), std::string::npos);
    EXPECT_EQ(m.text.find("Jonas!!"), std::string::npos);
  }
}

// Checks that columns missing from an older schema lead to a deck and the success event, not to
// the failure path.
TEST(DeckHarvest, LegacySchemaWithoutOptionalColumnsStillGivesADeck) {
  // No chat.is_filtered (pages run without the junk clause), no attributedBody, no reaction columns,
  // dates in seconds.
  FixtureHome home(pandrel::fixtures::MessagesSchema::legacy());
  logging::ScopedCapture capture("info");
  const Deck deck = harvest(home.chat_db, home.addressbook);
  EXPECT_FALSE(deck.empty());
  EXPECT_TRUE(capture.contains("INFO onboarding_tunnel_deck_harvested"));
}

// A copy of a database whose rows of every table were inserted in reverse order.
void copy_in_reverse_order(const fs::path& from, const fs::path& to) {
  auto c = db::Connection::open(to.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->execute("ATTACH DATABASE '" + from.string() + "' AS source").ok());
  std::vector<std::pair<std::string, std::string>> tables, indexes;
  {
    // All definitions are read into the two lists first, and the block ends the life of the
    // statement before anything is created. A read still open on the source would also get in the
    // way of the DETACH below.
    auto s = (*c)->prepare("SELECT type, name, sql FROM source.sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
    ASSERT_TRUE(s.ok());
    while (*s->step()) {
      const std::string type = *s->get_text(0), name = *s->get_text(1), sql = *s->get_text(2);
      // SQLite reserves names that begin with sqlite_ and refuses to create them by hand.
      if (name.starts_with("sqlite_")) continue;
      (type == "table" ? tables : indexes).emplace_back(name, sql);
    }
  }
  for (auto& [name, sql] : tables) {
    ASSERT_TRUE((*c)->execute(sql).ok()) << sql;
    // A table with an integer primary key keeps its rowids, as they are part of the copied
    // columns. Other tables get new rowids in reverse order, so a deck that leaned on their row
    // order would change.
    ASSERT_TRUE((*c)->execute("INSERT INTO main." + name + " SELECT * FROM source." + name + " ORDER BY rowid DESC").ok());
  }
  // Whatever is not a table comes after the rows: it needs its table to exist, and a trigger
  // created earlier would fire during the copy.
  for (auto& [name, sql] : indexes) ASSERT_TRUE((*c)->execute(sql).ok()) << sql;
  ASSERT_TRUE((*c)->execute("DETACH DATABASE source").ok());
}

// Compares serialised bytes, so a change of order, label or key shows up as well as a different
// choice of messages.
TEST(DeckHarvest, SameDatabaseSameDeckAcrossRunsOrdersAndProcesses) {
  FixtureHome home;
  const Deck first = harvest(home.chat_db, home.addressbook);
  ASSERT_FALSE(first.empty());
  // The second run on this thread can take the contact map from the slot, so this also compares a
  // cached map with a newly built one.
  EXPECT_EQ(serialize(harvest(home.chat_db, home.addressbook)), serialize(first));

  const fs::path reversed = home.dir / "reversed.db";
  copy_in_reverse_order(home.chat_db, reversed);
  EXPECT_EQ(serialize(harvest(reversed, home.addressbook)), serialize(first));

  // Another process (a fresh address space and thread-local cache) gives the same bytes.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child only writes and the parent only reads, so each closes the end it does not use.
    close(pipe_fds[0]);
    const std::string bytes = serialize(harvest(home.chat_db, home.addressbook));
    std::size_t done = 0;
    // write() may accept only part of the data, so the loop goes on from the bytes already sent.
    while (done < bytes.size()) {
      const ssize_t n = write(pipe_fds[1], bytes.data() + done, bytes.size() - done);
      // The status of 2 reaches the parent through waitpid and fails the exit check there.
      if (n <= 0) _exit(2);
      done += static_cast<std::size_t>(n);
    }
    // _exit ends the child at once, without running the exit handlers and test teardown inherited
    // from the parent.
    _exit(0);
  }
  // Must happen before reading: while the parent holds a write end, read() never reports the end
  // of the data and the loop below would hang.
  close(pipe_fds[1]);
  std::string from_child;
  char buffer[4096];
  // The pipe is emptied before waitpid. The other way round, a deck larger than the pipe buffer
  // would leave the child stuck in write() and the parent waiting for it.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) from_child.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(from_child, serialize(first));
}

}  // namespace
}  // namespace engine::api::onboarding
