/*
 * Builds the report as a list of lines. Each section begins as its own vector headed by its name,
 * and appendSection sets an empty line before it. Sources that fail or hold nothing turn into
 * words such as "unavailable", "unknown" or "none", so their headings stay in place. The log
 * section can be prepared ahead on the pool and passed in; without it the builder reads the log
 * itself. At the end the lines are joined and the whole text goes through redaction once,
 * whichever section a link came from.
 */
#include "diagnostics_report.h"

#include <array>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/app_info.h"
#include "core/byte_count_text.h"
#include "core/crash_report_redaction.h"
#include "core/device_facts.h"
#include "core/iso8601_instant.h"
#include "core/keychain_helper.h"
#include "core/log.h"
#include "runtime/thread_pool.h"
#include "sync/protected_data_access.h"

namespace pandrel::shell {
namespace {

using syncrun::SyncHistoryEntry;

// Subtracted from the report's time to get the oldest instant asked of the log: 09:41:07.250 gives
// 09:11:07.250.
constexpr std::chrono::seconds kRecentLogWindow{1800};
// Counts log lines only. With the heading and the truncation line a full section holds 1502 lines.
constexpr std::size_t kRecentLogLimit = 1500;
constexpr std::size_t kRecentRunsShown = 5;

// Signed and unsigned values each have an overload, so neither is converted to the other's type
// and a negative duration keeps its minus sign.
std::string durationValue(std::uint64_t milliseconds) { return std::to_string(milliseconds) + " ms"; }
std::string durationValue(std::int64_t milliseconds) { return std::to_string(milliseconds) + " ms"; }
std::string boolText(bool value) { return value ? "true" : "false"; }
// Everything but onboarding reads "manual", so a further trigger kind needs its own case here to
// be told apart.
std::string triggerText(syncrun::SyncRunTrigger trigger) {
  return trigger == syncrun::SyncRunTrigger::onboarding ? "onboarding" : "manual";
}
std::string statusText(SyncHistoryEntry::Status status) {
  return status == SyncHistoryEntry::Status::success ? "success" : "failure";
}

// The level's word in the report; levels the program does not know read "log".
std::string_view reportLevelWord(LogLevel level) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a level is added. A value outside the enumeration, such as 9, passes the switch and
  // reaches the last return.
  switch (level) {
    case LogLevel::debug:
    case LogLevel::info:
    case LogLevel::notice:
    case LogLevel::error:
    case LogLevel::fault:
      return levelWord(level);
  }
  return "log";
}

// A size of 0 is still a value and gives a byte text; only an empty optional reads "unavailable".
std::string byteValueOrUnavailable(const std::optional<std::int64_t>& bytes) {
  return bytes ? formatByteCount(*bytes) : "unavailable";
}

// A missing summary and a failed scan look different: the first is the single word "unavailable",
// the second shows all its figures and ends with an error line.
void appendScanLines(std::vector<std::string>& lines,
                     const std::optional<onboarding::OnboardingMessageStatsSummary>& stats) {
  if (!stats) {
    lines.emplace_back("  unavailable");
    return;
  }
  lines.push_back("  success: " + boolText(stats->success));
  lines.push_back("  total_sent_messages: " + std::to_string(stats->totalSentMessages));
  lines.push_back("  scanned_messages: " + std::to_string(stats->scannedMessages));
  lines.push_back("  unique_contacts: " + std::to_string(stats->uniqueContactCount));
  lines.push_back("  unique_words: " + std::to_string(stats->uniqueWords));
  lines.push_back("  sent_count_ms: " + durationValue(stats->sentCountMs));
  lines.push_back("  top_contact_ms: " + durationValue(stats->topContactMs));
  lines.push_back("  words_ms: " + durationValue(stats->wordsMs));
  lines.push_back("  total_ms: " + durationValue(stats->totalMs));
  if (!stats->success) lines.push_back("  error: " + stats->errorMessage.value_or("unknown"));
}

// The newest onboarding run, else the newest run.
const SyncHistoryEntry* latestSync(const std::vector<SyncHistoryEntry>& history) {
  // The history is ordered newest first, so the first match is the newest onboarding run. With a
  // manual run at 09:30 before an onboarding run at 09:12, the 09:12 entry is returned. The
  // pointer refers into the caller's vector and holds only while that vector is unchanged.
  for (const SyncHistoryEntry& entry : history) {
    if (entry.trigger == syncrun::SyncRunTrigger::onboarding) return &entry;
  }
  return history.empty() ? nullptr : &history.front();
}

void appendLatestSyncLines(std::vector<std::string>& lines, const std::vector<SyncHistoryEntry>& history) {
  const SyncHistoryEntry* entry = latestSync(history);
  if (entry == nullptr) {
    lines.emplace_back("  unavailable");
    return;
  }
  lines.push_back("  trigger: " + triggerText(entry->trigger));
  lines.push_back("  status: " + statusText(entry->status));
  lines.push_back("  conversations: " + std::to_string(entry->conversations));
  lines.push_back("  messages: " + std::to_string(entry->messages));
  lines.push_back("  payload_bytes: " + formatByteCount(entry->payloadBytes));
  lines.push_back("  duration_ms: " + durationValue(entry->durationMs));
  // Timing and bootstrap figures are independent of each other; an entry may have both, one or
  // neither, and a missing group leaves out its lines without a placeholder.
  if (const auto& timing = entry->timingDiagnostics) {
    const bool hasBootstrap = entry->bootstrapDiagnostics.has_value();
    lines.push_back("  addressbook_ms: " + durationValue(timing->addressbookMs));
    lines.push_back("  conversations_ms: " + durationValue(timing->conversationsMs));
    lines.push_back("  messages_ms: " + durationValue(timing->messagesMs));
    // With bootstrap figures a zero here means the stage was measured there instead.
    if (!hasBootstrap || timing->serializationMs != 0) {
      lines.push_back("  serialization_ms: " + durationValue(timing->serializationMs));
    }
    // Tested apart from the serialization time: with bootstrap figures, serialization 0 and upload
    // 12, only "upload_ms: 12 ms" is written.
    if (!hasBootstrap || timing->uploadMs != 0) lines.push_back("  upload_ms: " + durationValue(timing->uploadMs));
    lines.push_back("  total_ms: " + durationValue(timing->totalMs));
  }
  if (const auto& bootstrap = entry->bootstrapDiagnostics) {
    lines.push_back("  bootstrap_total_records: " + std::to_string(bootstrap->totalRecordCount));
    lines.push_back("  bootstrap_snapshot_records: " + std::to_string(bootstrap->snapshotRecordCount));
    lines.push_back("  bootstrap_uploaded_parts: " + std::to_string(bootstrap->uploadedPageCount));
    lines.push_back("  bootstrap_raw_payload_bytes: " + formatByteCount(bootstrap->rawPayloadBytes));
    lines.push_back("  bootstrap_encrypted_upload_bytes: " + formatByteCount(bootstrap->uploadPayloadBytes));
    lines.push_back("  bootstrap_bundle_build_ms: " + durationValue(bootstrap->bundleBuildMs));
    lines.push_back("  bootstrap_upload_ms: " + durationValue(bootstrap->uploadMs));
  }
  // Written whenever a message is present, whatever the status says; unlike the scan, a failure
  // without a message gets no "unknown" line.
  if (entry->errorMessage) lines.push_back("  error: " + *entry->errorMessage);
}

// Takes the read as a callable so that it runs inside the try block. Catching everything keeps a
// locked or absent keychain from costing the user the whole report, and one failed id does not
// hide the other.
template <typename Load>
std::string keychainValueOrUnavailable(Load load) {
  try {
    return load();
  } catch (...) {
    return "unavailable";
  }
}

// Calling an empty std::function would throw std::bad_function_call, so an unset source is tested
// for and replaced by the fallback.
template <typename Value>
Value withDefault(const std::function<Value()>& source, Value (*fallback)()) {
  return source ? source() : fallback();
}

// This wrapper and the next give the system reads the plain function type that withDefault takes
// as its fallback.
runtime::Date systemNow() { return std::chrono::system_clock::now(); }
std::string systemVersion() { return device::operatingSystemVersion(); }

// The section is taken by value: callers move in what they built, while a section they only hold
// by const reference is copied. Its lines are then moved over.
void appendSection(std::vector<std::string>& lines, std::vector<std::string> section) {
  lines.emplace_back();
  for (std::string& line : section) lines.push_back(std::move(line));
}

}  // namespace

// ---- Text forms ----

std::string diagnosticsTimestamp(runtime::Date date) { return core::ISO8601Instant::string(date); }

std::string formatByteCount(std::int64_t bytes) {
  return std::to_string(bytes) + " (" + core::fileStyleByteCount(bytes) + ")";
}

std::string formatByteCount(std::uint64_t bytes) {
  constexpr std::uint64_t kLargestSigned = static_cast<std::uint64_t>(INT64_MAX);
  // Capped before the cast, because converting 18446744073709551615 straight to the signed type
  // would give -1 and a negative size text.
  const std::int64_t shown = static_cast<std::int64_t>(bytes > kLargestSigned ? kLargestSigned : bytes);
  return std::to_string(bytes) + " (" + core::fileStyleByteCount(shown) + ")";
}

// ---- Sources ----

std::optional<std::int64_t> fileSizeBytes(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  std::error_code error;
  // The error_code overloads report failures without throwing. A folder at this path is no regular
  // file and also gives none.
  if (!std::filesystem::is_regular_file(*path, error) || error) return std::nullopt;
  const std::uintmax_t size = std::filesystem::file_size(*path, error);
  // The file can vanish or become unreadable between the check above and the size read, so the
  // second call's error counts too.
  if (error) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

std::string appShortVersion() { return AppInfo::main().shortVersion.value_or("unknown"); }
std::string appBuildNumber() { return AppInfo::main().buildVersion.value_or("unknown"); }

std::vector<std::string> makeIdentitySection() {
  return {"identity:",
          "  device_id: " + keychainValueOrUnavailable([] { return KeychainHelper::loadDeviceId(); }),
          "  account_id: " + keychainValueOrUnavailable([] { return KeychainHelper::loadUserId(); })};
}

std::vector<std::string> makeRecentRunsSection(const std::vector<SyncHistoryEntry>& history) {
  std::vector<std::string> lines = {"recent_runs:"};
  if (history.empty()) {
    lines.emplace_back("  none");
    return lines;
  }
  // Takes entries from the front, which are the newest: of seven runs, indexes 0 to 4 are listed.
  for (std::size_t i = 0; i < history.size() && i < kRecentRunsShown; ++i) {
    const SyncHistoryEntry& entry = history[i];
    lines.push_back("  " + diagnosticsTimestamp(entry.timestamp) + " " + triggerText(entry.trigger) + " " +
                    statusText(entry.status) + " trace_id=" + entry.traceId.value_or("unknown"));
  }
  return lines;
}

std::vector<std::string> fetchRecentAppLogLines(runtime::Date since) {
  const LogBackend& backend = LogBackend::shared();
  // Thrown rather than returning an empty list, so that makeRecentLogsSection writes "unavailable"
  // for switched-off logging and "none" for a quiet half hour.
  if (!backend.minimumLevel()) throw std::runtime_error("logging is switched off");
  std::vector<std::string> lines;
  for (const LogEntry& entry : backend.recentEntries(since)) {
    // The backend is shared by the process and can hold entries of other subsystems, which do not
    // belong in this report.
    if (entry.subsystem != PandrelLog::subsystem) continue;
    lines.push_back("  " + diagnosticsTimestamp(entry.date) + " [" + entry.category + "] " +
                    std::string(reportLevelWord(entry.level)) + " " + entry.message);
  }
  return lines;
}

std::vector<std::string> makeRecentLogsSection(runtime::Date now, const RecentLogFetch& fetch) {
  std::vector<std::string> section = {"recent_logs:"};
  std::vector<std::string> lines;
  // A failed read must not stop the report. An empty `fetch` ends here too, since calling it
  // throws inside the try block.
  try {
    lines = fetch(now - kRecentLogWindow);
  } catch (...) {
    section.emplace_back("  unavailable");
    return section;
  }
  if (lines.empty()) {
    section.emplace_back("  none");
    return section;
  }
  std::size_t first = 0;
  if (lines.size() > kRecentLogLimit) {
    section.push_back("  (truncated to the last " + std::to_string(kRecentLogLimit) + " of " +
                      std::to_string(lines.size()) + " lines)");
    // Lines arrive oldest first, so skipping from the front keeps the newest. For 1501 lines
    // `first` is 1 and only the oldest is dropped.
    first = lines.size() - kRecentLogLimit;
  }
  for (std::size_t i = first; i < lines.size(); ++i) section.push_back(std::move(lines[i]));
  return section;
}

runtime::Task<std::vector<std::string>> loadRecentLogLines(RecentLogFetch fetch) {
  // The task owns `fetch`, but whatever that captured by reference must outlive the run. The time
  // is taken when the pool runs the task, not when it is queued, and a throwing `fetch` becomes an
  // "unavailable" line instead of a failed task.
  return runtime::detached(runtime::ThreadPool::shared(), [fetch = std::move(fetch)] {
    return makeRecentLogsSection(systemNow(), fetch);
  });
}

// ---- The report ----
//
//   Pandrel sync diagnostics
//   generated_at: T / app_version / app_build / macos
//   (empty) chat_db: found, size_bytes, wal_size_bytes
//   (empty) local_message_scan: ...   (empty) sync: ...
//   (empty) identity: ...   (empty) recent_runs: ...   (empty) recent_logs: ...
std::string makeSyncDiagnosticsReport(const std::optional<onboarding::OnboardingMessageStatsSummary>& messageStats,
                                      const std::vector<SyncHistoryEntry>& history,
                                      const std::optional<std::vector<std::string>>& recentLogLines,
                                      const DiagnosticsReportSources& sources) {
  // Read once, so that "generated_at" and the log window below start from the same instant.
  const runtime::Date now = withDefault<runtime::Date>(sources.now, &systemNow);
  std::vector<std::string> lines = {
      "Pandrel sync diagnostics",
      "generated_at: " + diagnosticsTimestamp(now),
      "app_version: " + withDefault<std::string>(sources.appShortVersion, &appShortVersion),
      "app_build: " + withDefault<std::string>(sources.appBuildNumber, &appBuildNumber),
      "macos: " + withDefault<std::string>(sources.operatingSystemVersion, &systemVersion),
  };

  // A supplied locator that finds nothing is taken at its word; the default one is not tried after
  // it.
  const std::optional<std::filesystem::path> database =
      sources.locateMessagesDatabase ? sources.locateMessagesDatabase() : syncrun::locateMessagesDatabase();
  std::optional<std::filesystem::path> writeAheadLog;
  // SQLite keeps the write-ahead log beside the database under the full name plus "-wal", so the
  // suffix is appended and the extension kept: "chat.db" gives "chat.db-wal". The file may be
  // absent, and its size then reads "unavailable".
  if (database) writeAheadLog = std::filesystem::path(database->string() + "-wal");
  appendSection(lines, {"chat_db:", "  found: " + boolText(database.has_value()),
                        "  size_bytes: " + byteValueOrUnavailable(fileSizeBytes(database)),
                        "  wal_size_bytes: " + byteValueOrUnavailable(fileSizeBytes(writeAheadLog))});

  std::vector<std::string> scan = {"local_message_scan:"};
  appendScanLines(scan, messageStats);
  appendSection(lines, std::move(scan));

  std::vector<std::string> sync = {"sync:"};
  appendLatestSyncLines(sync, history);
  appendSection(lines, std::move(sync));

  appendSection(lines, makeIdentitySection());
  appendSection(lines, makeRecentRunsSection(history));
  // Prepared lines must already hold the "recent_logs:" heading, as loadRecentLogLines() delivers
  // them; they are inserted as they are.
  appendSection(lines, recentLogLines ? *recentLogLines : makeRecentLogsSection(now, fetchRecentAppLogLines));

  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The newline goes before each line but the first, so the text does not end with one.
    if (i > 0) text += '\n';
    text += lines[i];
  }
  // Has to stay the last step: text added after it would leave without redaction.
  return SupportTextRedactor::redactPairingURLs(text);
}

}  // namespace pandrel::shell
