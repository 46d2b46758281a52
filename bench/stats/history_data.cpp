/*
 * Generates a synthetic Messages database, caches it by message count, and reads the process's
 * memory figures from /proc. A request for a cached history checks the version and count stored
 * inside the file and regenerates it on a mismatch. Generation lets the fixture builder create the
 * schema, contacts and chats, then adds the bulk of the messages with prepared statements in one
 * transaction on a temporary file, which is renamed into place at the end. The memory readings
 * share one parser of the status file, and the sampler polls it from its own thread until stopped.
 */
#include "history_data.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_sqlite.h"
#include "testing/messages_db.h"

namespace pandrel::bench {
namespace {

namespace fs = std::filesystem;
using fixtures::MessagesDb;

// Bump when the generated data changes, so cached files are rewritten.
constexpr int kGeneratorVersion = 1;
constexpr int kContacts = 400;
constexpr int kGroups = 40;

using sqlite::check;
using sqlite::Db;
using sqlite::exec;
using sqlite::prepare;
using sqlite::Statement;

Db open(const fs::path& path) { return sqlite::open_db(path); }

// A vocabulary of 600 made-up but pronounceable words, plus common words that stop-word lists drop.
std::vector<std::string> vocabulary() {
  static const std::array<const char*, 20> kOnsets = {"b", "c", "d", "f", "g", "h", "j", "k", "l", "m",
                                                      "n", "p", "r", "s", "t", "v", "w", "br", "st", "tr"};
  static const std::array<const char*, 6> kVowels = {"a", "e", "i", "o", "u", "ea"};
  static const std::array<const char*, 5> kCodas = {"n", "t", "ll", "ng", "sh"};
  // The ten common words take indexes 0 to 9, and the 20 × 6 × 5 = 600 made-up ones follow from
  // index 10. The body texts in write_history_db rely on that offset.
  std::vector<std::string> words = {"the", "and", "you", "that", "was", "for", "are", "with", "this", "have"};
  for (const char* onset : kOnsets)
    for (const char* vowel : kVowels)
      for (const char* coda : kCodas) words.push_back(std::string(onset) + vowel + coda);
  return words;
}

struct Chat {
  std::int64_t id = 0;
  std::vector<std::int64_t> handles;
  bool direct = true;
};

}  // namespace

// The fixed seed and the row-number arithmetic make the content repeatable. A change to the order
// or number of random draws changes all rows after it, so it calls for a new kGeneratorVersion.
void write_history_db(const fs::path& path, std::int64_t message_count) {
  // Handles, conversations and one message through the fixture builder, so the file has the real
  // layout; the bulk of the messages goes in with plain SQL, which is far faster for a million rows.
  MessagesDb builder;
  std::vector<Chat> chats;
  std::vector<std::int64_t> handles;
  for (int i = 0; i < kContacts; ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "+1555%07d", 1000000 + i * 37);
    std::int64_t handle = builder.add_handle(i % 9 == 0 ? "friend" + std::to_string(i) + "@example.com" : number);
    handles.push_back(handle);
    chats.push_back({builder.add_direct_chat(handle), {handle}, true});
  }
  std::mt19937_64 random(20240601);
  for (int g = 0; g < kGroups; ++g) {
    std::vector<std::int64_t> members;
    // Groups have 3 to 7 members. Steps of 29 reach at most 174, below the 400 contacts, so no
    // member repeats within a group: group 3 takes contacts 39, 68, 97, 126, 155 and 184.
    for (int m = 0; m < 3 + g % 5; ++m) members.push_back(handles[(g * 13 + m * 29) % kContacts]);
    std::optional<std::string> name;
    if (g % 2 == 0) name = "Group " + std::to_string(g);
    chats.push_back({builder.add_group_chat(members, name), members, false});
  }
  builder.add_received(chats[0].id, handles[0], "hello there");
  fs::path temporary = path;
  temporary += ".tmp";
  // Clears what an interrupted run may have left behind.
  fs::remove(temporary);
  builder.write(temporary);

  Db db = open(temporary);
  // Without a journal or syncs a crash can ruin the file, which is acceptable for a temporary one.
  // The single transaction spares a commit per row, and the journal mode has to be set before it
  // begins.
  exec(db.get(), "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN");
  Statement message = prepare(db.get(),
                              "INSERT INTO message (guid, text, attributedBody, handle_id, service, date, is_from_me, "
                              "is_read, is_sent, is_delivered, is_finished, item_type, associated_message_guid, "
                              "associated_message_type, is_system_message, group_action_type, destination_caller_id) "
                              "VALUES (?1, ?2, ?3, ?4, 'iMessage', ?5, ?6, 1, ?6, 1, 1, ?7, ?8, ?9, ?10, 0, ?11)");
  Statement join = prepare(db.get(), "INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?1, ?2, ?3)");

  const std::vector<std::string> words = vocabulary();
  std::vector<std::vector<std::uint8_t>> bodies;  // attributed bodies of a few texts, reused
  std::vector<std::string> bodyTexts;
  for (int i = 0; i < 16; ++i) {
    // The indexes start past the common words and end at 30 + 15 × 13 = 225, well inside the
    // vocabulary. The first text is "ban bin bun".
    bodyTexts.push_back(words[10 + i * 7] + " " + words[20 + i * 11] + " " + words[30 + i * 13]);
    bodies.push_back(fixtures::attributed_body(bodyTexts.back()));
  }
  // Conversation choice: the i-th conversation is picked with weight 1/(i+1)^0.9.
  std::vector<double> weights;
  // The direct chats come first in `chats`, so they hold the heaviest weights and the groups sit
  // in the tail. The first chat weighs 1, the tenth about 0.126.
  for (std::size_t i = 0; i < chats.size(); ++i) weights.push_back(1.0 / std::pow(static_cast<double>(i + 1), 0.9));
  std::discrete_distribution<std::size_t> pickChat(weights.begin(), weights.end());
  std::uniform_int_distribution<int> pickLength(1, 24);
  std::uniform_int_distribution<std::size_t> pickWord(0, words.size() - 1);
  std::uniform_int_distribution<int> percent(0, 99);

  const std::int64_t startNs = 536000000LL * 1000000000LL;  // late 2017, in nanoseconds since 2001
  const std::int64_t spanNs = 8LL * 365 * 24 * 3600 * 1000000000LL;
  std::int64_t firstRow = 2;  // the builder wrote row 1
  std::string text;
  char guid[48];
  // One fewer than the count, because the builder's message is part of the total.
  for (std::int64_t n = 0; n < message_count - 1; ++n) {
    std::int64_t rowid = firstRow + n;
    const Chat& chat = chats[pickChat(random)];
    bool fromMe = percent(random) < 40;
    int kind = percent(random);  // 0-4 tapback, 5 system row, 6-9 body only (own), else text
    // Dividing first avoids overflow: the span is about 2.5e17 ns, and multiplying it by a large n
    // would exceed 64 bits. With a million messages the step is about 252 seconds, and dates rise
    // with the row id.
    std::int64_t date = startNs + spanNs / message_count * n;
    // Own messages carry the other person's handle in a direct chat and 0 in a group. Received
    // ones rotate through the members by row id.
    std::int64_t handle = fromMe ? (chat.direct ? chat.handles[0] : 0) : chat.handles[rowid % chat.handles.size()];
    text.clear();
    int length = pickLength(random);
    // Words are drawn for every row, even one that won't use them, so the random sequence doesn't
    // depend on the kind of row.
    for (int w = 0; w < length; ++w) {
      if (w > 0) text += ' ';
      text += words[pickWord(random)];
    }
    std::snprintf(guid, sizeof guid, "B3NCH000-0000-4000-8000-%012lld", static_cast<long long>(rowid));
    sqlite3_stmt* s = message.get();
    // A stepped statement must be reset before it takes new bindings. Clearing them returns the
    // body and the associated guid to NULL, so a row that doesn't set them can't inherit the
    // previous row's values.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    sqlite3_bind_text(s, 1, guid, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 4, handle);
    sqlite3_bind_int64(s, 5, date);
    sqlite3_bind_int(s, 6, fromMe ? 1 : 0);
    sqlite3_bind_int(s, 7, 0);
    sqlite3_bind_int(s, 9, 0);
    sqlite3_bind_int(s, 10, 0);
    sqlite3_bind_text(s, 11, "+15550000000", -1, SQLITE_STATIC);
    if (kind < 5) {
      char target[48];
      std::snprintf(target, sizeof target, "p:0/B3NCH000-0000-4000-8000-%012lld", static_cast<long long>(rowid - 1));
      sqlite3_bind_text(s, 2, "Loved a message", -1, SQLITE_STATIC);
      // SQLite has to copy `target`, whose buffer goes out of scope before the step below.
      sqlite3_bind_text(s, 8, target, -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(s, 9, 2000);
    } else if (kind == 5) {
      sqlite3_bind_null(s, 2);
      sqlite3_bind_int(s, 7, 1);
      sqlite3_bind_int(s, 10, 1);
    } else if (kind < 10 && fromMe) {
      const auto& body = bodies[rowid % bodies.size()];
      sqlite3_bind_null(s, 2);
      // No copy is needed, as `bodies` stays unchanged once filled. The same goes for `text`,
      // which is next modified after this row has been inserted.
      sqlite3_bind_blob(s, 3, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    } else {
      sqlite3_bind_text(s, 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    }
    check(db.get(), sqlite3_step(s), "insert message");
    // No clearing here, since all three parameters are bound again for each row.
    sqlite3_reset(join.get());
    sqlite3_bind_int64(join.get(), 1, chat.id);
    sqlite3_bind_int64(join.get(), 2, rowid);
    sqlite3_bind_int64(join.get(), 3, date);
    check(db.get(), sqlite3_step(join.get()), "insert join");
  }
  exec(db.get(), "COMMIT");
  exec(db.get(), "CREATE TABLE bench_meta (version INTEGER, message_count INTEGER)");
  std::string meta = "INSERT INTO bench_meta VALUES (" + std::to_string(kGeneratorVersion) + ", " +
                     std::to_string(message_count) + ")";
  exec(db.get(), meta.c_str());
  // ANALYZE stores table statistics, so the query planner has real row counts to work with in the
  // benchmarks.
  exec(db.get(), "PRAGMA journal_mode=DELETE; ANALYZE");
  db.reset();
  // The final name appears only after every write has succeeded; a failure before this throws and
  // leaves any earlier file at `path` in place.
  fs::rename(temporary, path);
}

fs::path bench_cache_dir() {
  fs::path dir = PANDREL_BENCH_CACHE_DIR;
  fs::create_directories(dir);
  return dir;
}

fs::path cached_history_db(std::int64_t message_count) {
  fs::path path = bench_cache_dir() / ("history-" + std::to_string(message_count) + ".db");
  bool current = false;
  if (fs::exists(path)) {
    Db db = open(path);
    sqlite3_stmt* raw = nullptr;
    // A file without bench_meta fails to prepare, which counts as out of date rather than as an
    // error. On success `stmt` is finalized before `db` closes, and both are gone before the file
    // is rewritten.
    if (sqlite3_prepare_v2(db.get(), "SELECT version, message_count FROM bench_meta", -1, &raw, nullptr) == SQLITE_OK) {
      Statement stmt(raw);
      current = sqlite3_step(raw) == SQLITE_ROW && sqlite3_column_int(raw, 0) == kGeneratorVersion &&
                sqlite3_column_int64(raw, 1) == message_count;
    }
  }
  if (!current) {
    std::fprintf(stderr, "writing %lld-message history to %s\n", static_cast<long long>(message_count), path.c_str());
    write_history_db(path, message_count);
  }
  return path;
}

namespace {
double status_field_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    // stod skips the leading blanks and stops at the unit, so "2048 kB" gives 2 MiB. A field that
    // isn't found yields 0.
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;  // kB
  }
  return 0;
}
}  // namespace

void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  // The stream flushes when it goes out of scope on return, so the reset has been written before
  // the caller takes a reading.
  clear << "5";
}

double peak_rss_mib() { return status_field_mib("VmHWM"); }
double current_rss_mib() { return status_field_mib("VmRSS"); }
double current_anon_mib() { return status_field_mib("RssAnon"); }

// Both peaks start from one real reading, and the thread starts in the body, after the atomics it
// uses are initialized.
AnonPeakSampler::AnonPeakSampler() : peak_(current_anon_mib()), step_peak_(peak_.load()) {
  thread_ = std::thread([this] {
    while (running_.load()) {
      double now = current_anon_mib();
      if (now > peak_.load()) peak_.store(now);
      if (now > step_peak_.load()) step_peak_.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

double AnonPeakSampler::take_peak() {
  const double now = current_anon_mib();
  // The new step starts from the current level, not from zero. With a step peak of 300 and 120
  // now, this returns 300 and the next step begins at 120.
  const double peak = std::max(step_peak_.exchange(now), now);
  if (peak > peak_.load()) peak_.store(peak);
  return peak;
}

AnonPeakSampler::~AnonPeakSampler() { stop(); }

double AnonPeakSampler::stop() {
  // The exchange lets only the first call join, so the destructor can follow an explicit stop().
  // The extra reading below covers growth since the thread's last sample.
  if (running_.exchange(false)) thread_.join();
  double now = current_anon_mib();
  if (now > peak_.load()) peak_.store(now);
  return peak_.load();
}

}  // namespace pandrel::bench
