/*
 * Generates a synthetic Messages database and a matching Contacts directory for benchmarks. The
 * database is built in two stages: a fixture builder writes handles and conversations to disk,
 * then the same file is reopened through SQLite and filled with messages drawn from a seeded
 * random generator. The two public functions share no state, yet they must derive phone numbers
 * and email addresses by the same rule, or contacts would stop matching message handles. Failed
 * checks in the SQLite stage surface as std::runtime_error.
 */
#include "deck_data.h"

#include <array>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "testing/contacts_db.h"
#include "testing/messages_db.h"

namespace pandrel::bench {
namespace {

using engine::db::Connection;
using engine::db::Statement;
using fixtures::MessagesDb;

// Both writers loop over this count, and it also marks where group conversations begin in the chat
// list.
constexpr int kContacts = 150;
constexpr int kGroups = 24;

// The stated sizes must match the lists: a larger size would leave null pointers at the end, and a
// std::string can't be built from those.
const std::array<const char*, 19> kShortReplies = {"ok", "kk", "no", "lol", "yes", "yep", "okay", "lmao", "haha", "nope",
                                                   "thanks", "got it", "perfect", "will do", "thank you", "sounds good",
                                                   "see you soon", "see you then", "see you there"};
const std::array<const char*, 24> kSubjects = {"the dog", "your mom", "the new place", "work", "the game", "dinner",
                                               "the trip", "my sister", "the weather", "that show", "the car", "lunch",
                                               "the party", "school", "the beach", "grandma", "the concert", "coffee",
                                               "the kids", "the meeting", "our flight", "the garden", "brunch", "rent"};
const std::array<const char*, 16> kVerbs = {"was great", "is so weird", "made me think of you", "is tomorrow right",
                                            "got moved", "was hilarious", "is finally done", "looks amazing",
                                            "went fine I guess", "is stressing me out", "was a mess", "is next week",
                                            "was so much fun", "is on me", "got cancelled", "is later"};
const std::array<const char*, 22> kWarm = {
    "I love you so much", "miss you already", "so proud of you!!", "thank you for being there tonight",
    "text me when you get home", "made my day honestly", "thinking of you today", "you got this, seriously",
    "remember when we got lost in Lisbon", "still laughing about that", "congrats!!! so happy for you",
    "happy birthday!! hope it is a great one", "good morning sunshine", "good night, sleep well",
    "drive safe ok", "home safe, thanks for dinner", "I appreciate you more than you know", "HAHAHA I'M CRYING",
    "you're the best, really", "can't wait to see you", "that was so fun, let's go again", "sending love your way"};
const std::array<const char*, 6> kNoise = {"check this out https://example.com/watch?v=abc", "Your verification code is 482913",
                                           "50% off everything this weekend", "see you at 7", "www.example.org/menu",
                                           "call 5551234"};
// The first twelve are also first names in the address book; the last four have no card there.
const std::array<const char*, 16> kNames = {"Ann", "Ben", "Cleo", "Dev", "Eli", "Fay", "Gus", "Hana",
                                            "Ivo", "June", "Kai", "Lena", "Mo", "Nia", "Omar", "Pia"};
const char* kChain =
    "copy and paste this to ten friends if you really care about them, or something bad happens to you tonight";

// Derives the guid from the ROWID alone, so a tapback can rebuild its target's guid without
// storing it. The last group is the ROWID in hex, which keeps guids distinct; the first is only
// scrambled for variety, and its modulus keeps it within eight digits. guid(1) gives
// 9E3779B1-BE5C-4D1A-9E2F-000000000001.
std::string guid(std::int64_t n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08llX-BE5C-4D1A-9E2F-%012llX", static_cast<unsigned long long>(n * 2654435761ULL % 4294967291ULL),
                static_cast<unsigned long long>(n));
  return buf;
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("bench data: ") + what);
}

// Accepts whatever result type has an ok() member, so opening, preparing, binding and stepping
// share one failure path.
template <typename R>
void ok(const R& r, const char* what) {
  check(r.ok(), what);
}

}  // namespace

void write_deck_bench_chat_db(const std::filesystem::path& path, std::int64_t message_count) {
  // The schema, handles and conversations come from the fixture builder; the bulk of the messages is
  // inserted directly, in one transaction.
  MessagesDb db;
  std::vector<std::int64_t> handles;
  std::vector<std::int64_t> chats;           // chat ROWIDs
  // Runs parallel to `chats`: members[i] holds the handles in chats[i], so the two must grow
  // together.
  std::vector<std::vector<std::int64_t>> members;
  for (int i = 0; i < kContacts; ++i) {
    char phone[24];
    std::snprintf(phone, sizeof phone, "+1555%07d", 1000 + i);
    handles.push_back(db.add_handle(i % 5 == 0 ? "friend" + std::to_string(i) + "@example.com" : std::string(phone)));
  }
  const auto shop = db.add_handle("urn:biz:bench-shop");
  for (int i = 0; i < kContacts; ++i) {
    chats.push_back(db.add_direct_chat(handles[static_cast<std::size_t>(i)]));
    members.push_back({handles[static_cast<std::size_t>(i)]});
  }
  for (int g = 0; g < kGroups; ++g) {
    std::vector<std::int64_t> people;
    // Groups have three to seven people. Steps of 13 stay below 150 in total, so nobody appears
    // twice: group 1 takes contacts 7, 20, 33 and 46.
    for (int k = 0; k < 3 + g % 5; ++k) people.push_back(handles[static_cast<std::size_t>((g * 7 + k * 13) % kContacts)]);
    chats.push_back(db.add_group_chat(people, g % 3 == 0 ? std::nullopt : std::optional<std::string>("Group " + std::to_string(g))));
    members.push_back(people);
  }
  // The business and junk conversations must stay last, at indexes 174 and 175, because the
  // message loop finds them by counting back from the end.
  chats.push_back(db.add_direct_chat(shop));
  members.push_back({shop});
  fixtures::ChatOptions spam;
  spam.is_filtered = 2;
  spam.guid = "iMessage;-;junk-sender";
  // handles[3] also has the direct chat at index 3, so this person is in two conversations.
  chats.push_back(db.add_chat({handles[3]}, spam));
  members.push_back({handles[3]});
  // The file has to exist before the next step, which opens it without SQLITE_OPEN_CREATE.
  db.write(path);

  auto opened = Connection::open(path.string(), SQLITE_OPEN_READWRITE);
  ok(opened, "open");
  Connection& c = **opened;
  // SQLite can't change these settings usefully inside a transaction, so they come before BEGIN.
  // With no rollback journal, a run that fails part way can't be undone and the file must be
  // written afresh.
  ok(c.execute("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN"), "begin");
  // ?6 fills all three dates and ?7 both is_from_me and is_sent.
  auto insert_message = c.prepare(
      "INSERT INTO message (ROWID, guid, text, attributedBody, handle_id, service, date, date_read, date_delivered, "
      "is_from_me, is_read, is_sent, is_delivered, item_type, associated_message_guid, associated_message_type, "
      "destination_caller_id) VALUES (?1, ?2, ?3, ?4, ?5, 'iMessage', ?6, ?6, ?6, ?7, 1, ?7, 1, 0, ?8, ?9, ?10)");
  ok(insert_message, "prepare message");
  auto insert_join = c.prepare("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?1, ?2, ?3)");
  ok(insert_join, "prepare join");
  Statement& m = *insert_message;
  Statement& j = *insert_join;

  std::mt19937_64 rng(20240601);
  // Each call uses up one draw, so adding, removing or reordering calls changes the messages that
  // follow, even with the same seed. n must not be zero.
  const auto pick = [&](std::uint64_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::int64_t start_ms = fixtures::unix_ms(2017, 1, 1);
  const std::int64_t span_ms = fixtures::unix_ms(2025, 1, 1) - start_ms;
  // Numbering continues after the messages the fixture builder already holds.
  const std::int64_t first = static_cast<std::int64_t>(db.message_count()) + 1;
  std::vector<std::vector<std::int64_t>> recent(chats.size());  // recent message ROWIDs per chat

  for (std::int64_t rowid = first; rowid < first + message_count; ++rowid) {
    // A few conversations carry most of the traffic.
    const std::size_t roll = pick(100);
    // 55% go to the first twelve direct chats, 30% to any direct or group chat, 12% to groups and
    // 3% to the business or junk chat.
    std::size_t chat = roll < 55 ? pick(12) : roll < 85 ? pick(chats.size() - 2) : roll < 97 ? kContacts + pick(kGroups)
                                                                                            : chats.size() - 2 + pick(2);
    const bool group = chat >= kContacts && chat < kContacts + kGroups;
    const bool from_me = pick(100) < 45;
    const auto& people = members[chat];
    // An outgoing message carries the other person's handle in a one-person chat and 0 in a group.
    std::int64_t handle = from_me ? (people.size() == 1 ? people[0] : 0) : people[pick(people.size())];
    // Spreads messages evenly, so dates rise with ROWID: four messages fall at 0, 1/4, 1/2 and 3/4
    // of the span. The product must fit in 64 bits, which limits the count to roughly 36 million.
    const std::int64_t at_ms = start_ms + span_ms * (rowid - first) / message_count;

    std::string text;
    std::optional<std::string> associated;
    std::int64_t associated_type = 0;
    const std::size_t kind = pick(1000);
    // In a chat with nothing to react to yet, these rolls fall through to a short reply.
    if (kind < 80 && !recent[chat].empty()) {
      const std::int64_t target = recent[chat][pick(recent[chat].size())];
      associated = "p:0/" + guid(target);
      associated_type = 2000 + static_cast<std::int64_t>(pick(6));
      text = associated_type == 2003 ? "Laughed at \u201Cthat\u201D" : "Loved \u201Cthat\u201D";
    } else if (kind < 380) {
      text = kShortReplies[pick(kShortReplies.size())];
    } else if (kind < 800) {
      text = std::string(kSubjects[pick(kSubjects.size())]) + " " + kVerbs[pick(kVerbs.size())];
      if (pick(2) == 0) text += std::string(", ") + kNames[pick(kNames.size())];
      if (pick(3) == 0) text += " \U0001F602";
    } else if (kind < 880) {
      text = kWarm[pick(kWarm.size())];
      if (pick(3) != 0) text += std::string(" ") + kNames[pick(kNames.size())];
      // Replaces the warm phrase instead of adding to it. Sam is the first name on the user's own
      // card.
      if (group && pick(4) == 0) text = "Happy birthday Sam!! \U0001F389";
    } else if (kind < 940) {
      text = kNoise[pick(kNoise.size())];
    } else if (kind < 970) {
      text.clear();
      for (int k = 0; k < 12; ++k) text += std::string(kSubjects[pick(kSubjects.size())]) + " " + kVerbs[pick(kVerbs.size())] + ". ";
    } else if (kind < 972) {
      text = kChain;
    } else {
      text = "\u041F\u0440\u0438\u0432\u0435\u0442, " + std::string(kSubjects[pick(kSubjects.size())]) + " \u2764\uFE0F";
    }
    // Tapbacks always keep their text; about a tenth of the rest hold it only in the attributed
    // body.
    const bool body_only = !associated && pick(10) == 0;

    ok(m.bind_int64(1, rowid), "bind");
    ok(m.bind_text(2, guid(rowid)), "bind");
    // SQLite keeps bindings across a reset, so both branches bind both columns; otherwise a value
    // from the previous row would carry over.
    if (body_only) {
      ok(m.bind_null(3), "bind");
      const auto blob = fixtures::attributed_body(text);
      ok(m.bind_blob(4, blob), "bind");
    } else {
      ok(m.bind_text(3, text), "bind");
      ok(m.bind_null(4), "bind");
    }
    ok(m.bind_int64(5, handle), "bind");
    const std::int64_t date = fixtures::apple_date(at_ms, fixtures::DateUnit::Nanoseconds);
    ok(m.bind_int64(6, date), "bind");
    ok(m.bind_int64(7, from_me ? 1 : 0), "bind");
    if (associated) ok(m.bind_text(8, *associated), "bind");
    else ok(m.bind_null(8), "bind");
    ok(m.bind_int64(9, associated_type), "bind");
    // Both addresses are on the user's card in the address book.
    ok(m.bind_text(10, from_me ? "me@example.com" : "+15550000000"), "bind");
    ok(m.step(), "insert message");
    m.reset();

    ok(j.bind_int64(1, chats[chat]), "bind");
    ok(j.bind_int64(2, rowid), "bind");
    ok(j.bind_int64(3, date), "bind");
    ok(j.step(), "insert join");
    j.reset();

    // Tapbacks are left out, so they never become targets themselves. Once 64 are held, the ROWID
    // picks the slot to overwrite (130 goes to slot 2), which isn't necessarily the oldest entry.
    if (!associated) {
      auto& r = recent[chat];
      if (r.size() < 64) r.push_back(rowid);
      else r[static_cast<std::size_t>(rowid) % 64] = rowid;
    }
  }
  ok(c.execute("COMMIT"), "commit");
}

void write_deck_bench_addressbook(const std::filesystem::path& addressbook_dir) {
  // Deletes the whole directory first, so no earlier store is left beside the new one.
  std::filesystem::remove_all(addressbook_dir);
  auto store = fixtures::ContactsStore::create(fixtures::store_path(addressbook_dir, std::nullopt));
  const std::array<const char*, 12> first_names = {"Ann", "Ben", "Cleo", "Dev", "Eli", "Fay", "Gus", "Hana", "Ivo", "June", "Kai", "Lena"};
  const std::array<const char*, 8> last_names = {"Lee", "Okafor", "Silva", "Novak", "Haddad", "Kim", "Moreau", "Rossi"};
  for (int i = 0; i < kContacts; ++i) {
    fixtures::ContactCard card;
    card.first_name = first_names[static_cast<std::size_t>(i) % first_names.size()];
    // The last name changes every twelve cards, giving 96 distinct full names. Card 13 is Ben
    // Okafor, and card 96 is Ann Lee again like card 0, so only the email or phone tells such
    // cards apart.
    card.last_name = last_names[static_cast<std::size_t>(i / 12) % last_names.size()];
    if (i % 5 == 0) {
      card.emails = {"friend" + std::to_string(i) + "@example.com"};
    } else {
      char phone[24];
      std::snprintf(phone, sizeof phone, "+1555%07d", 1000 + i);
      card.phones = {phone};
    }
    store.add(card);
  }
  fixtures::ContactCard me;
  me.first_name = "Sam";
  me.last_name = "Rivera";
  me.emails = {"me@example.com"};
  me.phones = {"+15550000000"};
  store.add(me);
}

}  // namespace pandrel::bench
