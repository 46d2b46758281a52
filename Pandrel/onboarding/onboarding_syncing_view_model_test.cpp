/*
 * Runs the view model through complete, failing and cancelled first syncs and checks what it
 * publishes, what it sends to the service and at which second. Input reaches the model from two
 * sides: upload progress published into the controller's store, and edits to service_.remote,
 * which the model sees only at its next poll. Polls, retries and the completion hold follow the
 * test clock, so a test that edits the remote run must then advance past the current poll gap. The
 * service, the store and the controller are shared by all models of one test, so tables that loop
 * over cases cancel the model, reset the remote run and count local runs cumulatively.
 */
#include "onboarding/onboarding_syncing_view_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "onboarding/onboarding_sync_test_support.h"

namespace pandrel::onboarding {
namespace {

using namespace testing;
using syncrun::SyncUploadStage;
using syncrun::SyncUploadStageKind;

sync::ChunkProgress parts(std::int64_t uploaded, std::int64_t total) {
  sync::ChunkProgress progress;
  progress.uploaded = uploaded;
  progress.total = total;
  return progress;
}

syncrun::SyncUploadTelemetrySnapshot bytes(std::int64_t uploaded, std::int64_t total) {
  syncrun::SyncUploadTelemetrySnapshot telemetry;
  telemetry.uploadedBytes = uploaded;
  telemetry.totalBytes = total;
  return telemetry;
}

// The helpers bring a model to the two states most tests begin from: local run under way, and
// local upload finished. They rely on the fixture's clock and service still being in their initial
// state unless the test has changed them first.
class OnboardingSyncingViewModelTest : public OnboardingSyncFixture {
 protected:
  // A model started at the fixture's beginning, its workflow through and its local run begun.
  std::shared_ptr<OnboardingSyncingViewModel> startSyncing(std::size_t runsBefore = 0) {
    // The order matters: drive() gets the service's start call through, which is what triggers the
    // local run; awaitRuns then waits for that run, and only afterwards is there store activity to
    // deliver. runsBefore counts the runs the fixture's controller has already begun, because that
    // count carries over from one model to the next.
    const auto model = makeModel();
    model->start("iphone-1");
    drive();
    awaitRuns(runsBefore + 1);
    deliverStoreSignal();
    return model;
  }
  // ... and its local upload finished.
  std::shared_ptr<OnboardingSyncingViewModel> startAndUpload() {
    const auto model = startSyncing();
    // std::nullopt means the run ended without an error; a string here would make it a failed
    // upload and lead to the failure screen instead.
    finishRun(std::nullopt);
    return model;
  }

  // Every bar value published, with whether it animated.
  void recordBar(const OnboardingSyncingViewModel& model) {
    barSubscription_ = model.progress().publisher().sink([this](const OnboardingSyncProgress& p) { bar_.push_back(p); });
  }
  std::vector<double> barValues() const {
    std::vector<double> values;
    // Compares with the last value kept, not with all earlier ones. Repeats such as 0.12, 0.12
    // collapse into one entry, while a step back such as 0.74, 0.70 would stay visible and break
    // the sorted check.
    for (const auto& p : bar_) {
      if (values.empty() || std::abs(values.back() - p.fraction) > 1e-9) values.push_back(p.fraction);
    }
    return values;
  }

  std::vector<OnboardingSyncProgress> bar_;
  // Declared after bar_ so that it is destroyed first: its sink appends to bar_.
  runtime::Subscription barSubscription_;
};

// ---- The bar over one first sync ----

TEST_F(OnboardingSyncingViewModelTest, TheBarOverOneFirstSync) {
  // Walks one sync from start to success and pins each value of the bar. The recorder is attached
  // before start() so that no step is missed.
  const auto model = makeModel();
  recordBar(*model);
  // The first trigger is skipped: another process is syncing.
  anotherProcessSyncs_ = true;
  model->start("iphone-1");
  drive();
  EXPECT_EQ(model->progress().get().fraction, 0.08);
  EXPECT_EQ(model->statusText().get(), "Preparing your messages");

  // The store changes before the local run has reported anything.
  main_->async([this] { store().setLastError(std::nullopt); });
  deliverStoreSignal();
  EXPECT_EQ(model->progress().get().fraction, 0.12);
  EXPECT_EQ(model->detailText().get(), "Building your encrypted sync bundle.");

  // The model's own trigger was skipped, so the test triggers the run. The model still follows it,
  // since it learns of the local upload through the store and not through a handle on the run.
  anotherProcessSyncs_ = false;
  controller_->trigger(syncrun::SyncRunTrigger::onboarding);
  awaitRuns(1);
  deliverStoreSignal();
  EXPECT_EQ(model->statusText().get(), "Building your encrypted sync");
  EXPECT_EQ(model->progress().get().fraction, 0.12);  // the empty store's 0.08 does not lower it

  // Parts drive the bar while preparing: 0.08 + 0.14 * 2/5 = 0.136. The stage's own text comes
  // first in the detail line, followed by the part count.
  publish(SyncUploadStage{SyncUploadStageKind::presigning, 0, 1, "Checking sync state"}, std::nullopt, parts(2, 5));
  EXPECT_EQ(model->detailText().get(), "Checking sync state \u00B7 Part 2/5");
  // With byte counts present the bar follows bytes, not parts: 12.5/48 gives 0.22 + 0.46 * 0.260 =
  // about 0.340, where 3/12 parts would give 0.335. Megabytes in the text are decimal, so
  // 12'500'000 bytes read as 12.5 MB.
  publish(SyncUploadStage{SyncUploadStageKind::uploading, 2, 12, std::nullopt}, bytes(12'500'000, 48'000'000),
          parts(3, 12));
  EXPECT_EQ(model->statusText().get(), "Uploading securely");
  EXPECT_EQ(model->detailText().get(), "Part 3/12 \u00B7 12.5 MB of 48 MB uploaded");
  publish(SyncUploadStage{SyncUploadStageKind::committing, 0, 1, std::nullopt}, bytes(48'000'000, 48'000'000),
          parts(12, 12));
  EXPECT_EQ(model->statusText().get(), "Finalizing secure upload");

  // The end of the local upload puts the bar at 0.74 and hands the texts over to the remote run;
  // before this point the phone's progress would not be shown.
  finishRun(std::nullopt);
  EXPECT_EQ(model->statusText().get(), "Waiting for your iPhone");
  EXPECT_EQ(model->progress().get().fraction, 0.74);

  service_.remote.status = OnboardingSyncRunStatus::receivingOnIphone;
  service_.remote.displayPhase = OnboardingSyncRunPhase::receivingOnIphone;
  service_.remote.displayProgress = 85;
  // The update time is what marks the remote run as changed and brings the poll gap back to 1 s,
  // so it gets a new value with each scripted step.
  service_.remote.updatedAt = "phone-1";
  advance(3s);
  EXPECT_EQ(model->statusText().get(), "Syncing to your iPhone");
  EXPECT_EQ(model->progress().get().fraction, 0.85);

  advanceTo(20);
  service_.remote.status = OnboardingSyncRunStatus::completed;
  service_.remote.displayPhase = OnboardingSyncRunPhase::complete;
  service_.remote.displayProgress = 100;
  service_.remote.updatedAt = "phone-2";
  // Two seconds are enough for a poll here, because a run that is receiving is polled at least
  // every 2 s. The reported 100 % is shown as 0.96 until the minimum experience is over.
  advanceTo(22);
  EXPECT_EQ(model->statusText().get(), "Finishing the first sync");
  EXPECT_EQ(model->progress().get().fraction, 0.96);
  EXPECT_FALSE(model->isComplete().get());

  // The hold ends 35 s after start(), not 35 s after the phone reported completion at about 22 s,
  // so only some 13 s remain to be waited. Checking at 34.9 and 35 pins the boundary from both
  // sides.
  advanceTo(34.9);
  EXPECT_FALSE(model->isComplete().get());
  advanceTo(35);
  EXPECT_TRUE(model->isComplete().get());
  EXPECT_EQ(model->statusText().get(), "Your iPhone is ready");
  EXPECT_EQ(model->detailText().get(), std::nullopt);
  EXPECT_EQ(model->progress().get(), (OnboardingSyncProgress{1.0, true}));

  // Distinct values in order of appearance. 0.70 is the finalizing stage, reached when all 48 MB
  // are uploaded: 0.22 + 0.46 = 0.68 would be the end of the upload range, so committing has a
  // step of its own.
  const std::vector<double> expected = {0.08, 0.12, 0.136, 0.22 + 0.46 * (12.5 / 48), 0.70, 0.74, 0.85, 0.96, 1.0};
  const std::vector<double> seen = barValues();
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_NEAR(seen[i], expected[i], 1e-12) << i;
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

  // Once complete, polls and reports have stopped and a new start is refused.
  const std::size_t callsBefore = service_.received.size();
  // Two minutes exceed the longest poll gap and the longest retry gap, 30 s each, so a leftover
  // timer would show up as an extra call.
  model->start("iphone-1");
  advance(120s);
  EXPECT_EQ(service_.received.size(), callsBefore);
  EXPECT_FALSE(model->hasPollingTask());
}

// The flag follows the status of the run record, so it turns true once the service has the run
// waiting and false as soon as a poll brings another status. Exactly one publication for each
// change is expected.
TEST_F(OnboardingSyncingViewModelTest, WhetherTheRunWaitsForThePhoneIsPublishedWithTheRun) {
  const auto model = startAndUpload();
  std::vector<bool> waits;
  const runtime::Subscription subscription =
      model->waitsForPhone().publisher().sink([&](const bool& value) { waits.push_back(value); });
  // The upload is done and the service has the run waiting.
  advance(3s);
  EXPECT_EQ(model->statusText().get(), "Waiting for your iPhone");
  EXPECT_TRUE(model->waitsForPhone().get());

  service_.remote.status = OnboardingSyncRunStatus::receivingOnIphone;
  service_.remote.displayPhase = OnboardingSyncRunPhase::receivingOnIphone;
  service_.remote.updatedAt = "phone-1";
  // A run waiting for the phone may be polled as rarely as every 30 s; 40 s guarantees that a poll
  // has picked up the new status.
  advance(40s);
  EXPECT_FALSE(model->waitsForPhone().get());
  EXPECT_EQ(waits, (std::vector<bool>{true, false}));

  model->cancel();
  EXPECT_FALSE(model->waitsForPhone().get());
}

TEST_F(OnboardingSyncingViewModelTest, ACompletionAfterTheMinimumFinishesAtOnce) {
  const auto model = startAndUpload();
  // Past the 35 s minimum before the phone reports completion, so no time is left to hold and the
  // poll that sees it completes directly. The following 30 s cover the longest possible poll gap.
  advanceTo(40);
  service_.remote.status = OnboardingSyncRunStatus::completed;
  service_.remote.displayProgress = 100;
  service_.remote.updatedAt = "done";
  advance(30s);
  const auto polls = service_.timesOf("fetch");
  ASSERT_FALSE(polls.empty());
  EXPECT_TRUE(model->isComplete().get());
  EXPECT_FALSE(model->hasCompletionHoldTask());
  EXPECT_EQ(model->statusText().get(), "Your iPhone is ready");
}

// ---- Polling ----

TEST_F(OnboardingSyncingViewModelTest, PollsBackOffWhileTheRunStandsStill) {
  struct Case {
    std::string name;
    OnboardingSyncRunStatus status;
    std::optional<double> changeAt;  // the run's update time changes then
    std::vector<double> polls;
  };
  const std::vector<Case> cases = {
      {"waiting", OnboardingSyncRunStatus::waitingForIphone, std::nullopt, {0, 1, 2, 3, 5, 9, 17, 33, 63, 93}},
      {"receiving", OnboardingSyncRunStatus::receivingOnIphone, std::nullopt, {0, 1, 2, 3, 5, 7, 9, 11}},
      {"waiting, then changed", OnboardingSyncRunStatus::waitingForIphone, 10.0, {0, 1, 2, 3, 5, 9, 17, 18, 19, 20, 22}},
  };
  std::size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto model = makeModel();
    // The clock runs on from one case to the next, so poll times are taken relative to this
    // model's start.
    const double startedAt = seconds();
    model->start("iphone-1");
    drive();
    awaitRuns(++runs);
    // Set after drive(), so the poll that ran with the start still saw the service's initial
    // record and the one at 1 s is the first to see this status.
    service_.remote.status = c.status;
    service_.received.clear();
    std::vector<double> polls;
    const double end = c.polls.back();
    // Half-second steps let the change land at exactly 10 s, between the polls at 9 and 17. The
    // poll at 17 notices it and the gaps begin again: 18, 19, 20, 22. Running half a second past
    // the last expected poll would reveal one that comes too early.
    for (double t = 0.5; t <= end + 0.5; t += 0.5) {
      if (c.changeAt && std::abs(t - *c.changeAt) < 1e-9) service_.remote.updatedAt = "changed";
      advanceTo(startedAt + t);
    }
    for (const double at : service_.timesOf("fetch")) polls.push_back(at - startedAt);
    polls.insert(polls.begin(), 0);  // the first poll ran with the start
    EXPECT_EQ(polls, c.polls);
    model->cancel();
    service_.resetRun();
  }
}

// Failed polls are retried every second without back-off, even while the run waits for the phone.
// The 30th failure in a row uses up the budget, so it is logged like the others but no poll
// follows it, although 120 s leave time for many more.
TEST_F(OnboardingSyncingViewModelTest, ThirtyFailedPollsInARowGiveUp) {
  const auto model = startAndUpload();
  service_.received.clear();
  service_.failEveryFetch = networkError();
  advance(120s);
  const auto polls = service_.timesOf("fetch");
  ASSERT_EQ(polls.size(), 30u);
  for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_NEAR(polls[i] - polls[i - 1], 1.0, 1e-9);
  EXPECT_EQ(model->statusText().get(), "Couldn't confirm iPhone sync");
  EXPECT_EQ(model->errorMessage().get(),
            "Your iPhone may be ready, but this Mac couldn't confirm the final sync status. Check your connection and "
            "try again.");
  EXPECT_EQ(model->detailText().get(), model->errorMessage().get());
  EXPECT_EQ(log_.linesStartingWith("onboarding", "onboarding_sync_poll_retry").size(), 30u);
  EXPECT_FALSE(model->hasPollingTask());
}

// 58 failures in all exceed the budget of 30, yet tracking goes on because the 29 of each batch
// are separated by successful polls. 40 s cover the first batch at one poll a second and leave
// time for a success before the second batch is queued.
TEST_F(OnboardingSyncingViewModelTest, ASuccessfulPollResetsTheFailureCount) {
  const auto model = startAndUpload();
  service_.received.clear();
  for (int i = 0; i < 29; ++i) service_.fetchErrors.push_back(networkError());
  advance(40s);
  for (int i = 0; i < 29; ++i) service_.fetchErrors.push_back(networkError());
  advance(60s);
  EXPECT_EQ(model->statusText().get(), "Waiting for your iPhone");
  EXPECT_TRUE(model->hasPollingTask());
}

// ---- Reports ----

TEST_F(OnboardingSyncingViewModelTest, ReportsAreCoalescedAndSentOneAtATime) {
  const auto model = startSyncing();
  service_.received.clear();
  // Three store signals while the first report is still on its way: the middle one is never sent.
  const auto signal = [this](std::int64_t uploaded) {
    main_->async([this, uploaded] {
      syncrun::UploadProgressPublication publication;
      publication.chunkProgress = syncrun::UploadProgressValue<sync::ChunkProgress>::set(parts(uploaded, 10));
      publication.uploadStage = syncrun::UploadProgressValue<SyncUploadStage>::set(
          SyncUploadStage{SyncUploadStageKind::uploading, uploaded, 10, std::nullopt});
      store().applyUploadProgress(publication);
    });
    // Only the main queue is run here, which lets the model react to the store while its service
    // call remains unfinished. Running the calls as well would send each report separately and
    // there would be nothing to coalesce.
    main_->runUntilIdle();
    clock_->advance(150ms);  // the calls stay queued
  };
  signal(2);
  signal(5);
  signal(8);
  drive();
  const auto reports = service_.callsTo("update");
  ASSERT_EQ(reports.size(), 2u);
  // 2/10 gives 0.312, sent as 31, and 8/10 gives 0.588, sent as 59. The 45 of the middle signal
  // must not appear.
  EXPECT_EQ(reports[0].progress, std::llround((0.22 + 0.46 * 0.2) * 100));
  EXPECT_EQ(reports[1].progress, std::llround((0.22 + 0.46 * 0.8) * 100));
  EXPECT_EQ(reports[1].status, OnboardingSyncRunStatus::uploading);
  EXPECT_EQ(reports[1].phase, OnboardingSyncRunPhase::uploadingSecurely);
}

// A report is dropped when status and phase are unchanged, less than 1 s has passed since the last
// accepted one and the percentage moved by less than 3. From the initial 8, 1/7 gives 10 and 3/14
// gives 11, so at 0.5 s only the second is sent; at 1.0 s the age alone is enough for 10 to go
// out.
TEST_F(OnboardingSyncingViewModelTest, UnchangedReportsWithinASecondAreDropped) {
  struct Case {
    double after;  // seconds after the initial report (created, preparing, 8)
    std::int64_t uploaded;
    std::int64_t total;  // parts, giving 8 + 14 * uploaded / total percent
    bool sent;
  };
  // 2 points within 0.5 s: dropped; 3 points: sent; 2 points 1.0 s later: sent.
  const std::vector<Case> cases = {{0.5, 1, 7, false}, {0.5, 3, 14, true}, {1.0, 1, 7, true}, {0.9, 0, 7, false}};
  std::size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    const auto model = makeModel();
    const double startedAt = seconds();
    service_.received.clear();
    model->start("iphone-1");
    drive();
    awaitRuns(++runs);
    // The initial report sets the reference for the comparison. Without it there would be nothing
    // to measure the percentage or the elapsed time against.
    ASSERT_EQ(service_.callsTo("update").size(), 1u);
    service_.received.clear();
    advanceTo(startedAt + c.after);
    main_->async([this, c] {
      syncrun::UploadProgressPublication publication;
      publication.chunkProgress = syncrun::UploadProgressValue<sync::ChunkProgress>::set(parts(c.uploaded, c.total));
      store().applyUploadProgress(publication);
    });
    drive();
    // Shows that the model has processed the store signal. Otherwise a missing report could simply
    // mean that the signal had not arrived, and the dropped cases would pass for the wrong reason.
    ASSERT_EQ(model->detailText().get(), "Preparing this Mac's first sync for iPhone. \u00B7 Part " +
                                             std::to_string(c.uploaded) + "/" + std::to_string(c.total));
    EXPECT_EQ(service_.callsTo("update").size(), c.sent ? 1u : 0u);
    // The next case starts from an empty store.
    model->cancel();
    // The empty block lets work already on the controller's queue finish before the store is
    // cleared, so the cancelled run cannot write progress into the next case.
    controller_->queue().sync([] {});
    advance(1s);
    publish(std::nullopt, std::nullopt, std::nullopt);
  }
}

// Unlike upload reports, the waiting report is kept until the service accepts it, as it is what
// tells the phone that a snapshot is ready. Attempts fall at about 0, 1, 3, 7, 15, 30, 60 and 90
// s, eight within the 100 s.
TEST_F(OnboardingSyncingViewModelTest, TheWaitingReportIsRetriedWithBackOff) {
  const auto model = startSyncing();
  service_.failEveryUpdate = networkError();
  service_.received.clear();
  finishRun(std::nullopt, "snapshot-9");
  advance(100s);
  const auto reports = service_.callsTo("update");
  ASSERT_EQ(reports.size(), 8u);
  std::vector<double> gaps;
  for (std::size_t i = 1; i < reports.size(); ++i) gaps.push_back(std::round(reports[i].at - reports[i - 1].at));
  EXPECT_EQ(gaps, (std::vector<double>{1, 2, 4, 8, 15, 30, 30}));
  for (const RunCall& report : reports) {
    EXPECT_EQ(report.status, OnboardingSyncRunStatus::waitingForIphone);
    EXPECT_EQ(report.progress, 74);
    EXPECT_EQ(report.snapshotId, "snapshot-9");
  }
  const auto retries = log_.linesStartingWith("onboarding", "onboarding_sync_progress_push_retry");
  ASSERT_EQ(retries.size(), 8u);  // the eighth waits now
  for (std::size_t i = 0; i < retries.size(); ++i) {
    EXPECT_EQ(retries[i], "debug onboarding_sync_progress_push_retry attempt=" + std::to_string(i + 1));
  }
  // Accepted at last: reporting ends, the texts never changed.
  service_.failEveryUpdate = nullptr;
  // The ninth attempt is due 30 s after the one at 90 s, that is at about 120 s. Advancing from
  // 100 to 131 s takes in that attempt, which now succeeds.
  advance(31s);
  EXPECT_EQ(service_.callsTo("update").size(), 9u);
  EXPECT_FALSE(model->hasProgressPushTask());
  EXPECT_EQ(model->statusText().get(), "Waiting for your iPhone");
  EXPECT_EQ(model->errorMessage().get(), std::nullopt);
}

// The failed 31 % report is not put back, because the 50 % one is already waiting: 0.22 + 0.46 *
// 0.6 = 0.496, rounded to 50. Sending the older one again could only tell the phone something
// outdated.
TEST_F(OnboardingSyncingViewModelTest, ANewerReportReplacesAFailedOne) {
  const auto model = startSyncing();
  service_.received.clear();
  service_.updateErrors.push_back(networkError());
  const auto signal = [this](std::int64_t uploaded) {
    main_->async([this, uploaded] {
      syncrun::UploadProgressPublication publication;
      publication.uploadStage = syncrun::UploadProgressValue<SyncUploadStage>::set(
          SyncUploadStage{SyncUploadStageKind::uploading, uploaded, 10, std::nullopt});
      publication.chunkProgress = syncrun::UploadProgressValue<sync::ChunkProgress>::set(parts(uploaded, 10));
      store().applyUploadProgress(publication);
    });
    main_->runUntilIdle();
    clock_->advance(150ms);
  };
  signal(2);  // on its way, and it fails
  signal(6);  // waits meanwhile
  drive();
  const auto reports = service_.callsTo("update");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].progress, std::llround((0.22 + 0.46 * 0.6) * 100));
  advance(60s);
  EXPECT_EQ(service_.callsTo("update").size(), 2u);  // a failed upload report is not retried
}

TEST_F(OnboardingSyncingViewModelTest, ALocalFailureIsShownAndReported) {
  const auto model = startSyncing();
  publish(SyncUploadStage{SyncUploadStageKind::uploading, 0, 4, std::nullopt}, bytes(1, 4), parts(1, 4));
  // Kept because a failure leaves the bar where it was, and the failure report must carry that
  // same percentage.
  const double bar = model->progress().get().fraction;
  service_.received.clear();
  // The raw error is not shown as it is: HTTP 410 anywhere in it selects the session-expired
  // message, which is used for the screen and for the report alike.
  finishRun("  upload refused: HTTP 410  ");
  EXPECT_EQ(model->statusText().get(), "Sync couldn't finish");
  EXPECT_EQ(model->errorMessage().get(), std::string(kSessionExpiredMessage));
  EXPECT_EQ(model->detailText().get(), std::string(kSessionExpiredMessage));
  const auto reports = service_.callsTo("update");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].status, OnboardingSyncRunStatus::failed);
  EXPECT_EQ(reports[0].phase, OnboardingSyncRunPhase::failed);
  EXPECT_EQ(reports[0].progress, std::llround(bar * 100));
  EXPECT_EQ(reports[0].errorMessage, std::string(kSessionExpiredMessage));
  EXPECT_FALSE(model->hasPollingTask());
  advance(30s);
  EXPECT_TRUE(service_.callsTo("fetch").empty());

  // A new start runs the whole workflow again.
  model->start("iphone-1");
  drive();
  awaitRuns(2);
  deliverStoreSignal();
  EXPECT_EQ(model->statusText().get(), "Building your encrypted sync");
  EXPECT_EQ(model->errorMessage().get(), std::nullopt);
  EXPECT_EQ(service_.callsTo("start").size(), 1u);
}

// ---- Pairing and start failures ----

TEST_F(OnboardingSyncingViewModelTest, StartFailures) {
  struct Case {
    std::string name;
    std::exception_ptr error;
    bool pairing;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"401", httpStatus(401), true, ""},
      {"404", httpStatus(404), true, ""},
      {"not authenticated", clientError(OnboardingSyncRunClientError::of(OnboardingSyncRunClientError::Kind::notAuthenticated)), true, ""},
      {"unauthorized", apiError(core::AppErrorCode::authUnauthorized), true, ""},
      {"invalid token", apiError(core::AppErrorCode::authInvalidToken), true, ""},
      {"device not found", apiError(core::AppErrorCode::authDeviceNotFound), true, ""},
      {"device revoked", apiError(core::AppErrorCode::authDeviceRevoked), true, ""},
      {"403", httpStatus(403), false, "The onboarding sync request failed with HTTP 403."},
      {"410", httpStatus(410), false, std::string(kSessionExpiredMessage)},
      {"other code", apiError(core::AppErrorCode::commonInternal, "  "), false, "Check your connection."},
      {"refresh failed", clientError(OnboardingSyncRunClientError::of(OnboardingSyncRunClientError::Kind::refreshFailed)),
       false, "Your session expired. Sign in again, then retry onboarding sync."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t runsBefore = runCount();
    const auto model = makeModel();
    service_.startErrors.push_back(c.error);
    model->start("iphone-1");
    drive();
    EXPECT_EQ(model->requiresPairing().get(), c.pairing);
    EXPECT_EQ(model->statusText().get(), c.pairing ? "Preparing your messages" : "Sync couldn't start");
    EXPECT_EQ(model->errorMessage().get(), c.pairing ? std::nullopt : std::optional<std::string>(c.detail));
    EXPECT_FALSE(model->hasWorkflowTask());
    // The local run is triggered only after the service has created the remote run, so a failed
    // start must not leave an upload running.
    EXPECT_EQ(runCount(), runsBefore);
  }
}

// An unreadable keychain fails the start before any request goes out. It must not count as a lost
// pairing: the credentials may be intact, and the user would be sent to pair again for nothing.
TEST_F(OnboardingSyncingViewModelTest, ALockedKeychainCannotStart) {
  keychain_->setLocked(true);
  KeychainHelper::configure(keychain_, settings_);
  const auto model = makeModel();
  model->start("iphone-1");
  drive();
  EXPECT_EQ(model->statusText().get(), "Sync couldn't start");
  EXPECT_FALSE(model->requiresPairing().get());
  EXPECT_TRUE(service_.received.empty());
}

TEST_F(OnboardingSyncingViewModelTest, PairingRequiredByAReportOrAPoll) {
  {
    const auto model = startSyncing();
    // The next report is the one saying that this Mac waits for the phone. It would normally be
    // retried until accepted, but a 404 means that the pairing is gone and ends reporting and
    // polling at once.
    service_.updateErrors.push_back(httpStatus(404));
    finishRun(std::nullopt);
    EXPECT_TRUE(model->requiresPairing().get());
    EXPECT_FALSE(model->hasPollingTask());
    const std::size_t calls = service_.received.size();
    advance(60s);
    EXPECT_EQ(service_.received.size(), calls);
    model->cancel();
  }
  {
    const auto model = makeModel();
    // Queued before start() so that the very first poll fails. A lost pairing ends polling
    // immediately and does not go through the budget of 30 failures.
    service_.fetchErrors.push_back(httpStatus(401));
    model->start("iphone-1");
    drive();
    // Two, because the run from the block above still counts.
    awaitRuns(2);
    advance(2s);
    EXPECT_TRUE(model->requiresPairing().get());
    EXPECT_FALSE(model->hasPollingTask());
    EXPECT_EQ(model->statusText().get(), "Preparing your messages");
  }
}

// ---- The local run controller ----

TEST_F(OnboardingSyncingViewModelTest, ARunInFlightIsRestartedForOnboarding) {
  controller_->trigger(syncrun::SyncRunTrigger::manual);
  awaitRuns(1);
  startSyncing(1);
  EXPECT_EQ(lastRun().trigger, syncrun::SyncRunTrigger::onboarding);
  EXPECT_EQ(log_.linesStartingWith("sync-session", "sync_run_cancelled"),
            (std::vector<std::string>{"error sync_run_cancelled reason=onboarding_restart"}));
}

TEST_F(OnboardingSyncingViewModelTest, CancelLeavesOtherRunsAlone) {
  // Before anything was started: a run in flight elsewhere is not this model's.
  controller_->trigger(syncrun::SyncRunTrigger::manual);
  awaitRuns(1);
  const auto idle = makeModel();
  idle->cancel();
  EXPECT_TRUE(controller_->syncInFlight());
  // Ends the manual run normally before the next model starts. Left running, it would be cancelled
  // as a restart, and the final check for an empty cancellation log would fail.
  finishRun(std::nullopt);

  // After completion the model's own run is not cancelled either.
  const auto model = makeModel();
  model->start("iphone-1");
  drive();
  awaitRuns(2);
  finishRun(std::nullopt);
  service_.remote.status = OnboardingSyncRunStatus::completed;
  service_.remote.updatedAt = "done";
  // Beyond 35 s, so that the completion has been polled and its hold is over; cancel() spares the
  // local run only once the sync is complete.
  advanceTo(40);
  ASSERT_TRUE(model->isComplete().get());
  controller_->trigger(syncrun::SyncRunTrigger::manual);
  awaitRuns(3);
  model->cancel();
  EXPECT_TRUE(controller_->syncInFlight());
  EXPECT_TRUE(log_.linesStartingWith("sync-session", "sync_run_cancelled").empty());
}

TEST_F(OnboardingSyncingViewModelTest, CancelStopsTheModelsOwnRun) {
  const auto model = startSyncing();
  model->cancel();
  // Lets the controller's queue work through what was handed to it, so that the state read next
  // reflects the cancel.
  controller_->queue().sync([] {});
  EXPECT_FALSE(controller_->syncInFlight());
  EXPECT_EQ(log_.linesStartingWith("sync-session", "sync_run_cancelled"),
            (std::vector<std::string>{"error sync_run_cancelled reason=onboarding_cancelled"}));
  const std::size_t calls = service_.received.size();
  advance(60s);
  EXPECT_EQ(service_.received.size(), calls);
}

// ---- Run records from the service ----

TEST_F(OnboardingSyncingViewModelTest, RemoteRunTable) {
  struct Case {
    std::string name;
    OnboardingSyncRunStatus status;
    OnboardingSyncRunPhase phase;
    std::int64_t progress;
    std::optional<std::string> error;
    std::string statusText;
    std::optional<std::string> detail;
    std::optional<std::string> errorMessage;
    double bar;
  };
  const std::string waiting = "Waiting for your iPhone";
  const std::string open = "Open Pandrel on iPhone to receive your messages.";
  // Receiving takes its text from the phase and falls back to the waiting text when the phase does
  // not fit. A created or uploading record is treated as not yet moving at 9 % but shows its phase
  // at 12 %. Error texts are trimmed, and HTTP 410 is recognised regardless of case.
  const std::vector<Case> cases = {
      {"applying", OnboardingSyncRunStatus::receivingOnIphone, OnboardingSyncRunPhase::applyingOnIphone, 90,
       std::nullopt, "Finishing on your iPhone", std::nullopt, std::nullopt, 0.90},
      {"receiving", OnboardingSyncRunStatus::receivingOnIphone, OnboardingSyncRunPhase::receivingOnIphone, 80,
       std::nullopt, "Syncing to your iPhone", std::nullopt, std::nullopt, 0.80},
      {"receiving, other phase", OnboardingSyncRunStatus::receivingOnIphone, OnboardingSyncRunPhase::complete, 81,
       std::nullopt, waiting, open, std::nullopt, 0.81},
      {"failed without a message", OnboardingSyncRunStatus::failed, OnboardingSyncRunPhase::failed, 50, std::nullopt,
       "Sync couldn't finish", "The onboarding sync ended before it finished.",
       "The onboarding sync ended before it finished.", 0.74},
      {"failed with a message", OnboardingSyncRunStatus::cancelled, OnboardingSyncRunPhase::failed, 50,
       " phone storage full ", "Sync couldn't finish", "phone storage full", "phone storage full", 0.74},
      {"failed with HTTP 410", OnboardingSyncRunStatus::failed, OnboardingSyncRunPhase::failed, 50,
       "Download failed: hTTp 410", "Sync couldn't finish", std::string(kSessionExpiredMessage),
       std::string(kSessionExpiredMessage), 0.74},
      {"expired", OnboardingSyncRunStatus::expired, OnboardingSyncRunPhase::failed, 0, std::nullopt,
       "Sync session expired", "Try again to start a fresh sync.", "Try again to start a fresh sync.", 0.74},
      {"created at 9", OnboardingSyncRunStatus::created, OnboardingSyncRunPhase::uploadingSecurely, 9, std::nullopt,
       waiting, open, std::nullopt, 0.74},
      {"created at 12 uploading securely", OnboardingSyncRunStatus::created, OnboardingSyncRunPhase::uploadingSecurely,
       12, std::nullopt, "Uploading securely", open, std::nullopt, 0.74},
      {"uploading at 12 preparing", OnboardingSyncRunStatus::uploading, OnboardingSyncRunPhase::preparingMessages, 12,
       std::nullopt, "Preparing your messages", open, std::nullopt, 0.74},
      // A peer's percent far past 100 never takes the bar past full.
      {"receiving at 4294967295", OnboardingSyncRunStatus::receivingOnIphone,
       OnboardingSyncRunPhase::receivingOnIphone, 4294967295, std::nullopt, "Syncing to your iPhone", std::nullopt,
       std::nullopt, 1.0},
  };
  std::size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each earlier case has left one finished run on the controller, so the index of the case is
    // also the number of runs before it.
    const auto model = startSyncing(runs++);
    finishRun(std::nullopt);
    ASSERT_EQ(model->statusText().get(), waiting);
    service_.remote.status = c.status;
    service_.remote.displayPhase = c.phase;
    service_.remote.displayProgress = c.progress;
    service_.remote.errorMessage = c.error;
    service_.remote.updatedAt = "phone";
    advance(2s);
    EXPECT_EQ(model->statusText().get(), c.statusText);
    EXPECT_EQ(model->detailText().get(), c.detail);
    EXPECT_EQ(model->errorMessage().get(), c.errorMessage);
    EXPECT_DOUBLE_EQ(model->progress().get().fraction, c.bar);
    model->cancel();
    service_.resetRun();
  }
}

// The service may call the run completed while the local upload is still going. The record is
// stored, but texts, bar and completion wait for the upload, so no hold begins and the screen
// keeps showing the local stage.
TEST_F(OnboardingSyncingViewModelTest, ACompletedRunWhileThisMacUploadsChangesOnlyTheRecord) {
  const auto model = startSyncing();
  service_.remote.status = OnboardingSyncRunStatus::completed;
  service_.remote.displayProgress = 100;
  service_.remote.updatedAt = "early";
  advance(3s);
  ASSERT_TRUE(model->activeRun());
  EXPECT_EQ(model->activeRun()->status, OnboardingSyncRunStatus::completed);
  EXPECT_FALSE(model->isComplete().get());
  EXPECT_FALSE(model->hasCompletionHoldTask());
  EXPECT_EQ(model->statusText().get(), "Building your encrypted sync");
}

}  // namespace
}  // namespace pandrel::onboarding
