/*
 * Generates a synthetic home directory for benchmarks, holding a Messages database, attachment and
 * group photo files and an address book, and caches it on disk per message count. Control enters
 * at cached_bundle_home, which reuses a cached home when its meta file matches and otherwise has
 * write_bundle_home build one. That function draws people first, then handles and chats, then bulk
 * message rows that refer to those chats, and finally pictures and contact cards. One seeded
 * random engine runs through the whole build, so adding, removing or reordering a draw changes the
 * data generated after it. The people and chats vectors are the shared state: positions in people
 * decide a person's properties, and each chat remembers its recent message rows.
 */
#include "bundle_data.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_sqlite.h"
#include "history_data.h"
#include "testing/attachments.h"
#include "testing/contacts_db.h"
#include "testing/images.h"
#include "testing/messages_db.h"

namespace pandrel::bench {
namespace {

namespace fs = std::filesystem;
using fixtures::MessagesDb;

// Bump when the generated data changes, so cached homes are rewritten.
constexpr int kGeneratorVersion = 3;
// Written as the last step of a build, so its presence inside a home also marks that home as
// finished.
constexpr const char* kMetaFileName = "bundle-bench-meta.txt";

// The first 1700 people own one direct chat each, the next 150 appear in groups only, and the last
// 500 have a card but no handle row. Code below tells these ranges apart by comparing a person's
// index with sums of these constants, so people must be generated in that order.
constexpr int kDirectChats = 1700;
constexpr int kGroupChats = 300;
constexpr int kGroupOnlyHandles = 150;  // people met only in groups
constexpr int kExtraCards = 500;        // people in the address book who never wrote
// Names the account source's store and also the place where external pictures are written, so both
// uses must share this value.
constexpr const char* kSourceId = "5D1C7E3A-9B24-4F68-A0C1-7E2B9D4F6A83";
constexpr const char* kSelfPhone = "+15550000000";
constexpr const char* kSelfEmail = "me@example.com";

using sqlite::check;
using sqlite::Db;
using sqlite::exec;
using sqlite::open_db;
using sqlite::prepare;
using sqlite::Statement;

void bind_text(sqlite3_stmt* s, int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, which lets callers pass
  // temporaries such as a freshly concatenated string.
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// A deterministic upper-case UUID whose last group is `serial` (so distinct serials never collide).
std::string uuid(std::uint64_t salt, std::uint64_t serial) {
  // The salt separates families of identifiers: 1 is used for messages, 2 for cards, 3 for
  // external pictures, 4 for group photos and 5 for attachments. Equal serials in two families
  // therefore share their last group but differ in the mixed leading digits. Within a family,
  // uniqueness rests on the low 48 bits of the serial.
  std::uint64_t x = salt * 0x9E3779B97F4A7C15ULL + serial;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  char text[40];
  // The literal 4 and the 0x8000 bit set the UUID version and variant digits. The result is 36
  // characters plus the terminator, which fits the 40-byte buffer.
  std::snprintf(text, sizeof text, "%08X-%04X-4%03X-%04X-%012llX", static_cast<unsigned>(x >> 32),
                static_cast<unsigned>((x >> 16) & 0xFFFF), static_cast<unsigned>(x & 0xFFF),
                static_cast<unsigned>(0x8000 | ((x >> 12) & 0x3FFF)),
                static_cast<unsigned long long>(serial & 0xFFFFFFFFFFFFULL));
  return text;
}

// Being a pure function of the row id, this lets a tapback name its target's guid without looking
// the row up. The guid written for a message and the one written for a tapback's target must both
// come from here.
std::string message_guid(std::int64_t rowid) { return uuid(1, static_cast<std::uint64_t>(rowid)); }

const std::array<const char*, 48> kFirstNames = {
    "Ava",    "Ben",   "Chloe", "Daniel", "Emma",  "Felix", "Grace", "Hugo",  "Isla",   "Jack",  "Kira",  "Liam",
    "Mia",    "Noah",  "Olivia", "Paul",  "Quinn", "Ruby",  "Sam",   "Tara",  "Uma",    "Victor", "Wren", "Xavier",
    "Yara",   "Zoe",   "Amir",  "Bianca", "Carlos", "Dana", "Elif",  "Farah", "Giulia", "Hiro",  "Ines",  "Jonas",
    "Katya",  "Luca",  "Mateo", "Nadia",  "Omar",  "Priya", "Rosa",  "Sofia", "Tomás",  "Ulla",  "Vera",  "Wei"};
const std::array<const char*, 40> kLastNames = {
    "Smith",  "Johnson", "Garcia", "Müller",  "Rossi",   "Kowalski", "Nguyen",  "Okafor", "Silva",  "Novak",
    "Haddad", "Kim",     "Moreau", "Larsen",  "Ivanova", "Tanaka",   "Schmidt", "Brown",  "Lopez",  "Wilson",
    "Clarke", "Dubois",  "Fischer", "Hansen", "Jensen",  "Khan",     "Martin",  "Nakamura", "Olsen", "Patel",
    "Quinn",  "Reyes",   "Santos", "Thomas",  "Usman",   "Vargas",   "Weber",   "Yilmaz", "Zhang",  "Andersson"};
const std::array<const char*, 12> kCompanies = {"Corner Bakery", "City Dental",   "Northside Garage", "Blue Yoga",
                                                "Hillview Vet",  "Acme Plumbing", "Riverside Clinic", "Bike Works",
                                                "Lakeside Realty", "Main St Pharmacy", "Green Grocer", "Harbor Tax"};
const std::array<const char*, 16> kGroupNames = {
    "Family",        "Book club",      "Ski trip",       "Team lunch",  "Soccer parents", "Roommates",
    "Wedding crew",  "Climbing",      "Game night",     "Neighbours",  "Road trip 🚗",   "Birthday plans 🎂",
    "Project Atlas", "Choir",          "Beach house 🏖️", "Study group"};
const std::array<const char*, 12> kForeignTexts = {
    "Привет! Как дела?",       "今日はありがとう！",        "¿Nos vemos mañana a las ocho?",
    "Bis später 👋",            "شكرا جزيلا",               "Ça marche, à tout à l'heure",
    "好的，明天见",              "Γεια σου, τι κάνεις;",     "Até já! 😘",
    "Tak for i går",            "Dzięki, do zobaczenia",   "ขอบคุณมากครับ"};
const std::array<const char*, 16> kEmoji = {"😂", "❤️", "👍", "🙏", "😍", "🎉", "😭", "🔥",
                                            "😅", "🤣", "👀", "💯", "🥲", "✨", "😎", "🙌"};

// Common English words first (they are picked more often), then made-up but pronounceable ones.
std::vector<std::string> vocabulary() {
  // These 59 words have to stay at the front, because pick_word squares its random fraction and so
  // leans towards low positions.
  std::vector<std::string> words = {
      "the",  "and",   "you",   "that",  "was",   "for",   "are",   "with", "this",  "have", "I",     "it",
      "not",  "on",    "be",    "at",    "we",    "can",   "so",    "but",  "just",  "what", "if",    "up",
      "out",  "about", "get",   "like",  "time",  "know",  "see",   "now",  "think", "good", "ok",    "yes",
      "no",   "lol",   "haha",  "tonight", "tomorrow", "later", "home", "work", "dinner", "coffee", "call",
      "sorry", "thanks", "love", "miss", "soon",  "here",  "there", "back", "great", "sure", "maybe", "really"};
  static const std::array<const char*, 20> kOnsets = {"b", "c", "d", "f", "g", "h", "j", "k", "l", "m",
                                                      "n", "p", "r", "s", "t", "v", "w", "br", "st", "tr"};
  static const std::array<const char*, 6> kVowels = {"a", "e", "i", "o", "u", "ea"};
  static const std::array<const char*, 5> kCodas = {"n", "t", "ll", "ng", "sh"};
  // Adds 20 x 6 x 5 = 600 syllables, for 659 words in total.
  for (const char* onset : kOnsets)
    for (const char* vowel : kVowels)
      for (const char* coda : kCodas) words.push_back(std::string(onset) + vowel + coda);
  return words;
}

// One person the history knows by a handle.
struct Person {
  // The card's phones and e-mail addresses below are often spelled differently from this string,
  // so matching a card to a handle takes normalisation.
  std::string handle;                        // as the Messages database stores it
  std::vector<std::string> card_phones;      // as typed into the address book
  std::vector<std::string> card_emails;
  // Whether the person gets an address book card at all; the loop that writes cards skips the
  // others.
  bool named = false;
  bool in_source = false;  // the card lives in the account source store
  bool junk = false;
  // Stays 0 for people who are only in the address book, since no handle is added for them.
  std::int64_t handle_row = 0;
};

// Derives a person's handle and card spelling from the index: of every 24 people, three get an
// e-mail address, one a +44 number, one a +49 number and the rest +1 numbers. The random engine is
// used only to choose the card format of +1 numbers, so the handles themselves do not depend on
// the seed.
Person make_person(int index, std::mt19937_64& random) {
  Person p;
  const int kind = index % 24;
  // The product stays below the modulus for all indexes in use (2349 x 379 = 890271), so lines are
  // distinct and keep seven digits. Index 1 gives 1000379.
  const unsigned line = 1000000u + static_cast<unsigned>(index) * 379u % 8999999u;
  char text[64];
  if (kind == 0 || kind == 7 || kind == 15) {
    std::string first = kFirstNames[static_cast<std::size_t>(index) % kFirstNames.size()];
    // The cast to unsigned char is required because std::tolower is undefined for negative values
    // other than EOF, and char may be signed.
    for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    p.handle = first + "." + std::to_string(index) + "@example.com";
    // Address books keep e-mail addresses as typed; the engine lower-cases them.
    p.card_emails = {index % 2 ? p.handle : std::string(1, static_cast<char>(std::toupper(p.handle[0]))) +
                                                p.handle.substr(1)};
  } else if (kind == 3) {
    // Grows by one for each block of 24 people, from 100 at index 3 to at most 197, so it fits the
    // three-digit field and does not repeat.
    unsigned uk = 100u + static_cast<unsigned>(index) / 24u;
    std::snprintf(text, sizeof text, "+447700900%03u", uk);
    p.handle = text;
    std::snprintf(text, sizeof text, "+44 7700 900%03u", uk);
    p.card_phones = {text};
  } else if (kind == 11) {
    // Stays at eight digits and distinct: index 11 gives 10000000 + 87109 = 10087109.
    unsigned de = 10000000u + static_cast<unsigned>(index) * 7919u % 89999999u;
    std::snprintf(text, sizeof text, "+49151%08u", de);
    p.handle = text;
    std::snprintf(text, sizeof text, "+49 151 %08u", de);
    p.card_phones = {text};
  } else {
    std::snprintf(text, sizeof text, "+1555%07u", line);
    p.handle = text;
    switch (random() % 3) {
      case 0: std::snprintf(text, sizeof text, "+1 (555) %03u-%04u", line / 10000, line % 10000); break;
      case 1: std::snprintf(text, sizeof text, "+1 555 %03u %04u", line / 10000, line % 10000); break;
      default: std::snprintf(text, sizeof text, "+1555%07u", line); break;
    }
    p.card_phones = {text};
    // Some cards also hold an e-mail address the history never uses.
    if (index % 5 == 0) p.card_emails = {"p" + std::to_string(index) + "@mail.example.org"};
  }
  return p;
}

// The card of `p`; `index` picks the name, and every sixth card (by `card_number`) gets a picture: JPEG
// or PNG thumbnails and full-size pictures in the row, and in the account source a file beside it.
fixtures::ContactCard make_card(const Person& p, int index, int card_number, bool company, const fs::path& addressbook,
                                std::int64_t& avatars) {
  fixtures::ContactCard card;
  if (company) {
    card.organization = kCompanies[static_cast<std::size_t>(index) % kCompanies.size()];
    card.display_flags = 1;
  } else {
    // The multipliers 7 and 11 share no factor with the table sizes 48 and 40, so stepping the
    // index visits each entry before repeating. The differing cycles also vary the pairs of first
    // and last name.
    card.first_name = kFirstNames[static_cast<std::size_t>(index * 7 + 3) % kFirstNames.size()];
    // Every thirteenth index gets a first name only, so cards without a last name occur too.
    if (index % 13 != 0) card.last_name = kLastNames[static_cast<std::size_t>(index * 11 + 5) % kLastNames.size()];
  }
  // Built from the person's index, not from card_number, so the id does not shift when an earlier
  // person gains or loses a card.
  card.unique_id = uuid(2, static_cast<std::uint64_t>(index)) + ":ABPerson";
  card.phones = p.card_phones;
  card.emails = p.card_emails;
  if (card_number % 6 == 0) {
    const auto seed = static_cast<std::uint32_t>(index);
    // Cycles through five picture styles: card 0 takes case 0, card 6 case 1, card 12 case 2, card
    // 18 case 3, card 24 the default, and card 30 case 0 again. Small thumbnails thus make up two
    // fifths of the pictures.
    switch (card_number / 6 % 5) {
      case 0:
      case 1: {
        int side = 240 + (index % 5) * 60;  // 240 to 480 pixels, as Contacts keeps thumbnails
        card.thumbnail_blob = fixtures::inline_picture_blob(fixtures::make_jpeg(side, side, seed, 85));
        break;
      }
      case 2: card.image_blob = fixtures::inline_picture_blob(fixtures::make_jpeg(720, 960, seed, 90)); break;
      case 3:
        card.thumbnail_blob = fixtures::inline_picture_blob(fixtures::make_png(320, 320, fixtures::PngLayout::Rgba, seed));
        break;
      default:
        // The file goes under kSourceId, so an external reference is used only when the card
        // itself goes to that source's store. Thumbnail and full image then name the same file.
        // Cards of the top-level store get an inline PNG instead.
        if (p.in_source) {
          std::string name = uuid(3, static_cast<std::uint64_t>(index));
          fixtures::write_external_picture(addressbook, kSourceId, name, fixtures::make_jpeg(1024, 1024, seed, 90));
          card.thumbnail_blob = fixtures::external_picture_blob(name);
          card.image_blob = fixtures::external_picture_blob(name);
        } else {
          card.thumbnail_blob = fixtures::inline_picture_blob(fixtures::make_png(400, 300, fixtures::PngLayout::Rgb, seed));
        }
        break;
    }
    // Counts cards with a picture, not pictures, so the external case with its two references adds
    // one.
    ++avatars;
  }
  return card;
}

struct Chat {
  std::int64_t id = 0;
  // For a direct chat this holds exactly one entry, the other party. Groups hold 3 to 12 distinct
  // rows, and the user's own side is not listed.
  std::vector<std::int64_t> members;  // handle rows
  bool direct = true;
  bool junk = false;
  // Must point to a string that outlives the message inserts, because it is bound without a copy;
  // the constants assigned here do.
  const char* caller_id = kSelfPhone;
  // Holds at most 16 rows. Tapbacks and group events are left out, so a tapback refers to a text
  // or attachment message.
  std::vector<std::int64_t> recent;  // recent message rows, for tapbacks
};

// Writes one "key value" pair per line, with keys free of spaces, which is what read_meta's
// extraction loop needs. A new counter has to be added to both functions, or it comes back with
// its default value after a cache hit.
void write_meta(const fs::path& file, const BundleHomeCounts& c) {
  std::ofstream out(file);
  out << "version " << kGeneratorVersion << "\nmessages " << c.messages << "\nconversations " << c.conversations
      << "\ndirect_conversations " << c.direct_conversations << "\ngroup_conversations " << c.group_conversations
      << "\njunk_conversations " << c.junk_conversations << "\nhandles " << c.handles << "\ncontact_cards "
      << c.contact_cards << "\nnamed_handles " << c.named_handles << "\navatars " << c.avatars << "\ngroup_photos "
      << c.group_photos << "\nattachments " << c.attachments << "\ntapbacks " << c.tapbacks << "\nbody_only_texts "
      << c.body_only_texts << "\n";
  if (!out) throw std::runtime_error("bundle bench data: cannot write the meta file");
}

std::optional<BundleHomeCounts> read_meta(const fs::path& file, std::int64_t message_count) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  BundleHomeCounts c;
  // A file without a version line keeps -1 and is rejected below.
  std::int64_t version = -1;
  std::string key;
  std::int64_t value = 0;
  // Stops at the end of the file or at the first value that is not a number. Unknown keys are
  // skipped, and the order of the lines does not matter.
  while (in >> key >> value) {
    if (key == "version") version = value;
    else if (key == "messages") c.messages = value;
    else if (key == "conversations") c.conversations = value;
    else if (key == "direct_conversations") c.direct_conversations = value;
    else if (key == "group_conversations") c.group_conversations = value;
    else if (key == "junk_conversations") c.junk_conversations = value;
    else if (key == "handles") c.handles = value;
    else if (key == "contact_cards") c.contact_cards = value;
    else if (key == "named_handles") c.named_handles = value;
    else if (key == "avatars") c.avatars = value;
    else if (key == "group_photos") c.group_photos = value;
    else if (key == "attachments") c.attachments = value;
    else if (key == "tapbacks") c.tapbacks = value;
    else if (key == "body_only_texts") c.body_only_texts = value;
  }
  // Both a generator change and a different message count count as a miss. The messages value is
  // what the generator counted while inserting, not a copy of the requested number.
  if (version != kGeneratorVersion || c.messages != message_count) return std::nullopt;
  return c;
}

}  // namespace

BundleHomeCounts write_bundle_home(const fs::path& home, std::int64_t message_count) {
  BundleHomeCounts counts;
  // Starts from nothing, so leftovers of an interrupted build cannot mix with the new files.
  // Whatever the caller keeps in this directory is deleted.
  fs::remove_all(home);
  const fs::path chat_db = home / "Library" / "Messages" / "chat.db";
  const fs::path addressbook = fixtures::addressbook_dir(home);
  const fs::path attachments = fixtures::attachments_dir(home);
  // The constant seed makes runs repeatable with the same standard library. The distributions and
  // std::shuffle used below may give other sequences in another implementation.
  std::mt19937_64 random(20250117);

  // People: the other party of each direct conversation, then people met only in groups, then people
  // who are only in the address book.
  std::vector<Person> people;
  for (int i = 0; i < kDirectChats + kGroupOnlyHandles + kExtraCards; ++i) {
    Person p = make_person(i, random);
    const bool in_history = i < kDirectChats + kGroupOnlyHandles;
    p.junk = i < kDirectChats && i % 85 == 84;  // 20 junk senders, never in the address book
    // Gives cards to nine in ten direct contacts, less the junk senders, to three in five
    // group-only people and to all extras. That makes 1520 + 90 = 1610 named handles and 1610 +
    // 500 = 2110 cards, before the user's own card is added.
    p.named = !p.junk && (in_history ? (i < kDirectChats ? i % 10 != 9 : i % 5 < 3) : true);
    p.in_source = i % 4 == 3;
    people.push_back(std::move(p));
  }

  // The Messages database's handles and conversations, through the fixture builder for the real layout.
  MessagesDb builder;
  std::vector<Chat> chats;
  for (int i = 0; i < kDirectChats + kGroupOnlyHandles; ++i) {
    // Must run before any chat is built, because direct chats and group member lists take their
    // handle rows from here.
    people[static_cast<std::size_t>(i)].handle_row = builder.add_handle(people[static_cast<std::size_t>(i)].handle);
    ++counts.handles;
  }
  for (int i = 0; i < kDirectChats; ++i) {
    const Person& p = people[static_cast<std::size_t>(i)];
    fixtures::ChatOptions options;
    if (p.junk) options.is_filtered = 2;
    Chat chat;
    chat.id = builder.add_direct_chat(p.handle_row, options);
    chat.members = {p.handle_row};
    chat.junk = p.junk;
    chat.caller_id = i % 7 == 0 ? kSelfEmail : kSelfPhone;
    chats.push_back(std::move(chat));
    ++counts.direct_conversations;
    if (p.junk) ++counts.junk_conversations;
  }
  // Carries a group photo's guid from chat creation to the end of the build, where the picture
  // file is written under the same guid.
  struct Photo {
    std::string guid;
    int group;
  };
  std::vector<Photo> photos;
  for (int g = 0; g < kGroupChats; ++g) {
    Chat chat;
    chat.direct = false;
    // Gives 3 to 12 members.
    const int size = 3 + static_cast<int>(random() % 10);
    while (static_cast<int>(chat.members.size()) < size) {
      // Mostly people the user also writes to directly, some far more often than others.
      std::size_t pick = random() % 5 == 0 ? kDirectChats + random() % kGroupOnlyHandles
                                           : static_cast<std::size_t>(std::pow(random() % 1000 / 1000.0, 2.0) * kDirectChats);
      std::int64_t row = people[pick].handle_row;
      // Rejected draws are simply repeated. The loop ends because the pool is far larger than the
      // twelve members needed at most.
      if (people[pick].junk || std::find(chat.members.begin(), chat.members.end(), row) != chat.members.end()) continue;
      chat.members.push_back(row);
    }
    std::optional<std::string> name;
    // Names 13 of every 20 groups and leaves the rest without a name. The number appended from
    // group 16 on keeps reused names distinct: group 20 takes entry 4 with the suffix 1.
    if (g % 20 < 13) name = std::string(kGroupNames[static_cast<std::size_t>(g) % kGroupNames.size()]) + (g >= 16 ? " " + std::to_string(g / 16) : "");
    fixtures::ChatOptions options;
    if (g % 3 == 0) {
      photos.push_back({uuid(4, static_cast<std::uint64_t>(g)), g});
      // Has to be set before add_group_chat receives the options, since the chat's properties are
      // what tie it to the photo.
      options.properties = fixtures::group_photo_properties(photos.back().guid);
    }
    chat.id = builder.add_group_chat(chat.members, name, options);
    chat.caller_id = g % 7 == 0 ? kSelfEmail : kSelfPhone;
    chats.push_back(std::move(chat));
    ++counts.group_conversations;
  }
  counts.conversations = static_cast<std::int64_t>(chats.size());
  counts.group_photos = static_cast<std::int64_t>(photos.size());
  // From here on the file exists with its schema, handles and chats, and the plain SQL below
  // relies on their row ids.
  builder.write(chat_db);

  // The bulk of the history with plain SQL in one transaction: far faster than the builder for a
  // million rows.
  Db db = open_db(chat_db);
  // Without a journal or syncs there is no rollback, and a crash can leave a corrupt database.
  // That is acceptable because an unfinished home has no meta file and so is not reused.
  exec(db.get(), "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN");
  // Some parameters feed two columns: ?7 is both the read and delivered date, and ?8 both
  // is_from_me and is_sent. Text, body, associated guid, emoji and group title are bound only by
  // the branches that use them and are otherwise NULL.
  Statement message = prepare(
      db.get(),
      "INSERT INTO message (ROWID, guid, text, attributedBody, handle_id, service, date, date_read, date_delivered, "
      "is_from_me, is_read, is_sent, is_delivered, is_finished, item_type, associated_message_guid, "
      "associated_message_type, associated_message_emoji, is_system_message, group_title, group_action_type, "
      "other_handle, destination_caller_id, cache_has_attachments) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 'iMessage', ?6, ?7, ?7, ?8, 1, ?8, 1, 1, ?9, ?10, ?11, ?12, 0, ?13, 0, ?14, ?15, ?16)");
  // The date is stored here as well as in the message row, and the two must be equal.
  Statement join = prepare(db.get(), "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?1, ?2, ?3)");
  Statement attachment = prepare(
      db.get(),
      "INSERT INTO attachment (ROWID, guid, original_guid, created_date, start_date, filename, uti, mime_type, "
      "transfer_state, is_outgoing, transfer_name, total_bytes) VALUES (?1, ?2, ?2, ?3, ?3, ?4, ?5, ?6, 5, ?7, ?8, ?9)");
  Statement attachment_join =
      prepare(db.get(), "INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?1, ?2)");

  const std::vector<std::string> words = vocabulary();
  // Traffic: the conversation of rank r is picked with weight 1/(r+1)^0.9, a tenth of that past rank
  // 800 (a long tail of conversations with a few dozen messages or fewer); ranks are shuffled so that
  // busy and quiet conversations mix directs and groups.
  std::vector<std::size_t> rank(chats.size());
  std::iota(rank.begin(), rank.end(), 0);
  std::shuffle(rank.begin(), rank.end(), random);
  std::vector<double> weights(chats.size());
  for (std::size_t i = 0; i < chats.size(); ++i) {
    // Rank 0 weighs 1 and rank 9 about 0.126. The extra tenth makes a step from about 0.0024 at
    // rank 799 to 0.00024 at rank 800.
    weights[i] = 1.0 / std::pow(static_cast<double>(rank[i] + 1), 0.9) * (rank[i] < 800 ? 1.0 : 0.1);
    // Replaces the ranked weight. It is about half that of the quietest normal chat (0.0001 at
    // rank 1999), so a junk chat is less likely to be picked than any other.
    if (chats[i].junk) weights[i] = 0.00005;  // a handful of spam texts
  }
  std::discrete_distribution<std::size_t> pick_chat(weights.begin(), weights.end());
  std::uniform_int_distribution<int> permille(0, 999);
  // Word picks favour the common words at the front of the vocabulary.
  auto pick_word = [&]() -> const std::string& {
    // With 659 words, results below 59 need u under about 0.3, so roughly 30% of picks are common
    // words. As u stays below 1, the index stays in range. The returned reference points into
    // words, which must not change while it is in use.
    double u = static_cast<double>(random() % 1000000) / 1000000.0;
    return words[static_cast<std::size_t>(u * u * static_cast<double>(words.size()))];
  };
  // Fills the caller's string in place, so its buffer can be reused across rows. About 2% of texts
  // are a fixed foreign phrase; the rest have 1 to 6 words (53%), 7 to 20 (30%), 21 to 60 (12%) or
  // 61 to 250 (3%).
  auto make_text = [&](std::string& text) {
    text.clear();
    int roll = permille(random);
    if (roll < 20) {
      text = kForeignTexts[random() % kForeignTexts.size()];
      return;
    }
    int length;
    if (roll < 550) length = 1 + static_cast<int>(random() % 6);
    else if (roll < 850) length = 7 + static_cast<int>(random() % 14);
    else if (roll < 970) length = 21 + static_cast<int>(random() % 40);
    else length = 61 + static_cast<int>(random() % 190);
    for (int w = 0; w < length; ++w) {
      if (w > 0) text += ' ';
      text += pick_word();
      // Punctuation goes between words of longer texts and not after the last word, so a suffix
      // added below does not follow a stray comma.
      if (w + 1 < length && length > 8 && random() % 12 == 0) text += random() % 2 ? "." : ",";
    }
    // A second, independent roll: 6% of texts end in an emoji, 2% in a link, 1% in a question mark
    // and the rest as they are.
    roll = permille(random);
    if (roll < 60) text += std::string(" ") + kEmoji[random() % kEmoji.size()];
    else if (roll < 80) text += " https://example.com/p/" + std::to_string(random() % 1000000);
    else if (roll < 90) text += "?";
  };
  auto step = [&](sqlite3_stmt* s, const char* what) {
    // Runs a bound statement and readies it for the next row. A reset alone keeps old bindings, so
    // without the clear a tapback's associated guid or a rename's title would leak into later
    // messages.
    check(db.get(), sqlite3_step(s), what);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  };

  // Indexed by the tapback type minus 2000, so the order matters. Type 2006 has no entry and takes
  // the emoji branch instead.
  static const std::array<const char*, 6> kReactionVerbs = {"Loved", "Liked", "Disliked", "Laughed at", "Emphasized",
                                                            "Questioned"};
  struct AttachmentKind {
    const char* extension;
    const char* uti;
    const char* mime;
    const char* prefix;
    std::int64_t bytes;
  };
  // Entries are drawn with equal chance, so the repeated heic row makes that format twice as
  // common as each of the others.
  static const std::array<AttachmentKind, 6> kAttachmentKinds = {{
      {"heic", "public.heic", "image/heic", "IMG_", 2400000},
      {"heic", "public.heic", "image/heic", "IMG_", 1900000},
      {"jpeg", "public.jpeg", "image/jpeg", "IMG_", 850000},
      {"mov", "com.apple.quicktime-movie", "video/quicktime", "IMG_", 24000000},
      {"pdf", "com.adobe.pdf", "application/pdf", "Document ", 310000},
      {"caf", "com.apple.coreaudio-format", "audio/x-caf", "Audio Message ", 95000},
  }};

  const std::int64_t start_ns = 536000000LL * 1000000000LL;  // late 2017, in nanoseconds since 2001
  const std::int64_t span_ns = 8LL * 365 * 24 * 3600 * 1000000000LL;
  // With 1000000 messages this is 400000, so rows from 400001 on are the newer ones.
  const std::int64_t modern_from = message_count * 2 / 5;  // newer rows carry an attributed body
  std::string text;
  std::int64_t attachment_row = 0;
  for (std::int64_t rowid = 1; rowid <= message_count; ++rowid) {
    Chat& chat = chats[pick_chat(random)];
    // The roll stands before the junk test, so a number is drawn for junk chats too. Junk chats
    // receive messages and send none.
    const bool from_me = permille(random) < 400 && !chat.junk;
    // Dividing before multiplying avoids overflow, as the span times a row id above 36 would no
    // longer fit in 64 bits. With 1000000 messages the rows are about 252 seconds apart, so the
    // jitter of under a second cannot reorder them.
    const std::int64_t date = start_ns + span_ns / message_count * rowid + static_cast<std::int64_t>(random() % 1000000000);
    const std::int64_t sender = chat.members[static_cast<std::size_t>(random() % chat.members.size())];
    // An outgoing message carries the other party's handle in a direct chat and 0 in a group,
    // where no single recipient exists.
    const std::int64_t handle = from_me ? (chat.direct ? chat.members[0] : 0) : sender;
    const std::string guid = message_guid(rowid);
    sqlite3_stmt* s = message.get();
    sqlite3_bind_int64(s, 1, rowid);
    bind_text(s, 2, guid);
    sqlite3_bind_int64(s, 5, handle);
    sqlite3_bind_int64(s, 6, date);
    sqlite3_bind_int64(s, 7, date + 60000000000LL);
    sqlite3_bind_int(s, 8, from_me ? 1 : 0);
    // The zeros bound here and below are defaults, which the branches that follow replace by
    // binding the same index again.
    sqlite3_bind_int(s, 9, 0);
    sqlite3_bind_int(s, 11, 0);
    sqlite3_bind_int64(s, 14, 0);
    sqlite3_bind_text(s, 15, chat.caller_id, -1, SQLITE_STATIC);
    sqlite3_bind_int(s, 16, 0);
    const int kind = permille(random);
    bool plain = true;
    // A failed condition falls through to the next branch. A roll of 30 in a chat with no recent
    // messages becomes a group event in a group but an attachment in a direct chat, and rolls 50
    // to 54 in a direct chat become attachments too.
    if (kind < 50 && !chat.recent.empty()) {
      // A tapback on a recent message of the same conversation; a few are removals.
      const std::int64_t target = chat.recent[random() % chat.recent.size()];
      int type = 2000 + static_cast<int>(random() % 7);
      const bool removal = random() % 30 == 0;
      std::string quote;
      for (int w = 0; w < 3; ++w) quote += (w ? " " : "") + pick_word();
      if (type == 2006) {
        const char* emoji = kEmoji[random() % kEmoji.size()];
        text = std::string("Reacted ") + emoji + " to “" + quote + "”";
        sqlite3_bind_text(s, 12, emoji, -1, SQLITE_STATIC);
      } else {
        text = std::string(removal ? "Removed a heart from" : kReactionVerbs[static_cast<std::size_t>(type - 2000)]) +
               " “" + quote + "”";
      }
      // Done after the text is built, because the verb lookup and the emoji test need the base
      // type. Type 2001, for example, becomes 3001.
      if (removal) type += 1000;
      bind_text(s, 3, text);
      // The "p:0/" prefix stands before the target's guid, so a reader has to strip it before
      // looking the message up.
      bind_text(s, 10, "p:0/" + message_guid(target));
      sqlite3_bind_int(s, 11, type);
      ++counts.tapbacks;
      plain = false;
    } else if (kind < 55 && !chat.direct) {
      // A group rename or a member joining.
      if (random() % 2) {
        sqlite3_bind_int(s, 9, 2);
        bind_text(s, 13, std::string(kGroupNames[random() % kGroupNames.size()]) + " 🎉");
      } else {
        sqlite3_bind_int(s, 9, 1);
        sqlite3_bind_int64(s, 14, chat.members[random() % chat.members.size()]);
      }
      // Keeps group events, which carry no text here, from becoming tapback targets.
      plain = false;
    } else if (kind < 85) {
      // An attachment, alone or with a caption.
      const AttachmentKind& k = kAttachmentKinds[random() % kAttachmentKinds.size()];
      // Incremented before use, so ids start at 1 and match the explicit ROWID bound below.
      ++attachment_row;
      const std::string attachment_guid = uuid(5, static_cast<std::uint64_t>(attachment_row));
      // Two levels of folders named by two hex digits each, as Messages spreads its attachments.
      const std::uint64_t spread = static_cast<std::uint64_t>(attachment_row) * 0x9E3779B97F4A7C15ULL;
      char level[8];
      std::snprintf(level, sizeof level, "%02x/%02x", static_cast<unsigned>(spread >> 56),
                    static_cast<unsigned>((spread >> 48) & 0xFF));
      // Numbers run from 1000 to 9999 and then repeat. Equal names do not collide on disk, because
      // each file sits in a folder named by its own guid.
      const std::string transfer = k.prefix + std::to_string(1000 + attachment_row % 9000) + "." + k.extension;
      const fs::path folder = attachments / level / attachment_guid;
      fs::create_directories(folder);
      // The file is a single byte, so a large history stays small on disk, while the database row
      // reports a realistic size.
      std::ofstream(folder / transfer).put('\0');
      // The UTF-8 form of U+FFFC, the object replacement character, which marks the attachment's
      // place in the text. A caption follows it directly.
      text = "\xEF\xBF\xBC";
      if (random() % 4 == 0) {
        std::string caption;
        make_text(caption);
        text += caption;
      }
      bind_text(s, 3, text);
      sqlite3_bind_int(s, 16, 1);
      sqlite3_stmt* a = attachment.get();
      sqlite3_bind_int64(a, 1, attachment_row);
      bind_text(a, 2, attachment_guid);
      // Attachment dates are in seconds, whereas message dates are in nanoseconds.
      sqlite3_bind_int64(a, 3, date / 1000000000);
      // Starting with a tilde keeps the build directory out of the database, which matters because
      // cached_bundle_home renames that directory afterwards.
      bind_text(a, 4, "~/Library/Messages/Attachments/" + std::string(level) + "/" + attachment_guid + "/" + transfer);
      sqlite3_bind_text(a, 5, k.uti, -1, SQLITE_STATIC);
      sqlite3_bind_text(a, 6, k.mime, -1, SQLITE_STATIC);
      sqlite3_bind_int(a, 7, from_me ? 1 : 0);
      bind_text(a, 8, transfer);
      sqlite3_bind_int64(a, 9, k.bytes + static_cast<std::int64_t>(random() % 100000));
      step(a, "insert attachment");
      sqlite3_bind_int64(attachment_join.get(), 1, rowid);
      sqlite3_bind_int64(attachment_join.get(), 2, attachment_row);
      step(attachment_join.get(), "insert attachment join");
      ++counts.attachments;
    } else {
      make_text(text);
      // Older rows have text only. Newer ones have a body, and about 15% of those leave the text
      // column NULL, so a reader must decode the body to see them.
      if (rowid > modern_from) {
        const std::vector<std::uint8_t> body = fixtures::attributed_body(text);
        sqlite3_bind_blob(s, 4, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        if (permille(random) < 150) {
          ++counts.body_only_texts;  // newer releases keep some texts only in the body
        } else {
          bind_text(s, 3, text);
        }
      } else {
        bind_text(s, 3, text);
      }
    }
    step(s, "insert message");
    sqlite3_bind_int64(join.get(), 1, chat.id);
    sqlite3_bind_int64(join.get(), 2, rowid);
    sqlite3_bind_int64(join.get(), 3, date);
    step(join.get(), "insert join");
    if (plain) {
      // Fills 16 slots, then overwrites the one chosen by the row id: row 35 replaces slot 3.
      // Since row ids are shared by all chats, the entry replaced is not necessarily the oldest.
      if (chat.recent.size() < 16) chat.recent.push_back(rowid);
      else chat.recent[static_cast<std::size_t>(rowid) % 16] = rowid;
    }
    // Tapbacks and group events count as messages too, so the total equals message_count, which
    // read_meta compares.
    ++counts.messages;
  }
  exec(db.get(), "COMMIT");
  // Runs after the commit because the journal mode cannot be changed inside a transaction. ANALYZE
  // stores the statistics that SQLite's query planner uses.
  exec(db.get(), "PRAGMA journal_mode=DELETE; ANALYZE");
  db.reset();

  // Group photos, in the attachments tree beside the attachment folders.
  for (const Photo& photo : photos) {
    char one[4];
    char two[4];
    // Adding 1 keeps group 0 from multiplying to zero; it lands in c2/b2. The directory levels are
    // passed separately, unlike the joined form used for attachments.
    const std::uint64_t spread = static_cast<std::uint64_t>(photo.group + 1) * 0xC2B2AE3D27D4EB4FULL;
    std::snprintf(one, sizeof one, "%02x", static_cast<unsigned>(spread >> 56));
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>((spread >> 48) & 0xFF));
    // The offset keeps these seeds apart from those of the card pictures, which are person indexes
    // below 2350.
    const auto seed = static_cast<std::uint32_t>(10000 + photo.group);
    fixtures::write_group_photo(attachments, one, two, photo.guid,
                                photo.group % 2 ? fixtures::make_jpeg(1024, 768, seed, 88)
                                                : fixtures::make_png(600, 600, fixtures::PngLayout::Rgb, seed));
  }

  // The address book: a top-level store and one account source, both in one transaction each.
  {
    auto top = fixtures::ContactsStore::create(fixtures::store_path(addressbook, std::nullopt));
    auto source = fixtures::ContactsStore::create(fixtures::store_path(addressbook, kSourceId));
    top.execute("BEGIN");
    source.execute("BEGIN");
    int card_number = 0;
    for (std::size_t i = 0; i < people.size(); ++i) {
      const Person& p = people[i];
      if (!p.named) continue;
      const int index = static_cast<int>(i);
      const bool company = index % 40 == 17;
      // card_number advances only for people who get a card, so the one-in-six picture rule
      // applies to cards written. For 2110 cards that gives 352 pictures.
      auto card = make_card(p, index, card_number++, company, addressbook, counts.avatars);
      (p.in_source ? source : top).add(card);
      ++counts.contact_cards;
      // Extras have a card but no handle, so they are left out of this count.
      if (index < kDirectChats + kGroupOnlyHandles) ++counts.named_handles;
    }
    fixtures::ContactCard me;
    me.first_name = "Alex";
    me.last_name = "Morgan";
    // Far above the highest person index, so the id cannot clash with another card's.
    me.unique_id = uuid(2, 999999) + ":ABPerson";
    // The same number as kSelfPhone in a typed format, so the user's own card also needs
    // normalising to match.
    me.phones = {"+1 (555) 000-0000"};
    me.emails = {kSelfEmail};
    me.thumbnail_blob = fixtures::inline_picture_blob(fixtures::make_jpeg(400, 400, 424242, 85));
    top.add(me);
    // The user's card counts as a card and an avatar but not as a named handle, because no handle
    // row is added for it.
    ++counts.contact_cards;
    ++counts.avatars;
    top.execute("COMMIT");
    source.execute("COMMIT");
  }
  return counts;
}

BundleHome cached_bundle_home(std::int64_t message_count) {
  // The message count is part of the name, so homes of different sizes are cached side by side.
  const fs::path home = bench_cache_dir() / ("bundle-home-" + std::to_string(message_count));
  BundleHome result;
  result.home = home;
  // These paths refer to the final directory even when the data is first built elsewhere, so they
  // hold once the rename is done.
  result.chat_db = home / "Library" / "Messages" / "chat.db";
  result.addressbook = fixtures::addressbook_dir(home);
  if (auto counts = read_meta(home / kMetaFileName, message_count)) {
    result.counts = *counts;
    return result;
  }
  std::fprintf(stderr, "writing the %lld-message bundle home to %s\n", static_cast<long long>(message_count),
               home.c_str());
  // A sibling of the target, so the rename moves a directory entry and copies no data. An
  // interrupted build leaves only this directory behind, and the next build clears it.
  fs::path temporary = home;
  temporary += ".tmp";
  BundleHomeCounts counts = write_bundle_home(temporary, message_count);
  // Must come after the build, which wipes the directory at its start, and before the rename, so
  // that the final home appears together with its meta file.
  write_meta(temporary / kMetaFileName, counts);
  // A rename onto a directory that is not empty fails, so an outdated home has to go first. It is
  // deleted only once its replacement is complete.
  fs::remove_all(home);
  fs::rename(temporary, home);
  result.counts = counts;
  return result;
}

}  // namespace pandrel::bench
