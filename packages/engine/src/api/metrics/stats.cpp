/*
 * Runs the message scan, adds a name and picture for the top contact, and packs everything with
 * timings into one flat result. The database is checked, opened, scanned and closed before the
 * contacts are loaded. Scan failures make the whole result unsuccessful, while a contacts failure
 * costs only the name and picture. The count-only entry point shares the scan but switches off its
 * word work.
 */
#include "api/metrics/stats.h"

#include <sys/stat.h>

#include <chrono>

#include "api/metrics/location.h"
#include "api/metrics/message_scan.h"
#include "contacts/contact_map.h"
#include "db/util.h"
#include "logging.h"

namespace engine::api::metrics {
namespace {

constexpr std::string_view kStatsLogTarget = "engine::api::metrics";

// Rounds down, so 1,999,999 ns is 1 ms. A negative span becomes 0 before the cast, which would
// otherwise turn it into a huge unsigned number.
std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns / 1'000'000);
}

LightweightMessageStats failure(std::string message, std::chrono::steady_clock::time_point start) {
  LightweightMessageStats stats;
  stats.success = false;
  stats.errorMessage = std::move(message);
  stats.totalMs = whole_ms(std::chrono::steady_clock::now() - start);
  return stats;
}

}  // namespace

LightweightMessageStats get_lightweight_message_stats(const std::string& chat_db_path,
                                                      const std::string& addressbook_db_path,
                                                      std::optional<std::uint32_t> top_words_limit) {
  const auto total_start = std::chrono::steady_clock::now();
  // The dereference is reached only when the limit is present and non-zero.
  const std::uint32_t limit = top_words_limit.value_or(0) == 0 ? 5 : *top_words_limit;

  struct stat st {};
  // A missing file returns without a log line. A folder passes this check and fails at opening,
  // through the logging path below.
  if (chat_db_path.empty() || ::stat(chat_db_path.c_str(), &st) != 0)
    return failure("Messages database not found", total_start);

  // The log gets only the error type; the full message goes to the caller.
  auto fail = [&](const EngineError& error) {
    logging::error(kStatsLogTarget, "lightweight_message_stats_load_failed", {{"error_type", kEngineErrorType}});
    return failure(error.display(), total_start);
  };

  if (auto init = db::util::ensure_sqlite_initialized(); !init) return fail(init.error());
  auto connection = db::util::open_read_only_connection(chat_db_path);
  if (!connection) return fail(connection.error());

  const auto scan_start = std::chrono::steady_clock::now();
  auto scan = message_scan::scan_messages(**connection, false, limit);
  const auto scan_elapsed = std::chrono::steady_clock::now() - scan_start;
  if (!scan) return fail(scan.error());
  // Closes the Messages database before contact loading starts; the scan result owns its data and
  // does not need the connection.
  connection->reset();

  const auto contact_start = std::chrono::steady_clock::now();
  // Starting from an empty map lets the lookups below run unchanged when there is no address book
  // or it cannot be loaded.
  contacts::ContactMap map = contacts::ContactMap::empty();
  if (!addressbook_db_path.empty()) {
    auto built = contacts::ContactMap::from_addressbook_db(addressbook_db_path);
    if (built) {
      map = std::move(*built);
    } else {
      logging::warn(kStatsLogTarget, "lightweight_message_contacts_load_failed", {{"error_type", kEngineErrorType}});
    }
  }
  LightweightMessageStats stats;
  if (scan->top_contact) {
    const std::string& key = scan->top_contact->key;
    stats.topContactHandle = key;
    stats.topContactMessageCount = scan->top_contact->count;
    if (auto name = map.resolve(key)) stats.topContactDisplayName = std::string(*name);
    if (auto avatar = map.resolve_display_avatar(key)) stats.topContactAvatarData = std::move(avatar->data);
  }
  const auto contact_elapsed = std::chrono::steady_clock::now() - contact_start;

  stats.success = true;
  stats.totalSentMessages = scan->sent_count;
  stats.scannedMessages = scan->tokenised_messages;
  stats.uniqueWords = scan->unique_words;
  stats.topWords = std::move(scan->top_words);
  // Nanoseconds since 2001 become Unix milliseconds. Division truncates toward zero: -1,500,000 ns
  // gives -1, hence 978307199999.
  if (scan->first_message_date) stats.firstMessageAtMs = *scan->first_message_date / 1'000'000 + 978307200000LL;
  stats.uniqueContactCount = scan->unique_contact_count;
  stats.messagesPerYear = std::move(scan->messages_per_year);
  // This span is the entire scan, including word counting and ranking, so it overlaps the words
  // time and the timings do not add up to the total.
  stats.sentCountMs = whole_ms(scan_elapsed);
  stats.topContactMs = whole_ms(contact_elapsed);
  stats.wordsMs = whole_ms(scan->words_elapsed);
  stats.totalMs = whole_ms(std::chrono::steady_clock::now() - total_start);
  return stats;
}

std::optional<std::uint64_t> get_unique_contact_count_for_path(const std::string& chat_db_path) {
  auto opened = open_for_count(chat_db_path);
  // An empty outer value ends quietly, while an error held inside it is logged by the lambda
  // below.
  if (!opened) return std::nullopt;
  auto fail = [] {
    logging::error(kStatsLogTarget, "unique_contact_count_failed", {{"error_type", kEngineErrorType}});
    return std::optional<std::uint64_t>{};
  };
  if (!opened->ok()) return fail();
  std::unique_ptr<db::Connection> connection = std::move(*opened).value();
  auto scan = message_scan::scan_messages(*connection, true, 0);
  if (!scan) return fail();
  return scan->unique_contact_count;
}

}  // namespace engine::api::metrics
