// The diagnostics report against goldens, with the time, the versions and the home folder fixed and
// the ids in an in-memory keychain. PANDREL_UPDATE_GOLDEN=1 rewrites the golden files after a
// deliberate change.
#include "diagnostics_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/iso8601_instant.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "core/log.h"
#include "runtime/settings_store.h"
#include "sync/sync_test_support.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::shell {
namespace {

namespace fs = std::filesystem;
using onboarding::OnboardingMessageStatsSummary;
using syncrun::SyncHistoryEntry;
using syncrun::SyncRunTrigger;

// Dereferences the parse result unchecked, so pass only well-formed ISO 8601 text.
runtime::Date at(const char* text) { return *core::ISO8601Instant::date(text); }

// Joins as the report does, with no newline at the end, so an expected text can be compared for
// full equality.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

// Compares byte for byte; binary mode keeps newlines untouched. The ASSERT inside ends only this
// helper, so the calling test goes on with its own checks after a missing golden.
void compareWithGolden(const std::string& actual, const std::string& name) {
  const fs::path path = fs::path(PANDREL_SHELL_TESTDATA) / name;
  // Only the variable's presence counts, not its value. The file is written before it is read
  // back, so an updating run compares the text with itself.
  if (std::getenv("PANDREL_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual;
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << path;
  std::stringstream expected;
  expected << file.rdbuf();
  EXPECT_EQ(actual, expected.str());
}

// Gives each test a fresh temporary home, an in-memory keychain and fixed report sources, so the
// text is the same on every machine.
class DiagnosticsReportTest : public ::testing::Test {
 protected:
  DiagnosticsReportTest()
      : dir_("pandrel-diagnostics"),
        environment_({{"HOME", (dir_ / "home").string()}}),
        settings_(dir_ / "settings.json"),
        keychain_(std::make_shared<InMemoryKeychainBackend>()) {
    // locateMessagesDatabase is left unset in sources_, so these tests run the real locator
    // against this home folder. With no files laid in it, no database is found.
    fs::create_directories(dir_ / "home");
    // Points the process-wide helper at this test's keychain; the identity section takes no source
    // argument and reads the ids through that helper.
    KeychainHelper::configure(keychain_, settings_);
    sources_.now = [] { return at("2026-12-16T09:41:07.250Z"); };
    sources_.appShortVersion = [] { return std::string("1.4.0"); };
    sources_.appBuildNumber = [] { return std::string("140"); };
    sources_.operatingSystemVersion = [] { return std::string("12.8.0"); };
  }

  // Lays a file of `size` bytes under the temporary home, creating its folders. The content is no
  // real database, which is enough because the report reads only sizes. The stream is a temporary
  // and closes at the end of the statement, so the full size is there before the report is built.
  void lay(const std::string& item, std::size_t size) {
    const fs::path path = dir_ / "home" / item;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
  }

  // Declared first because the environment and the settings are built from its path. Members are
  // destroyed in reverse order, so the folder outlives both.
  fixtures::TempDir dir_;
  syncrun::testing::ScopedEnvironment environment_;
  runtime::SettingsStore settings_;
  std::shared_ptr<InMemoryKeychainBackend> keychain_;
  DiagnosticsReportSources sources_;
};

TEST_F(DiagnosticsReportTest, EmptyCaseLineForLine) {
  // A locked keychain makes both id reads fail, which the expected identity lines show as
  // "unavailable".
  keychain_->setLocked(true);
  const std::string report =
      makeSyncDiagnosticsReport(std::nullopt, {}, std::vector<std::string>{"recent_logs:", "  none"}, sources_);
  // Compares the whole text, so section order, the empty lines between sections and the missing
  // final newline are all fixed here.
  EXPECT_EQ(report, joined({"Pandrel sync diagnostics",
                            "generated_at: 2026-12-16T09:41:07.250Z",
                            "app_version: 1.4.0",
                            "app_build: 140",
                            "macos: 12.8.0",
                            "",
                            "chat_db:",
                            "  found: false",
                            "  size_bytes: unavailable",
                            "  wal_size_bytes: unavailable",
                            "",
                            "local_message_scan:",
                            "  unavailable",
                            "",
                            "sync:",
                            "  unavailable",
                            "",
                            "identity:",
                            "  device_id: unavailable",
                            "  account_id: unavailable",
                            "",
                            "recent_runs:",
                            "  none",
                            "",
                            "recent_logs:",
                            "  none"}));
}

// A failed onboarding run in two forms that differ only in the bootstrap figures, so a change in
// the timing lines can come from nothing else.
SyncHistoryEntry onboardingRun(bool withBootstrap) {
  SyncHistoryEntry entry;
  entry.timestamp = at("2026-12-16T09:12:00.125Z");
  entry.status = SyncHistoryEntry::Status::failure;
  entry.trigger = SyncRunTrigger::onboarding;
  entry.conversations = 42;
  entry.messages = 18234;
  entry.payloadBytes = 7340032;
  entry.durationMs = 95120;
  entry.errorMessage = "Upload failed. Check your connection and try again.";
  // The two zeros are the serialization and upload times, the values the report hides or shows
  // depending on the bootstrap figures.
  entry.timingDiagnostics = syncrun::SyncHistoryTimingDiagnostics{310, 1250, 40210, 0, 0, 95120};
  if (withBootstrap) {
    entry.bootstrapDiagnostics = syncrun::SyncHistoryBootstrapDiagnostics{18276, 3, 18276, 9876543, 7340032, 52000, 0};
  }
  entry.traceId = "5B7E1C9A-3F0D-4E2B-9A61-0C7D2E8F4A11";
  return entry;
}

TEST_F(DiagnosticsReportTest, FullFixtureMatchesItsGolden) {
  // No write-ahead log is laid beside it, so the database has a size while the log's size reads
  // "unavailable".
  lay("Library/Messages/chat.db", 4096);
  KeychainHelper::saveDeviceId("8F14E45F-CEEA-467A-9B36-54E2C2F1A0D3");
  KeychainHelper::saveUserId("user_01HZX4N6");

  SyncHistoryEntry manual;
  manual.timestamp = at("2026-12-16T09:30:45.500Z");
  manual.status = SyncHistoryEntry::Status::success;
  manual.trigger = SyncRunTrigger::manual;
  manual.conversations = 42;
  manual.messages = 18240;
  manual.payloadBytes = 7341000;
  manual.durationMs = 61000;
  // No trace id: the recent runs say "unknown".
  OnboardingMessageStatsSummary stats;
  // A failed scan with no message set, which takes the builder's "unknown" fallback for the error
  // line.
  stats.success = false;
  stats.totalSentMessages = 0;
  stats.scannedMessages = 120;
  stats.uniqueContactCount = 3;
  stats.uniqueWords = 512;
  stats.sentCountMs = 4;
  stats.topContactMs = 12;
  stats.wordsMs = 30;
  stats.totalMs = 46;

  const std::vector<std::string> logs = {
      "recent_logs:", "  2026-12-16T09:12:00.130Z [sync-session] notice sync_run_completed status=failure"};
  const std::string report =
      makeSyncDiagnosticsReport(stats, {manual, onboardingRun(true)}, logs, sources_);
  compareWithGolden(report, "diagnostics_report_full.txt");
  // The onboarding run is shown under "sync:" although the manual one is newer.
  EXPECT_NE(report.find("sync:\n  trigger: onboarding\n"), std::string::npos);
  EXPECT_EQ(report.find("serialization_ms"), std::string::npos);
  // The two leading spaces matter: "bootstrap_upload_ms" is in the report and contains
  // "upload_ms", but not directly after the indentation.
  EXPECT_EQ(report.find("  upload_ms"), std::string::npos);

  // The same entry without bootstrap figures shows both zero times.
  const std::string plain = makeSyncDiagnosticsReport(std::nullopt, {onboardingRun(false)}, logs, sources_);
  // One unbroken stretch of text also proves that no bootstrap line stands between the total and
  // the error.
  EXPECT_NE(plain.find("\n  serialization_ms: 0 ms\n  upload_ms: 0 ms\n  total_ms: 95120 ms\n  error: "),
            std::string::npos);
  // A successful scan has no error line.
  stats.success = true;
  // The history is empty, so the sync section cannot add an error line and a match could come only
  // from the scan.
  EXPECT_EQ(makeSyncDiagnosticsReport(stats, {}, logs, sources_).find("  error:"), std::string::npos);
}

// Places the database in the other folder the locator accepts, this time with its write-ahead log.
// The sizes count in decimal units: 2048 is 2.048 KB, shown as 2, and 1500000 is 1.5 MB.
TEST_F(DiagnosticsReportTest, WriteAheadLogSize) {
  lay("Library/Application Support/Chat/chat.db", 2048);
  lay("Library/Application Support/Chat/chat.db-wal", 1500000);
  // The empty log vector is still a supplied value, so the builder does not read the process's own
  // log here.
  const std::string report = makeSyncDiagnosticsReport(std::nullopt, {}, std::vector<std::string>{}, sources_);
  EXPECT_NE(report.find("  found: true\n  size_bytes: 2048 (2 KB)\n  wal_size_bytes: 1500000 (1.5 MB)\n"),
            std::string::npos);
}

TEST(DiagnosticsByteCount, FileStyleTable) {
  // Pairs of neighbours pin the rounding limits. 1499 is 1.499 KB and rounds to 1, while 1500
  // rounds up to 2. 999500 is 999.5 KB, which would round to 1000 KB and so becomes 1 MB. 1049999
  // stays at 1 MB and 1050000 becomes 1.1 MB. 999950000 is 999.95 MB and moves on to 1 GB.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 (Zero KB)"},
      {1, "1 (1 byte)"},
      {999, "999 (999 bytes)"},
      {1000, "1000 (1 KB)"},
      {4096, "4096 (4 KB)"},
      {1499, "1499 (1 KB)"},
      {1500, "1500 (2 KB)"},
      {999499, "999499 (999 KB)"},
      {999500, "999500 (1 MB)"},
      {999999, "999999 (1 MB)"},
      {1000000, "1000000 (1 MB)"},
      {1049999, "1049999 (1 MB)"},
      {1050000, "1050000 (1.1 MB)"},
      {7340032, "7340032 (7.3 MB)"},
      {999949999, "999949999 (999.9 MB)"},
      {999950000, "999950000 (1 GB)"},
      {2000000000, "2000000000 (2 GB)"},
      {2345678901, "2345678901 (2.35 GB)"},
      {1234567890123, "1234567890123 (1.23 TB)"},
      {INT64_MAX, "9223372036854775807 (9.22 EB)"},
      {-4096, "-4096 (-4 KB)"},
      {INT64_MIN, "-9223372036854775808 (-9.22 EB)"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(formatByteCount(bytes), text) << bytes;
  // The explicit type selects the unsigned overload. The largest value and 2^63, the first one
  // past the signed range, both show the capped size text but keep their own decimal count.
  EXPECT_EQ(formatByteCount(std::uint64_t{UINT64_MAX}), "18446744073709551615 (9.22 EB)");
  EXPECT_EQ(formatByteCount(std::uint64_t{9223372036854775808ull}), "9223372036854775808 (9.22 EB)");
  EXPECT_EQ(formatByteCount(std::uint64_t{4096}), "4096 (4 KB)");
}

// Numbering from 1 lets a test tell from the text which lines were dropped.
std::vector<std::string> numberedLines(std::size_t count) {
  std::vector<std::string> lines;
  for (std::size_t i = 1; i <= count; ++i) lines.push_back("  line " + std::to_string(i));
  return lines;
}

// Covers both sides of the line limit, then a failed read and an empty one. The fake fetches
// return fixed lines, so the shared log is not involved.
TEST(DiagnosticsRecentLogs, Sections) {
  const runtime::Date now = at("2026-12-16T09:41:07.250Z");
  std::optional<runtime::Date> askedSince;
  const auto exactly = makeRecentLogsSection(now, [&](runtime::Date since) {
    askedSince = since;
    return numberedLines(1500);
  });
  EXPECT_EQ(askedSince, at("2026-12-16T09:11:07.250Z"));
  // Exactly 1500 lines plus the heading: the limit itself does not truncate.
  ASSERT_EQ(exactly.size(), 1501u);
  EXPECT_EQ(exactly[1], "  line 1");

  const auto over = makeRecentLogsSection(now, [](runtime::Date) { return numberedLines(1501); });
  ASSERT_EQ(over.size(), 1502u);
  EXPECT_EQ(over[0], "recent_logs:");
  EXPECT_EQ(over[1], "  (truncated to the last 1500 of 1501 lines)");
  EXPECT_EQ(over[2], "  line 2");
  EXPECT_EQ(over.back(), "  line 1501");

  EXPECT_EQ(makeRecentLogsSection(now, [](runtime::Date) -> std::vector<std::string> {
              throw std::runtime_error("log store unavailable");
            }),
            (std::vector<std::string>{"recent_logs:", "  unavailable"}));
  EXPECT_EQ(makeRecentLogsSection(now, [](runtime::Date) { return std::vector<std::string>{}; }),
            (std::vector<std::string>{"recent_logs:", "  none"}));
}

TEST(DiagnosticsRecentLogs, ReadsTheProgramsOwnLinesFromTheRing) {
  syncrun::testing::LogLines capture;
  // Entries take their time from this clock. The first is written at 09:40:00 and the rest at
  // 09:41:00, so a read from 09:40:30 on leaves out only the first on account of its age.
  auto clock = std::make_shared<runtime::VirtualClock>(at("2026-12-16T09:40:00.000Z"));
  LogBackend& backend = LogBackend::shared();
  backend.setClock(clock);
  backend.write(LogLevel::notice, PandrelLog::subsystem, "sync-session", "too old");
  clock->advance(std::chrono::minutes(1));
  PandrelLog::logger(PandrelLogCategory::syncSession).error("sync_upload_failed error=%{private}s", "secret detail");
  // The cast makes a level the report has no word for, which must come out as "log".
  backend.write(static_cast<LogLevel>(9), PandrelLog::subsystem, "app", "odd level");
  // Recent enough to be listed, so only the subsystem check can keep it out.
  backend.write(LogLevel::notice, "com.example.other", "app", "someone else's line");
  // The backend is shared by the whole process, so the system clock is put back before the checks
  // and later tests do not log at a frozen time.
  backend.setClock(std::make_shared<runtime::SystemClock>());

  const auto lines = fetchRecentAppLogLines(at("2026-12-16T09:40:30.000Z"));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "  2026-12-16T09:41:00.000Z [sync-session] error sync_upload_failed error=<private>",
                       "  2026-12-16T09:41:00.000Z [app] log odd level"}));

  // Read on the pool, never on the calling thread.
  const std::thread::id caller = std::this_thread::get_id();
  // Written on the pool thread and read here only after get() has returned, so the two accesses do
  // not overlap. get() also keeps this local alive for as long as the task uses it.
  std::thread::id reader;
  auto task = loadRecentLogLines([&](runtime::Date) {
    reader = std::this_thread::get_id();
    return std::vector<std::string>{"  a line"};
  });
  EXPECT_EQ(task.get(), (std::vector<std::string>{"recent_logs:", "  a line"}));
  EXPECT_TRUE(reader != caller);
}

// The link enters through ready-made log lines, past the masking done when an entry is logged, so
// only the redaction of the finished text can remove it. The scheme and host stay readable while
// the query is replaced.
TEST_F(DiagnosticsReportTest, PairingLinksAreRedacted) {
  const std::vector<std::string> logs = {
      "recent_logs:",
      "  2026-12-16T09:40:00.000Z [pairing] notice pairing_link_shown link=pandrel://pair?c=K7Q2&t=tok123&s=pairsecret"};
  const std::string report = makeSyncDiagnosticsReport(std::nullopt, {}, logs, sources_);
  EXPECT_NE(report.find("link=pandrel://pair?[REDACTED]"), std::string::npos);
  EXPECT_EQ(report.find("pairsecret"), std::string::npos);
  EXPECT_EQ(report.find("tok123"), std::string::npos);
}

}  // namespace
}  // namespace pandrel::shell
