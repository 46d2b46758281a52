// The support diagnostics report: the plain text a user copies after a failed sync and hands to
// support. It holds the program's and the system's versions, whether the Messages database was found
// and the sizes of it and its write-ahead log, the local message scan, the latest sync with its
// timings, this machine's identity, the newest runs and the program's own log lines of the last 30
// minutes. Pairing links are redacted from the whole text. Built on request; nothing is written.
//
// Text forms:
// - Timestamps: ISO 8601 in UTC with milliseconds, "2026-12-16T09:41:07.250Z".
// - Byte values: the decimal count, then the file-style text in parentheses, "4096 (4 KB)".
//   File style counts in decimal units (1 KB = 1000 bytes): below 1000 the count and "bytes" ("1
//   byte" for one); above, KB with no decimals, MB with at most one, GB, TB, PB and EB with at most
//   two, rounded half up, trailing zeros dropped ("1.5 MB", "2 GB"); a value that rounds to 1000 of
//   a unit is written in the next one ("999999" gives "1 MB"). A negative count has a leading "-".
// - Durations: milliseconds and " ms".
//
// Threads. The builder runs on the caller's thread. Its log read is quick on Linux (an in-process
// ring), but the coordinator still prepares the lines off the main queue with loadRecentLogLines().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "onboarding/onboarding_message_stats_summary.h"
#include "runtime/clock.h"
#include "runtime/task.h"
#include "sync/sync_run_records.h"

namespace pandrel::shell {

// What the report reads from outside its arguments. The defaults read the system; tests replace
// them for reproducible text.
struct DiagnosticsReportSources {
  std::function<runtime::Date()> now;                           // default: the system clock
  std::function<std::string()> appShortVersion;                 // default: appShortVersion()
  std::function<std::string()> appBuildNumber;                  // default: appBuildNumber()
  std::function<std::string()> operatingSystemVersion;          // default: device::operatingSystemVersion()
  std::function<std::optional<std::filesystem::path>()> locateMessagesDatabase;  // default: syncrun's locator
};

// The log lines as the report's recent-logs section lists them, or a failed read.
using RecentLogFetch = std::function<std::vector<std::string>(runtime::Date since)>;

// The whole report (see the layout in the .cpp). Without `recentLogLines` it reads the log itself.
std::string makeSyncDiagnosticsReport(const std::optional<onboarding::OnboardingMessageStatsSummary>& messageStats,
                                      const std::vector<syncrun::SyncHistoryEntry>& history,
                                      const std::optional<std::vector<std::string>>& recentLogLines,
                                      const DiagnosticsReportSources& sources = {});

// The program's log lines from `since` on, oldest first, from this process's ring of recent entries
// (private values already masked): "  " + timestamp + " [" + category + "] " + level word + " " +
// message. Throws std::runtime_error when logging is switched off (the ring then holds nothing).
std::vector<std::string> fetchRecentAppLogLines(runtime::Date since);

// The finished "recent_logs:" section for the current time, read with `fetch` on the shared pool
// (never the calling thread); the task's value is the lines.
runtime::Task<std::vector<std::string>> loadRecentLogLines(RecentLogFetch fetch = fetchRecentAppLogLines);

// "recent_logs:" for the 30 minutes before `now`: "  unavailable" when `fetch` throws, "  none"
// when it finds nothing, else its lines, the last 1500 of them after a truncation line.
std::vector<std::string> makeRecentLogsSection(runtime::Date now, const RecentLogFetch& fetch);

// "identity:" with the device and account ids from the keychain, "unavailable" when a read fails.
std::vector<std::string> makeIdentitySection();
// "recent_runs:" with the 5 newest entries, or "  none".
std::vector<std::string> makeRecentRunsSection(const std::vector<syncrun::SyncHistoryEntry>& history);

// A file's size; none without a path, for a missing file or one that has no size.
std::optional<std::int64_t> fileSizeBytes(const std::optional<std::filesystem::path>& path);

// The property list's version and build, "unknown" when missing.
std::string appShortVersion();
std::string appBuildNumber();

// The text forms (see above).
std::string diagnosticsTimestamp(runtime::Date date);
std::string formatByteCount(std::int64_t bytes);
// A count above the largest signed value is given to the file style as that value; the decimal part
// shows the count itself.
std::string formatByteCount(std::uint64_t bytes);

}  // namespace pandrel::shell
