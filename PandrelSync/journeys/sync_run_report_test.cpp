// The run report's bounds, its absent-versus-zero values, and its journey session id.
#include "journeys/sync_run_report.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "journeys/journey_correlation.h"
#include "journeys/sync_report_test_support.h"
#include "runtime/task.h"

namespace pandrel::journeys {
namespace {

using Timings = SyncRunReport::Timings;

TEST(SyncRunReport, BoundsCountsSizesAndTimes) {
  SyncRunReport::Input input = sampleRunInput();
  input.conversations = -1;
  input.messages = 2'000'000'000;
  input.payloadBytes = 2'000'000'000'000;
  input.totalMs = 90'000'000;
  // Clamping happens here, before the report exists: -3 becomes 0, 90,000,000 becomes 86,400,000,
  // and the present -1 becomes a present 0 rather than absent.
  input.timings = Timings(-3, 90'000'000, 0, 1, 2, -1, std::nullopt);
  input.recordCount = 0;
  // Too large for 32 bits, so this also shows that the value is not narrowed before it is clamped.
  input.partCount = 5'000'000'000;
  const SyncRunReport report(input);
  EXPECT_EQ(report.conversations(), 0);
  EXPECT_EQ(report.messages(), 1'000'000'000);
  EXPECT_EQ(report.payloadBytes(), 1'000'000'000'000);
  EXPECT_EQ(report.totalMs(), 86'400'000);
  EXPECT_EQ(report.timings().addressbookMs(), 0);
  EXPECT_EQ(report.timings().conversationsMs(), 86'400'000);
  EXPECT_EQ(report.timings().bundleBuildMs(), std::optional<std::int64_t>(0));
  EXPECT_EQ(report.timings().persistMs(), std::nullopt);
  EXPECT_EQ(report.recordCount(), std::optional<std::int64_t>(0));  // a present 0 stays present
  EXPECT_EQ(report.partCount(), 1'000'000'000);

  // The input can be reused because the constructor takes it by value and moves the timings out of
  // its own copy.
  input.recordCount = std::nullopt;
  input.partCount = std::nullopt;
  const SyncRunReport absent(input);
  EXPECT_EQ(absent.recordCount(), std::nullopt);
  EXPECT_EQ(absent.partCount(), std::nullopt);
  EXPECT_NE(absent, report);
}

TEST(SyncRunReport, CleansTexts) {
  SyncRunReport::Input input = sampleRunInput();
  input.appBuild = "1.2 (45)";
  input.trigger = "";
  const SyncRunReport report(input);
  // The space and both brackets each become one underscore, so eight characters stay eight.
  EXPECT_EQ(report.appBuild(), "1.2__45_");
  EXPECT_EQ(report.trigger(), "unknown");
  EXPECT_EQ(report.traceId(), "3F2504E0-4F89-11D3-9A0C-0305E82C3301");  // a UUID is kept whole

  // Six characters over the limit of 64; the start is kept and the tail dropped.
  input.traceId = std::string(70, 'A');
  EXPECT_EQ(SyncRunReport(input).traceId(), std::string(64, 'A'));
  input.traceId = std::nullopt;
  EXPECT_EQ(SyncRunReport(input).traceId(), std::nullopt);
}

// The defaulted comparison relies on std::optional, where an empty value never equals a held 0.
TEST(SyncRunReport, AbsentDiffersFromZeroInEquality) {
  EXPECT_EQ(Timings(1, 2, 3, 4, 5, std::nullopt, 0), Timings(1, 2, 3, 4, 5, std::nullopt, 0));
  EXPECT_NE(Timings(1, 2, 3, 4, 5, std::nullopt, 0), Timings(1, 2, 3, 4, 5, std::nullopt, std::nullopt));
  EXPECT_EQ(SyncRunReport(sampleRunInput()), SyncRunReport(sampleRunInput()));
}

TEST(SyncRunReport, SessionIdComesFromTheRunsTask) {
  // This sets process-wide state, unlike the session bound below, which is seen inside the spawned
  // task.
  JourneyCorrelation::shared().update(JourneySessionContext{"source", "published", std::nullopt, std::nullopt});
  const JourneySessionContext bound{"source", "run-session", std::nullopt, std::nullopt};
  // Waiting on get() keeps the captured reference to the bound session valid while the task runs.
  const auto inside = runtime::spawn([&] {
    return JourneyOperationContext::withSession(bound, [&] { return SyncRunReport(sampleRunInput()).journeySessionId(); });
  }).get();
  EXPECT_EQ(inside, "run-session");
  EXPECT_EQ(SyncRunReport(sampleRunInput()).journeySessionId(), std::nullopt);  // names a trace, outside its run
  // Without a trace id the report falls back to the published session, even outside a run.
  SyncRunReport::Input untraced = sampleRunInput();
  untraced.traceId = std::nullopt;
  EXPECT_EQ(SyncRunReport(untraced).journeySessionId(), "published");
  // Clears the shared session so that tests run later in this process do not pick it up.
  JourneyCorrelation::shared().update(std::nullopt);
}

TEST(SyncRunReport, OutcomeAndModeRawValues) {
  EXPECT_EQ(rawValue(SyncRunReport::Outcome::cancelled), "cancelled");
  EXPECT_EQ(rawValue(SyncRunReport::Mode::delta), "delta");
  EXPECT_EQ(fromRawValue<SyncRunReport::Outcome>("failure"), SyncRunReport::Outcome::failure);
  // Matching is case-sensitive, and an unknown text gives an empty optional instead of a default
  // case.
  EXPECT_EQ(fromRawValue<SyncRunReport::Outcome>("Success"), std::nullopt);
  EXPECT_EQ(fromRawValue<SyncRunReport::Mode>("full"), SyncRunReport::Mode::full);
}

}  // namespace
}  // namespace pandrel::journeys
