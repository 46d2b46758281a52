// The sync run's performance transaction against a recorder that keeps its spans, breadcrumbs and
// journey entries.
#include "sync/sync_performance_transaction.h"

#include <gtest/gtest.h>

#include "core/connect/http_client.h"
#include "sync/sync_performance_recorder_test_support.h"

namespace pandrel::syncrun {
namespace {

using testing::RecordedSpan;
using testing::RecordingPerformanceRecorder;
using Stage = SyncPerformanceTransaction::Stage;
using FinishStatus = SyncPerformanceTransaction::FinishStatus;

// Three stages give 1 + 3 = 4 spans, 1 + 3 * 2 + 1 = 8 journey entries and 3 * 2 = 6 breadcrumbs.
// Two stages of the enum are left out, since the transaction demands no fixed sequence.
TEST(SyncPerformanceTransactionTest, RecordsEveryStageInTheReporterTheJourneyAndTheBreadcrumbs) {
  auto recorder = std::make_shared<RecordingPerformanceRecorder>();
  SyncPerformanceTransaction transaction(recorder);
  // An assertion that stops the test, because the next lines index into the vector.
  ASSERT_EQ(recorder->spans.size(), 1u);
  EXPECT_EQ(recorder->spans[0]->name, "sync.bootstrap");
  EXPECT_EQ(recorder->spans[0]->operation, "sync");
  ASSERT_EQ(recorder->journeyNames(), (std::vector<std::string>{"operation_started"}));
  EXPECT_EQ(recorder->journey[0].sentryTraceId, recorder->spans[0]->traceId());
  // The opening entry has no details at all, unlike the closing entry, which has them even when it
  // names no stage.
  EXPECT_FALSE(recorder->journey[0].details);

  transaction.beginStage(Stage::prepare);
  transaction.setData({{"message_count", 7}, {"payload_bytes", 1024}});
  // Nothing ends prepare explicitly; beginning the next stage does. Both stages use payload_bytes,
  // with 1024 and 900, so a value written to the wrong span would show.
  transaction.beginStage(Stage::uploadParts, {{"payload_bytes", 900}});
  transaction.beginStage(Stage::finalize);
  transaction.setData({{"part_count", 3}});
  transaction.finish(FinishStatus::ok);

  ASSERT_EQ(recorder->spans.size(), 4u);
  const RecordedSpan& prepare = *recorder->spans[1];
  EXPECT_EQ(prepare.operation, "prepare");
  EXPECT_EQ(prepare.data, (SyncPerformanceData{{"message_count", 7}, {"payload_bytes", 1024}}));
  EXPECT_EQ(prepare.finishes, (std::vector<std::optional<crash::SpanStatus>>{std::nullopt}));
  EXPECT_EQ(recorder->spans[2]->operation, "upload_parts");
  EXPECT_EQ(recorder->spans[2]->data, (SyncPerformanceData{{"payload_bytes", 900}}));
  EXPECT_EQ(recorder->spans[3]->operation, "finalize");
  EXPECT_EQ(recorder->spans[3]->data, (SyncPerformanceData{{"part_count", 3}}));
  // The last stage ends with the run, with the plain finish of an ok stage.
  EXPECT_EQ(recorder->spans[3]->finishes, (std::vector<std::optional<crash::SpanStatus>>{std::nullopt}));
  // The root gets an explicit ok where the stages get nullopt, since finish() passes the root a
  // status in every case.
  EXPECT_EQ(recorder->spans[0]->finishes, (std::vector<std::optional<crash::SpanStatus>>{crash::SpanStatus::ok}));
  for (const auto& span : recorder->spans) EXPECT_EQ(span->traceId(), recorder->spans[0]->traceId());

  EXPECT_EQ(recorder->journeyNames(),
            (std::vector<std::string>{"operation_started", "operation_stage_started", "operation_stage_completed",
                                      "operation_stage_started", "operation_stage_completed",
                                      "operation_stage_started", "operation_stage_completed", "operation_completed"}));
  // Entry 3 is the start of the second stage: 0 opens the operation, 1 and 2 are the start and
  // completion of prepare.
  EXPECT_EQ(recorder->journey[3].details->stage(), journeys::JourneyEventDetails::Stage::uploadParts);
  // The active stage is already cleared when the closing entry is made, so this holds only because
  // finish() saved it beforehand.
  EXPECT_EQ(recorder->journey.back().details->stage(), journeys::JourneyEventDetails::Stage::finalize);
  EXPECT_EQ(recorder->breadcrumbs,
            (std::vector<std::string>{"sync prepare start", "sync prepare end", "sync upload_parts start",
                                      "sync upload_parts end", "sync finalize start", "sync finalize end"}));
  EXPECT_TRUE(transaction.isFinished());
  EXPECT_FALSE(transaction.activeStage());
}

// Naming the active stage again is not ignored: the root and two finalize spans make 3.
TEST(SyncPerformanceTransactionTest, BeginningTheActiveStageAgainEndsItAsOkAndStartsANewSpan) {
  auto recorder = std::make_shared<RecordingPerformanceRecorder>();
  SyncPerformanceTransaction transaction(recorder);
  transaction.beginStage(Stage::finalize);
  transaction.beginStage(Stage::finalize, {{"part_count", 2}});
  ASSERT_EQ(recorder->spans.size(), 3u);
  EXPECT_EQ(recorder->spans[1]->finishes, (std::vector<std::optional<crash::SpanStatus>>{std::nullopt}));
  // Still open, because nothing has ended the second stage and the class has no destructor of its
  // own that would.
  EXPECT_TRUE(recorder->spans[2]->finishes.empty());
  EXPECT_EQ(recorder->journeyNames(),
            (std::vector<std::string>{"operation_started", "operation_stage_started", "operation_stage_completed",
                                      "operation_stage_started"}));
}

TEST(SyncPerformanceTransactionTest, AFailedOrCancelledRunEndsItsStageWithoutACompletedEntry) {
  struct Case {
    // nullopt ends the run before any stage has begun.
    std::optional<Stage> stage;
    FinishStatus status;
    // Expected on the root span and, when there is one, on the stage's span too.
    crash::SpanStatus spanStatus;
    std::string closing;
    std::optional<journeys::JourneyEventDetails::Stage> closingStage;
  };
  // Both unsuccessful outcomes, each with and without an active stage. A failed run shows as
  // internalError on the spans and as operation_failed in the journey.
  const std::vector<Case> cases = {
      {Stage::uploadParts, FinishStatus::failed, crash::SpanStatus::internalError, "operation_failed",
       journeys::JourneyEventDetails::Stage::uploadParts},
      {Stage::prepare, FinishStatus::cancelled, crash::SpanStatus::cancelled, "operation_cancelled",
       journeys::JourneyEventDetails::Stage::prepare},
      {std::nullopt, FinishStatus::cancelled, crash::SpanStatus::cancelled, "operation_cancelled", std::nullopt},
      {std::nullopt, FinishStatus::failed, crash::SpanStatus::internalError, "operation_failed", std::nullopt},
  };
  for (const Case& c : cases) {
    // The cases share one loop body, so a failure message needs this to say which was running,
    // such as "operation_failed in upload_parts".
    SCOPED_TRACE(c.closing + (c.stage ? " in " + std::string(rawValue(*c.stage)) : " before any stage"));
    auto recorder = std::make_shared<RecordingPerformanceRecorder>();
    SyncPerformanceTransaction transaction(recorder);
    if (c.stage) transaction.beginStage(*c.stage);
    transaction.finish(c.status);
    if (c.stage) {
      EXPECT_EQ(recorder->spans[1]->finishes, (std::vector<std::optional<crash::SpanStatus>>{c.spanStatus}));
      // The end breadcrumb is left even though the stage did not complete.
      EXPECT_EQ(recorder->breadcrumbs.back(), "sync " + std::string(rawValue(*c.stage)) + " end");
    }
    EXPECT_EQ(recorder->spans[0]->finishes, (std::vector<std::optional<crash::SpanStatus>>{c.spanStatus}));
    const auto names = recorder->journeyNames();
    // With a stage begun, the journey then holds its start but no completion, and the closing
    // entry tells how it ended.
    EXPECT_EQ(std::count(names.begin(), names.end(), "operation_stage_completed"), 0);
    ASSERT_EQ(names.back(), c.closing);
    // Checked apart from the stage, because a run without one still has details here, only with an
    // empty stage inside.
    ASSERT_TRUE(recorder->journey.back().details);
    EXPECT_EQ(recorder->journey.back().details->stage(), c.closingStage);

    // A second finish changes nothing.
    const auto journeyCount = recorder->journey.size();
    // ok differs from every status in the table, so a second finish that got through would add a
    // journey entry and a second status on the root.
    transaction.finish(FinishStatus::ok);
    EXPECT_EQ(recorder->journey.size(), journeyCount);
    EXPECT_EQ(recorder->spans[0]->finishes.size(), 1u);
  }
}

// The root span is open from the start, yet setData() writes only to a stage's span, so the data
// is dropped and does not land on the root. The one span and one journey entry expected are those
// the constructor leaves.
TEST(SyncPerformanceTransactionTest, DataAndStageEndsWithoutAnActiveSpanDoNothing) {
  auto recorder = std::make_shared<RecordingPerformanceRecorder>();
  SyncPerformanceTransaction transaction(recorder);
  transaction.setData({{"payload_bytes", 1}});
  // With ok, an active stage would gain a completed entry and a breadcrumb, so the counts below
  // would reveal any effect.
  transaction.finishActiveStage(crash::SpanStatus::ok);
  EXPECT_EQ(recorder->spans.size(), 1u);
  EXPECT_TRUE(recorder->spans[0]->data.empty());
  EXPECT_TRUE(recorder->breadcrumbs.empty());
  EXPECT_EQ(recorder->journey.size(), 1u);
}

TEST(SyncPerformanceTransactionTest, FinishStatusOfARunError) {
  // The generic parameter keeps each error's own type; a common base type would slice it before
  // the classifier sees it.
  const auto error = [](auto value) { return std::make_exception_ptr(value); };
  EXPECT_EQ(finishStatus(error(runtime::CancellationError())), FinishStatus::cancelled);
  // A cancelled transfer is not a task cancellation error, but its class is cancelled.
  EXPECT_EQ(finishStatus(error(connect::HTTPError(connect::HTTPError::Code::cancelled, "stopped"))),
            FinishStatus::cancelled);
  // The same type as the case above with another code, so the code decides the result here, not
  // the type.
  EXPECT_EQ(finishStatus(error(connect::HTTPError(connect::HTTPError::Code::timedOut, "slow"))), FinishStatus::failed);
  // An error of a general library type also ends as failed, the result for whatever is not classed
  // as cancelled.
  EXPECT_EQ(finishStatus(error(std::runtime_error("boom"))), FinishStatus::failed);
}

}  // namespace
}  // namespace pandrel::syncrun
