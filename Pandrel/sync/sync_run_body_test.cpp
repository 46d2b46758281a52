// The run body through the controller, with the status fetch and the export scripted: the order of
// its steps, what it hands the export, the success path's effects, and the failures before the
// export that build nothing.
#include "sync/sync_run_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "sync/sync_performance_recorder_test_support.h"
#include "sync/sync_run_fixture_test_support.h"
#include "sync/sync_state_client.h"
#include "sync/upload_error.h"

namespace pandrel::syncrun {
namespace {

using namespace std::chrono_literals;

// The scripted steps capture the fixture, not copies of its fields, so a test can change
// latestSeq_, statusError_ or result_ at any point before the run reaches them. Each step adds to
// steps_, which lets a test check both the order and the absence of a step.
class SyncRunBodyTest : public testing::SyncRunFixture {
 protected:
  // The body over the scripted steps; the export plays the progress of a three-part upload and
  // returns `result_`.
  std::shared_ptr<SyncRunController> makeController() {
    SyncRunBodyDependencies deps;
    deps.adoptPendingSyncKey = [this](const std::string& userId) { steps_.push_back("adopt " + userId); };
    deps.fetchLatestSequence = [this](std::stop_token stop) -> std::int64_t {
      steps_.push_back("status");
      // Lets a test act while the fetch is under way: statusHeld_ says the step was reached, then
      // the step blocks. None of these tests sets releaseStatus_, so the stop token of a cancelled
      // run is what ends the wait.
      if (holdStatus_) {
        statusHeld_.set(true);
        releaseStatus_.wait(stop);
      }
      // A scripted error takes precedence, so latestSeq_ has no effect when statusError_ is set.
      if (statusError_) std::rethrow_exception(statusError_);
      return latestSeq_;
    };
    // Only a 401 becomes an authentication error. Another client error, such as a 503, leaves its
    // handler without returning, and the catch-all absorbs foreign exceptions, so both reach the
    // general error at the end.
    deps.mapBaselineFetchError = [this](const std::exception_ptr& error) -> std::exception_ptr {
      steps_.push_back("map");
      try {
        std::rethrow_exception(error);
      } catch (const sync::SyncStateClientError& e) {
        if (e.kind() == sync::SyncStateClientError::Kind::httpStatus && e.status() == 401) {
          return std::make_exception_ptr(UploadError::authenticationRequired());
        }
      } catch (...) {
      }
      return std::make_exception_ptr(std::runtime_error("Could not fetch the server sync baseline"));
    };
    deps.exportSnapshot = [this](const SyncRunExportContext& context, std::int64_t baseline,
                                 SyncPerformanceTransaction& transaction,
                                 const SyncRunProgressCallbacks& callbacks) -> SyncUploadExecutionResult {
      steps_.push_back("export " + context.userId + " " + std::to_string(baseline));
      exportContext_ = context;
      // Read before the export does anything else, so it shows the stage the body itself had
      // begun.
      activeStage_ = transaction.activeStage();
      callbacks.onStage(SyncUploadStage{SyncUploadStageKind::presigning, 0, 1, std::string("Building full sync bundle")});
      callbacks.onBuildProgress(engine::SyncBootstrapBuildProgress{"building_parts", 1, 3, 10, 100});
      // Needed as the last build event: it clears the flag that "building_parts" set, which the
      // manual run test checks at its end.
      callbacks.onBuildProgress(engine::SyncBootstrapBuildProgress{"bundle_ready", 3, 3, 30, 300});
      callbacks.onPlan(SyncUploadPlanSnapshot{0, 3, 300, 0});
      callbacks.onPartBytes(SyncUploadByteProgress{0, 100, 100});
      callbacks.onPartsCommitted(3, 3);
      // The only place in these tests where the clock is moved. It makes a successful run last
      // 2000 ms, unlike the 900 ms in the summary, so a mix-up of the two would show.
      clock_->advance(2s);
      return result_;
    };
    deps.recorder = recorder_;
    // Wraps the body so that finished_ is set on each return, early exits included. At that moment
    // handlers the body queued may still be waiting on the controller's queue.
    return makeControllerWithBody([this, body = makeRunSync(std::move(deps))](SyncRunController& controller,
                                                                               const SyncExecutionContext& context) {
      body(controller, context);
      finished_.set(true);
    });
  }

  // The durations differ from one another (900 in total, 700 for the build, 250 for the upload, 5
  // for the address book), so a report that takes the wrong one fails.
  SyncUploadExecutionResult result() const {
    SyncUploadExecutionResult r;
    r.summary.success = true;
    r.summary.conversationsSent = 4;
    r.summary.messagesSent = 120;
    r.summary.addressbookMs = 5;
    r.summary.totalMs = 900;
    // A fixed time unrelated to the run, so the check of lastSyncedAt proves that the store takes
    // it from the result.
    r.syncedAt = runtime::Date(std::chrono::seconds(1'800'000'000));
    r.totalRecordCount = 150;
    r.uploadedPageCount = 3;
    r.bootstrapDiagnostics = SyncHistoryBootstrapDiagnostics{150, 3, 140, 4000, 300, 700, 250};
    r.bootstrapSnapshotId = "v1-bootstrap-X";
    r.uploadMs = 250;
    r.uploadedPayloadBytes = 4000;
    return r;
  }

  std::vector<std::string> steps_;
  std::int64_t latestSeq_ = 41;
  std::exception_ptr statusError_;
  bool holdStatus_ = false;
  runtime::OneShot<bool> statusHeld_;
  runtime::OneShot<bool> releaseStatus_;
  // result() reads no member, so it can be called while the fixture is still being constructed.
  SyncUploadExecutionResult result_ = result();
  std::optional<SyncRunExportContext> exportContext_;
  std::optional<SyncPerformanceTransaction::Stage> activeStage_;
  std::shared_ptr<testing::RecordingPerformanceRecorder> recorder_ = std::make_shared<testing::RecordingPerformanceRecorder>();
};

TEST_F(SyncRunBodyTest, AManualRunSucceedsWithHistoryReportAndEventButNoScore) {
  const auto controller = makeController();
  const std::string trace = run(*controller);

  EXPECT_EQ(steps_, (std::vector<std::string>{"adopt user-1", "status", "export user-1 41"}));
  ASSERT_TRUE(exportContext_);
  EXPECT_EQ(exportContext_->chatDbPath, (dir_ / "home/Library/Messages/chat.db").string());
  EXPECT_EQ(activeStage_, SyncPerformanceTransaction::Stage::prepare);
  // Pins the order as well as the text: the run is completed before the upload line is written.
  // The same run gives 2000 ms in the first of them, measured by the clock, and 900 ms in the
  // second, from the summary.
  EXPECT_EQ(log_.lines("sync-session"),
            (std::vector<std::string>{
                "notice sync_run_started trace_id=" + trace + " trigger=manual",
                "info sync_seq_baseline_seeded_from_server latest_seq=41",
                "notice sync_run_completed trace_id=" + trace + " status=success trigger=manual elapsed_ms=2000",
                "notice sync_upload_completed trace_id=" + trace +
                    " trigger=manual messages=120 conversations=4 elapsed_ms=900"}));

  SyncProgressStore& store = controller->progress();
  EXPECT_EQ(store.lastSyncedAt().get(), result_.syncedAt);
  EXPECT_EQ(store.lastError().get(), std::nullopt);
  EXPECT_EQ(store.lastBootstrapSnapshotId().get(), "v1-bootstrap-X");
  EXPECT_FALSE(store.isSyncing().get());
  // The committing stage published by applyUploadResult() must not outlast the run.
  EXPECT_EQ(store.uploadStage().get(), std::nullopt);
  const std::vector<SyncHistoryEntry> history = store.syncHistory().get();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history.front().status, SyncHistoryEntry::Status::success);
  EXPECT_EQ(history.front().bootstrapDiagnostics, result_.bootstrapDiagnostics);
  EXPECT_EQ(history.front().traceId, trace);

  // No score entry, because finishSuccessfulRun() asks for one only when the trigger is
  // onboarding.
  EXPECT_EQ(reports_.order, (std::vector<std::string>{"run", "analytics"}));
  const journeys::SyncRunReport& report = reports_.runs.front();
  EXPECT_EQ(report.outcome(), journeys::SyncRunReport::Outcome::success);
  EXPECT_EQ(report.traceId(), trace);
  EXPECT_EQ(report.messages(), 120);
  EXPECT_EQ(report.conversations(), 4);
  EXPECT_EQ(report.payloadBytes(), 4000);
  // The measured time was used; the fallback would have given 900 + 250 = 1150.
  EXPECT_EQ(report.totalMs(), 2000);
  EXPECT_EQ(report.timings().uploadMs(), 250);
  EXPECT_EQ(report.timings().bundleBuildMs(), 700);
  EXPECT_EQ(report.recordCount(), 150);
  EXPECT_EQ(report.partCount(), 3);

  // The transaction ended ok and carries the run's operation id, hashed.
  ASSERT_FALSE(recorder_->spans.empty());
  EXPECT_TRUE(recorder_->spans.front()->tags.contains("operation_id"));
  // Read on the controller's queue, where handleBuildProgress() writes the flag.
  EXPECT_EQ(controller->queue().sync([&] { return controller->isBootstrapBuildInProgress(); }), false);
}

TEST_F(SyncRunBodyTest, AnOnboardingRunScoresTheUser) {
  const auto controller = makeController();
  run(*controller, SyncRunTrigger::onboarding);
  // The score comes last, after both reports of the same run.
  EXPECT_EQ(reports_.order, (std::vector<std::string>{"run", "analytics", "score user-1"}));
}

// With no pages the position max(0 - 1, 0) is 0 and the total max(0, 1) is 1.
TEST_F(SyncRunBodyTest, AResultWithoutPagesOrSnapshotIdCommitsAtZeroOfOne) {
  result_.uploadedPageCount = 0;
  result_.bootstrapSnapshotId.reset();
  const auto controller = makeController();
  std::vector<std::optional<SyncUploadStage>> stages;
  // The stage is gone again once the run has ended, so the test collects each published value
  // instead of reading the final one.
  auto subscription = controller->progress().uploadStage().publisher().sink(
      [&](const std::optional<SyncUploadStage>& stage) { stages.push_back(stage); });
  run(*controller);
  const SyncUploadStage committing{SyncUploadStageKind::committing, 0, 1, std::nullopt};
  EXPECT_NE(std::find(stages.begin(), stages.end(), std::optional(committing)), stages.end());
  EXPECT_EQ(controller->progress().lastBootstrapSnapshotId().get(), std::nullopt);
}

TEST_F(SyncRunBodyTest, FailuresBeforeTheExportBuildNothing) {
  struct Case {
    const char* name;
    std::exception_ptr statusError;
    std::int64_t latestSeq;
    std::string status;
  };
  // The first two cases fail in the fetch. In the last two the fetch succeeds and the body rejects
  // the number itself: the maximum has no successor, and -1 is below the range.
  const std::vector<Case> cases = {
      {"status 401", std::make_exception_ptr(sync::SyncStateClientError::httpStatus(401)), 0, "auth-failure"},
      {"status 503", std::make_exception_ptr(sync::SyncStateClientError::httpStatus(503)), 0, "error"},
      {"no sequence after the latest", nullptr, std::numeric_limits<std::int64_t>::max(), "error"},
      {"negative sequence", nullptr, -1, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    steps_.clear();
    // A one-shot stays set, so without a new one the second case could take the first run's finish
    // for its own.
    finished_ = runtime::OneShot<bool>();
    statusError_ = c.statusError;
    latestSeq_ = c.latestSeq;
    const auto controller = makeController();
    const std::string trace = run(*controller);
    // "map" appears for the bad sequences too, since they are thrown inside the fetch's try block,
    // and no export step follows.
    EXPECT_EQ(steps_, (std::vector<std::string>{"adopt user-1", "status", "map"}));
    // The duration is 0 because only the scripted export advances the clock, and it is never
    // reached.
    EXPECT_EQ(log_.linesStartingWith("sync-session", "sync_run_completed"),
              std::vector<std::string>{"notice sync_run_completed trace_id=" + trace + " status=" + c.status +
                                       " trigger=manual elapsed_ms=0"});
  }
}

TEST_F(SyncRunBodyTest, ACancelDuringTheStatusCallBuildsAndReportsNothing) {
  holdStatus_ = true;
  const auto controller = makeController();
  log_.clear();
  controller->trigger(SyncRunTrigger::manual);
  // Makes sure the cancel arrives during the fetch; an earlier one could stop the body before its
  // first step.
  statusHeld_.wait();
  controller->cancel("onboarding_restart");
  // Once the body has returned, whatever it was going to queue has been handed over, so settling
  // afterwards covers it.
  finished_.wait();
  settle(*controller);
  // No "map": the held fetch returns normally once stopped, and the check after it ends the run.
  // The single completion line comes from cancel(), as the body's own failure handler is dropped
  // for a run that is no longer current.
  EXPECT_EQ(steps_, (std::vector<std::string>{"adopt user-1", "status"}));
  EXPECT_EQ(log_.linesStartingWith("sync-session", "sync_run_completed").size(), 1u);
  EXPECT_TRUE(reports_.order.empty());
  EXPECT_TRUE(controller->progress().syncHistory().get().empty());
  EXPECT_EQ(controller->progress().lastError().get(), std::nullopt);
}

}  // namespace
}  // namespace pandrel::syncrun
