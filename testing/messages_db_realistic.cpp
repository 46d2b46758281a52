// The realistic Messages fixture and the malformed rows.
#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>

#include "testing/messages_db.h"

namespace pandrel::fixtures {
namespace {

// A small deterministic generator (xorshift64*), so the fixture is the same on every run and platform.
class Rng {
 public:
  // The seed must not be zero: the shifts and XORs in next() map a zero state to itself, so each
  // draw would then be 0.
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  // Each call advances the state by exactly one step, whatever the caller does with the result.
  // The multiplication affects only the returned value, not the stored state.
  std::uint64_t next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }
  // A number from 0 to n - 1, taken as a remainder. n must not be 0, so a caller has to rule out
  // an empty range first.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_;
};

// Texts are picked by an index drawn below the size of the list. Adding or removing an entry
// changes which texts come out, but not the number of draws, so the chats, senders and dates of
// the fixture stay as they are.
const std::vector<std::string> kEnglish = {
    "Good morning! \u2600\uFE0F Did you sleep well?",
    "Running 10 minutes late, sorry!",
    "I'm so proud of you, you absolutely crushed that presentation",
    "Happy birthday!! \U0001F382\U0001F389 Have the best day",
    "Remember when we got lost in Lisbon and ended up at that tiny fado bar?",
    "Can you grab milk on the way home?",
    "Thinking of you today \u2764\uFE0F",
    "Check this out https://www.example.com/articles/best-hiking-trails",
    "lol \U0001F602\U0001F602\U0001F602",
    "Drive safe, text me when you're home",
    "That was hilarious, I'm still laughing",
    "Miss you! When are you back?",
    "ok",
    "Sounds good \U0001F44D",
    "Dinner at 7? I booked the Thai place on 5th",
    "Thank you so much for the flowers, they made my day \U0001F490",
    "Congrats on the new job!!! \U0001F973",
    "Good night, talk tomorrow",
    "Did you see the game last night?",
    "So here is the plan for Saturday: we meet at the trailhead at 8, hike up to the lake (about three hours), "
    "have lunch there, and if the weather holds we continue to the ridge before heading back down around 4. "
    "Bring layers and plenty of water!",
    "Family dinner on Sunday? \U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466",
    "Caf\u00E9 cr\u00E8me \u00E0 9h? \u2615",
    "Your code is 482913",
    "haha yes",
    "Home safe, thanks for tonight",
    "Can't wait for the trip \U0001F1EF\U0001F1F5\u2708\uFE0F",
};

const std::vector<std::string> kJapanese = {
    "\u304A\u306F\u3088\u3046\u3054\u3056\u3044\u307E\u3059\uFF01",
    "\u4ECA\u65E5\u306F\u672C\u5F53\u306B\u3042\u308A\u304C\u3068\u3046\U0001F60A",
    "\u6771\u4EAC\u306B\u7740\u3044\u305F\u3089\u9023\u7D61\u3059\u308B\u306D",
    "\u304A\u8A95\u751F\u65E5\u304A\u3081\u3067\u3068\u3046\U0001F382",
    "\u307E\u305F\u4ECA\u5EA6\u30E9\u30FC\u30E1\u30F3\u98DF\u3079\u306B\u884C\u3053\u3046\U0001F35C",
};

const std::vector<std::string> kRussian = {
    "\u041F\u0440\u0438\u0432\u0435\u0442! \u041A\u0430\u043A \u0434\u0435\u043B\u0430?",
    "\u0421\u043F\u0430\u0441\u0438\u0431\u043E \u0431\u043E\u043B\u044C\u0448\u043E\u0435, \u0442\u044B "
    "\u043B\u0443\u0447\u0448\u0438\u0439",
    "\u0423\u0432\u0438\u0434\u0438\u043C\u0441\u044F \u0432 \u0441\u0443\u0431\u0431\u043E\u0442\u0443",
    "\u0421 \u0434\u043D\u0451\u043C \u0440\u043E\u0436\u0434\u0435\u043D\u0438\u044F! \U0001F389",
};

const std::vector<std::string> kArabic = {
    "\u0645\u0631\u062D\u0628\u0627! \u0643\u064A\u0641 \u062D\u0627\u0644\u0643\u061F",
    "\u0634\u0643\u0631\u0627 \u062C\u0632\u064A\u0644\u0627 \u2764\uFE0F",
    "\u0623\u0631\u0627\u0643 \u063A\u062F\u0627 \u0625\u0646 \u0634\u0627\u0621 \u0627\u0644\u0644\u0647",
};

const std::string kGreek = "\u039A\u03B1\u03BB\u03B7\u03BC\u03AD\u03C1\u03B1 \u03C3\u03B5 \u03CC\u03BB\u03BF\u03C5\u03C2!";

// One conversation that the main loop of realistic_messages can pick, with what it needs to write
// a message there.
struct Thread {
  std::int64_t chat;
  std::vector<std::int64_t> members;  // handles that write in it
  // Not owned; points to one of the text lists above.
  const std::vector<std::string>* pool;
  // Share of the picks relative to the sum over all threads. A weight of 0 would keep the thread
  // from being picked.
  std::size_t weight;
  // ROWIDs of the plain texts written by the loop, oldest first. Pictures and tapbacks are left
  // out, so they never become the target of a tapback.
  std::vector<std::int64_t> messages;
};

}  // namespace

RealisticMessages realistic_messages(MessagesSchema schema) {
  RealisticMessages r;
  // Replaces the default database with one of the wanted schema. This has to come before the first
  // add call, since the assignment discards whatever the old object held.
  r.db = MessagesDb(schema);
  MessagesDb& db = r.db;
  // One generator drives the whole fixture, so an extra draw anywhere shifts everything drawn
  // after it.
  Rng rng(0x5EED2024);

  // Adds a handle and records it in r.handles. ROWIDs follow the order of the calls, so the
  // handles below get 1 to 12, and a new one belongs at the end if the others are to keep their
  // numbers.
  auto handle = [&](std::string id, std::string service = "iMessage", std::string country = "us") {
    HandleOptions o;
    o.service = std::move(service);
    o.country = std::move(country);
    std::int64_t h = db.add_handle(std::move(id), std::move(o));
    r.handles.push_back(h);
    return h;
  };
  const std::int64_t maya = handle("+15551230001");
  const std::int64_t jonas = handle("+15551230002");
  const std::int64_t anna = handle("anna.keller@example.com");
  const std::int64_t oliver = handle("+447700900123", "iMessage", "gb");
  const std::int64_t yuki = handle("+81312345678", "iMessage", "jp");
  const std::int64_t dmitri = handle("+79161234567", "iMessage", "ru");
  const std::int64_t layla = handle("+971501234567", "iMessage", "ae");
  // The same number as the first handle under another service, which gives one person two handles
  // and, further down, two direct chats.
  const std::int64_t maya_sms = handle("+15551230001", "SMS");
  const std::int64_t business = handle("urn:biz:8d1f5c2a-1b7e-4f6a-9c3d-2e4b5a6c7d8e");
  const std::int64_t spammer = handle("+15550009999", "SMS");
  const std::int64_t stranger = handle("+15557770000", "SMS");
  const std::int64_t quiet = handle("friend@example.org");

  // Adds a direct chat and records it in r.direct_chats. The filtered, stranger and empty chats
  // below go straight to the database instead, which keeps them out of that list.
  auto direct = [&](std::int64_t h, std::string service = "iMessage") {
    ChatOptions o;
    o.service = std::move(service);
    std::int64_t c = db.add_direct_chat(h, std::move(o));
    r.direct_chats.push_back(c);
    return c;
  };
  // The order of these calls matters: add_long_history writes into the first six entries of
  // direct_chats, and the business chat has to stay last.
  const std::int64_t c_maya = direct(maya);
  const std::int64_t c_jonas = direct(jonas);
  const std::int64_t c_anna = direct(anna);
  const std::int64_t c_oliver = direct(oliver);
  const std::int64_t c_yuki = direct(yuki);
  const std::int64_t c_dmitri = direct(dmitri);
  const std::int64_t c_layla = direct(layla);
  const std::int64_t c_maya_sms = direct(maya_sms, "SMS");
  const std::int64_t c_business = direct(business);

  ChatOptions crew;
  crew.properties = group_photo_properties("A7C4E1B2-3D5F-4A6B-8C9D-0E1F2A3B4C5D");
  const std::int64_t c_crew = db.add_group_chat({maya, jonas, anna}, "Weekend Crew \U0001F3D5\uFE0F", std::move(crew));
  const std::int64_t c_abroad = db.add_group_chat({oliver, yuki, dmitri}, std::nullopt);
  r.group_chats = {c_crew, c_abroad};

  ChatOptions spam;
  spam.is_filtered = 2;
  spam.service = "SMS";
  r.filtered_chat = db.add_direct_chat(spammer, std::move(spam));
  // A second filtered state, 1 instead of 2. This chat is not reported in the result.
  ChatOptions unknown;
  unknown.is_filtered = 1;
  unknown.service = "SMS";
  const std::int64_t c_stranger = db.add_direct_chat(stranger, std::move(unknown));
  // No message may be added to this chat anywhere below.
  r.empty_chat = db.add_direct_chat(quiet);

  // The group gets its name before anything else is said in it.
  std::int64_t clock = unix_ms(2019, 3, 2, 18, 30);
  {
    MessageOptions o;
    o.chats = {c_crew};
    o.is_from_me = true;
    o.item_type = 2;
    o.group_title = "Weekend Crew \U0001F3D5\uFE0F";
    o.at_ms = clock;
    o.destination_caller_id = "me@example.com";
    db.add_message(std::move(o));
  }

  // Pools and weights of the chats the loop writes to. The first entry must stay the one for
  // c_maya, because message_in_two_chats is taken from threads[0]. The business chat is missing
  // here since its messages are written by hand later.
  std::vector<Thread> threads = {
      {c_maya, {maya}, &kEnglish, 14, {}},     {c_jonas, {jonas}, &kEnglish, 6, {}},
      {c_anna, {anna}, &kEnglish, 6, {}},      {c_oliver, {oliver}, &kEnglish, 5, {}},
      {c_yuki, {yuki}, &kJapanese, 5, {}},     {c_dmitri, {dmitri}, &kRussian, 4, {}},
      {c_layla, {layla}, &kArabic, 3, {}},     {c_maya_sms, {maya_sms}, &kEnglish, 2, {}},
      {c_crew, {maya, jonas, anna}, &kEnglish, 7, {}},
      {c_abroad, {oliver, yuki, dmitri}, &kEnglish, 4, {}},
  };
  std::size_t total_weight = 0;
  for (const Thread& t : threads) total_weight += t.weight;

  // Texts dated from this moment on are written with Body::Only, earlier ones with the default
  // body.
  const std::int64_t newer_macos = unix_ms(2024, 1, 1, 0, 0);
  int reactions = 0;
  std::set<std::string> received_destinations;
  // A round moves the clock by about 6.5 days on average, so 300 rounds span a little over five
  // years from March 2019 and can be expected to pass newer_macos.
  for (int i = 0; i < 300; i++) {
    std::size_t pick = rng.below(total_weight);
    Thread* t = &threads[0];
    // Weighted choice: walk the threads, subtracting each weight until the rest falls inside one.
    // The weights add up to 56; a pick of 21 leaves 7 after c_maya (14) and 1 after c_jonas (6),
    // which is below 6 and selects c_anna.
    for (Thread& candidate : threads) {
      if (pick < candidate.weight) {
        t = &candidate;
        break;
      }
      pick -= candidate.weight;
    }
    // Advances by 3 to 18722 whole minutes (about 13 days) plus up to a minute in milliseconds.
    // The minimum of three minutes keeps dates rising in the same order as ROWIDs.
    clock += static_cast<std::int64_t>(rng.below(13 * 24 * 60) + 3) * 60 * 1000 + static_cast<std::int64_t>(rng.below(60000));
    bool from_me = rng.below(100) < 45;
    // Drawn even when the user is the author, because the picture and the tapback below may still
    // need another member to come from.
    std::int64_t sender = t->members[rng.below(t->members.size())];
    // In c_abroad about one text in four comes from the Japanese list. The extra draw happens for
    // that chat only, as the first condition cuts the test short for the others.
    const std::vector<std::string>& pool = (t->chat == c_abroad && rng.below(4) == 0) ? kJapanese : *t->pool;
    std::string text = (t->chat == c_abroad && i % 17 == 0) ? kGreek : pool[rng.below(pool.size())];

    MessageOptions o;
    o.chats = {t->chat};
    o.is_from_me = from_me;
    // The user's own message names the other party in a direct chat and 0 in a group; a received
    // one names its sender.
    o.handle = from_me ? (t->members.size() == 1 ? t->members[0] : 0) : sender;
    o.text = text;
    o.at_ms = clock;
    o.service = t->chat == c_maya_sms ? "SMS" : "iMessage";
    // Newer releases keep the text only in the archived attributed string.
    if (clock >= newer_macos) o.body = Body::Only;
    if (from_me) {
      o.destination_caller_id = "me@example.com";
    } else {
      o.destination_caller_id = t->chat == c_anna ? "me@example.com" : "+15550000000";
      // Has to run before o is moved into add_message below. The set keeps each address once.
      received_destinations.insert(*o.destination_caller_id);
    }
    if (!from_me) o.date_read_ms = clock + 90 * 1000;
    std::int64_t m = db.add_message(std::move(o));
    t->messages.push_back(m);

    // Pictures now and then.
    if (i % 23 == 5) {
      // The picture goes in the opposite direction to the text just written, 30 seconds after it.
      // Thirteen rounds get one (i = 5, 28, ... 281).
      MessageOptions p;
      p.chats = {t->chat};
      p.is_from_me = !from_me;
      p.handle = from_me ? sender : (t->members.size() == 1 ? t->members[0] : 0);
      // The text holds one U+FFFC per attachment: one for odd i, two for even i. The second
      // attachment below is added under the same condition, so the two must change together.
      p.text = i % 2 ? std::string("\uFFFC") : std::string("Look at these \U0001F4F8\uFFFC\uFFFC");
      p.at_ms = clock + 30 * 1000;
      p.destination_caller_id = p.is_from_me ? "me@example.com" : "+15550000000";
      if (!p.is_from_me) received_destinations.insert("+15550000000");
      std::int64_t pm = db.add_message(std::move(p));
      db.add_attachment(pm);
      if (i % 2 == 0) {
        AttachmentOptions second;
        second.filename = "~/Library/Messages/Attachments/0a/10/IMG_0042.jpeg";
        second.mime_type = "image/jpeg";
        second.uti = "public.jpeg";
        second.transfer_name = "IMG_0042.jpeg";
        second.total_bytes = 734003;
        db.add_attachment(pm, second);
      }
      // Catches up with the picture's time, so that a tapback in the same round is dated after it.
      clock += 30 * 1000;
    }

    // Tapbacks on an earlier message of the same chat.
    if (i % 9 == 4 && t->messages.size() > 1) {
      // Kinds are taken in turn rather than drawn, so eight tapbacks cover the whole list. The
      // last entry is a removal, 2003 + 1000 = 3003.
      static constexpr std::array<int, 8> kinds = {reaction::kLaugh, reaction::kLove, reaction::kLike,
                                                   reaction::kEmphasize, reaction::kEmoji, reaction::kQuestion,
                                                   reaction::kDislike, reaction::kLaugh + reaction::kRemoved};
      int kind = kinds[static_cast<std::size_t>(reactions++) % kinds.size()];
      // The range leaves out the last entry, which is the text of this round, so the target is an
      // older one. With a single message the range would be empty, hence the size check above.
      std::int64_t target = t->messages[rng.below(t->messages.size() - 1)];
      clock += 45 * 1000;
      // The counter has already been raised, so the third, sixth, ninth tapback and so on are the
      // user's own. As 3 and 8 share no factor, the user's tapbacks also move through all the
      // kinds.
      bool mine = reactions % 3 == 0;
      db.add_reaction(t->chat, mine ? (t->members.size() == 1 ? t->members[0] : 0) : sender, mine, target, kind,
                      kind == reaction::kEmoji ? std::optional<std::string>("\U0001F525") : std::nullopt, clock);
      if (!mine) received_destinations.insert("+15550000000");
    }
  }

  // Group membership changes and a member leaving.
  clock += 3600 * 1000;
  {
    MessageOptions added;
    added.chats = {c_abroad};
    added.is_from_me = true;
    added.item_type = 1;
    added.group_action_type = 0;
    // The person concerned goes in other_handle, while is_from_me says who made the change. The
    // row for leaving below instead names the member in handle.
    added.other_handle = dmitri;
    added.at_ms = clock;
    db.add_message(std::move(added));
    MessageOptions removed;
    removed.chats = {c_abroad};
    removed.is_from_me = true;
    removed.item_type = 1;
    removed.group_action_type = 1;
    removed.other_handle = dmitri;
    removed.at_ms = clock + 60 * 1000;
    db.add_message(std::move(removed));
    MessageOptions left;
    left.chats = {c_crew};
    left.handle = jonas;
    left.item_type = 3;
    left.group_action_type = 1;
    left.at_ms = clock + 120 * 1000;
    db.add_message(std::move(left));
  }
  clock += 10 * 60 * 1000;

  // A rich link: the text and the archived string differ.
  {
    MessageOptions link;
    link.chats = {c_jonas};
    link.handle = jonas;
    link.text = "see this";
    link.body = Body::Separate;
    // Longer than text, so a test can tell which of the two columns a reader took.
    link.body_text = "see this https://www.example.com/watch?v=dQw4w9WgXcQ";
    link.at_ms = clock;
    link.destination_caller_id = "+15550000000";
    db.add_message(std::move(link));
  }
  // A text held only in the attributed body, with no text column at all.
  {
    MessageOptions only;
    only.chats = {c_maya};
    only.handle = maya;
    only.text = "This one lives only in the archive \U0001F4E6";
    only.body = Body::Only;
    only.at_ms = clock + 60 * 1000;
    only.destination_caller_id = "+15550000000";
    // Kept by ROWID for tests. With a schema that has no attributedBody column, the text is in
    // message.text instead.
    r.body_only_message = db.add_message(std::move(only));
  }
  // Business messages, a system notice, filtered chats.
  clock += 3 * 3600 * 1000;
  // From here to the end, rows are dated at fixed offsets from the same clock value, 0 to 20
  // minutes. The offsets rise in the order of the calls, so dates still follow ROWIDs.
  db.add_received(c_business, business, "Your order #4821 has shipped \U0001F4E6", clock);
  db.add_sent(c_business, "Thanks!", clock + 60 * 1000);
  {
    MessageOptions notice;
    notice.chats = {c_maya_sms};
    notice.handle = maya_sms;
    notice.is_system_message = 1;
    notice.text = "Text Message \u00B7 SMS";
    notice.at_ms = clock + 2 * 60 * 1000;
    db.add_message(std::move(notice));
  }
  for (int k = 0; k < 3; k++) {
    db.add_received(r.filtered_chat, spammer,
                    "Congratulations! You've won a $500 gift card. Claim now at http://bit.ly/claim-" + std::to_string(k),
                    clock + (3 + k) * 60 * 1000);
  }
  db.add_received(c_stranger, stranger, "Hi, is this Sam?", clock + 10 * 60 * 1000);
  db.add_sent(c_stranger, "Wrong number, sorry", clock + 11 * 60 * 1000);

  // One message that Messages filed in two chats, one whose chat was deleted.
  r.message_in_two_chats = threads[0].messages.at(3);
  // Adds a second join to an existing message, so the chats together list one more message than
  // the table gains. Both chats are with the same person, over iMessage and SMS.
  db.link_message(c_maya_sms, r.message_in_two_chats);
  {
    // The list of chats stays empty, so no join row is asked for; the sender is still set.
    MessageOptions orphan;
    orphan.handle = jonas;
    orphan.text = "Are we still on for Friday?";
    orphan.at_ms = clock + 20 * 60 * 1000;
    orphan.destination_caller_id = "+15550000000";
    r.message_in_no_chat = db.add_message(std::move(orphan));
  }
  // The hand-written rows above use this number without recording it, so it is added here whatever
  // the loop drew.
  received_destinations.insert("+15550000000");
  // The set hands over its entries sorted and without duplicates, so the phone number, starting
  // with '+', comes before any e-mail address.
  r.self_handles.assign(received_destinations.begin(), received_destinations.end());
  return r;
}

// Writes whole texts until the requested amount is reached, so the total is rounded up: 100000
// bytes give two texts of 60000, and 0 gives none. The new messages get higher ROWIDs than those
// already present but older dates, so the two orders no longer agree afterwards.
void add_long_history(RealisticMessages& r, std::uint64_t text_bytes) {
  constexpr std::size_t kTextLength = 60000;
  constexpr std::size_t kChats = 6;
  // Checked before anything is added, so a failed call leaves the database unchanged.
  if (r.direct_chats.size() < kChats) throw std::runtime_error("add_long_history: too few direct chats");
  // The printable ASCII characters a JSON string carries unescaped.
  std::string alphabet;
  // 95 printable characters less the two excluded ones leave an alphabet of 93.
  for (char c = ' '; c <= '~'; ++c) {
    if (c != '"' && c != '\\') alphabet.push_back(c);
  }
  // A generator of its own, so the texts do not depend on what realistic_messages drew.
  Rng rng(0x10F6B15707ull);
  // At one text every three hours, the dates reach March 2019, where realistic_messages starts,
  // after roughly 9200 texts or 550 MB. Larger histories would overlap it.
  std::int64_t at = unix_ms(2016, 1, 4, 8, 0, 0);
  for (std::uint64_t written = 0, k = 0; written < text_bytes; written += kTextLength, ++k) {
    // Eight characters from each draw: a byte scaled onto the alphabet.
    std::string text(kTextLength, ' ');
    for (std::size_t i = 0; i < kTextLength; i += 8) {
      std::uint64_t bits = rng.next();
      // The bound matters only if kTextLength stops being a multiple of 8; it then keeps the last
      // draw from writing past the end of the text.
      for (std::size_t j = i; j < std::min(i + 8, kTextLength); ++j, bits >>= 8) {
        // Multiplying and shifting maps a byte to an index below 93 without a division: 0 gives 0,
        // and 255 gives 255 * 93 / 256, rounded down to 92.
        text[j] = alphabet[((bits & 0xFF) * alphabet.size()) >> 8];
      }
    }
    // Chat and direction both follow from k. As the number of chats is even, entries 0, 2 and 4
    // get only received texts and entries 1, 3 and 5 only sent ones.
    const std::int64_t chat = r.direct_chats[k % kChats];
    MessageOptions o;
    o.chats = {chat};
    // The sole participant of a direct chat, who is the sender of a received text and the other
    // party of a sent one.
    o.handle = r.db.chat_participants(chat).at(0);
    o.is_from_me = k % 2 == 1;
    o.text = std::move(text);
    o.body = Body::None;
    o.at_ms = at;
    o.destination_caller_id = o.is_from_me ? "me@example.com" : "+15550000000";
    r.db.add_message(std::move(o));
    at += 3 * 3600 * 1000;
  }
}

MalformedMessages add_malformed_messages(MessagesDb& db, std::int64_t chat, std::int64_t handle) {
  MalformedMessages m;
  // Writes a row that is sound except for the columns in raw, so each row has a single cause of
  // failure. Returns its ROWID.
  auto add = [&](std::vector<RawColumn> raw) {
    MessageOptions o;
    o.chats = {chat};
    o.handle = handle;
    o.text = "a row the reader cannot use";
    o.body = Body::None;
    o.raw = std::move(raw);
    return db.add_message(std::move(o));
  };
  // 0xC3 opens a two-byte sequence but a space follows it, and 0xFF and 0xFE never occur in UTF-8.
  m.conversion_failures.push_back(add({{"text", std::string("caf\xC3 \xFF\xFE broken")}}));
  // Larger than 4294967295, so it fits neither a signed nor an unsigned 32-bit integer.
  m.out_of_range.push_back(add({{"handle_id", std::int64_t{5000000000}}}));
  // SQLite keeps text that does not read as a number as TEXT, even in an INTEGER column. A string
  // of digits would be converted and would not serve here.
  m.wrong_type.push_back(add({{"date", std::string("2024-01-01 10:00:00")}}));
  m.wrong_type.push_back(add({{"guid", nullptr}}));
  // The fraction is needed: an INTEGER column turns 1.0 into the integer 1, while 1.5 stays REAL.
  m.wrong_type.push_back(add({{"is_from_me", 1.5}}));
  // The bytes are valid UTF-8, so only the storage class is wrong, which is why the row counts as
  // a wrong type and not as a conversion failure.
  m.wrong_type.push_back(add({{"text", SqlBlob{{0x68, 0x69}}}}));
  return m;
}

}  // namespace pandrel::fixtures
