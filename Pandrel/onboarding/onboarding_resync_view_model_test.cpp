/*
 * Exercises the resync model together with the fixture's sync run controller and progress store.
 * The tests start a run through the model, publish upload stages or finish the run, deliver the
 * store's signal, and then compare the published values and the log lines. One test moves the
 * clock and records successes by hand, to separate an older success from the resync's own.
 */
#include "onboarding/onboarding_resync_view_model.h"

#include <gtest/gtest.h>

#include "onboarding/onboarding_sync_test_support.h"

namespace pandrel::onboarding {
namespace {

using namespace testing;
using State = OnboardingResyncViewModel::State;

class OnboardingResyncViewModelTest : public OnboardingSyncFixture {
 protected:
  std::shared_ptr<OnboardingResyncViewModel> makeResync() {
    OnboardingResyncViewModel::Dependencies d;
    d.syncRunController = controller_;
    d.mainQueue = main_;
    resync_ = OnboardingResyncViewModel::create(std::move(d));
    drive();
    return resync_;
  }
  // Runs before the base fixture is torn down and after the test body has dropped its own pointer,
  // so the model lets go of its subscription while the controller and the queues still exist.
  ~OnboardingResyncViewModelTest() override { resync_.reset(); }

  static sync::ChunkProgress parts(std::int64_t uploaded, std::int64_t total) {
    sync::ChunkProgress progress;
    progress.uploaded = uploaded;
    progress.total = total;
    return progress;
  }
  // Puts the same counts into the stage and into the chunk progress so that the two agree; 5 and
  // 10 show up as "Part 5/10" in the detail line.
  void uploadParts(std::int64_t uploaded, std::int64_t total) {
    publish(syncrun::SyncUploadStage{syncrun::SyncUploadStageKind::uploading, uploaded, total, std::nullopt},
            std::nullopt, parts(uploaded, total));
  }

  std::shared_ptr<OnboardingResyncViewModel> resync_;
};

TEST_F(OnboardingResyncViewModelTest, TwoStartsTriggerOneRun) {
  const auto model = makeResync();
  // A signal before the first start changes nothing.
  main_->async([this] { store().setLastError(std::string("earlier failure")); });
  deliverStoreSignal();
  EXPECT_EQ(model->state().get(), State::uploading());
  EXPECT_EQ(model->progress().get(), 0.0);

  model->start();
  // Finds the uploading state with a trigger date and returns at once, hence the single run and
  // the single log line below.
  model->start();
  awaitRuns(1);
  deliverStoreSignal();
  EXPECT_EQ(runCount(), 1u);
  EXPECT_EQ(lastRun().trigger, syncrun::SyncRunTrigger::manual);
  EXPECT_EQ(log_.lines("onboarding"), (std::vector<std::string>{"notice onboarding_resync_started"}));
  EXPECT_EQ(model->statusText().get(), "Building your encrypted sync");

  // The bar follows the run upwards only.
  uploadParts(5, 10);
  // Uploading fills the bar from 0.15 to 0.95, so five of ten parts give 0.15 + 0.40 = 0.55.
  EXPECT_DOUBLE_EQ(model->progress().get(), 0.15 + 0.80 * 0.5);
  EXPECT_EQ(model->detailText().get(), "Part 5/10");
  uploadParts(2, 10);
  // Two of ten parts would give 0.15 + 0.16 = 0.31, which is below 0.55 and therefore not taken.
  EXPECT_DOUBLE_EQ(model->progress().get(), 0.15 + 0.80 * 0.5);
  EXPECT_EQ(model->detailText().get(), "Part 2/10");

  finishRun(std::nullopt);
  EXPECT_EQ(model->state().get(), State::synced());
  EXPECT_EQ(model->statusText().get(), "Upload complete");
  EXPECT_EQ(model->detailText().get(), std::nullopt);
  EXPECT_EQ(model->progress().get(), 1.0);
  EXPECT_EQ(log_.linesStartingWith("onboarding", "onboarding_resync_completed").size(), 1u);

  // A later run's failure leaves the finished resync alone.
  controller_->trigger(syncrun::SyncRunTrigger::manual);
  awaitRuns(2);
  finishRun("later failure");
  // The state is no longer uploading, so the model returns before it even asks the store for an
  // outcome.
  EXPECT_EQ(model->state().get(), State::synced());
}

TEST_F(OnboardingResyncViewModelTest, ALockedKeychainFailsWithoutARun) {
  keychain_->setLocked(true);
  KeychainHelper::configure(keychain_, settings_);
  const auto model = makeResync();
  // The user is read before anything is triggered; the exception goes to fail() and start()
  // returns, which is why the run count stays at zero.
  model->start();
  drive();
  EXPECT_EQ(model->state().get().kind, State::Kind::failed);
  EXPECT_FALSE(model->state().get().message.empty());
  EXPECT_EQ(model->statusText().get(), "Sync couldn't finish");
  EXPECT_EQ(log_.lines("onboarding"), (std::vector<std::string>{"notice onboarding_resync_failed"}));
  EXPECT_EQ(runCount(), 0u);
}

TEST_F(OnboardingResyncViewModelTest, ARunFailureAndAFreshStart) {
  const auto model = makeResync();
  model->start();
  awaitRuns(1);
  uploadParts(3, 10);
  finishRun("<html>502 Bad Gateway</html>");
  // The raw server page must not reach the user: fail() passes it through
  // userFacingSyncErrorMessage(), which turns it into the time-out message.
  EXPECT_EQ(model->state().get(), State::failed(std::string(kServerTimedOutMessage)));
  EXPECT_EQ(model->statusText().get(), "Sync couldn't finish");
  EXPECT_DOUBLE_EQ(model->progress().get(), 0.15 + 0.80 * 0.3);  // kept

  model->start();
  EXPECT_EQ(model->state().get(), State::uploading());
  EXPECT_EQ(model->statusText().get(), "Preparing your messages");
  EXPECT_EQ(model->detailText().get(), "Building your encrypted sync bundle.");
  // start() assigns the bar directly, past the upwards-only rule, so it can fall from 0.39 to zero
  // for the new run.
  EXPECT_EQ(model->progress().get(), 0.0);
  awaitRuns(2);
}

TEST_F(OnboardingResyncViewModelTest, ASuccessOlderThanTwoSecondsIsNotThisResyncs) {
  const auto model = makeResync();
  // The reference for all times here. The resync is triggered at before + 10s and a success may be
  // up to two seconds older: one at 7s is three seconds early and is ignored, one at 8s is just on
  // the limit and counts.
  const runtime::Date before = clock_->date();
  advance(10s);
  model->start();
  awaitRuns(1);
  // The run ends without a result of its own while the store still holds an earlier success.
  controller_->performIfCurrent(lastRun(), [before](syncrun::SyncRunController& c) {
    c.progress().recordSuccess(before + 7s);
    c.completeSync("cancelled");
  });
  // Waits behind the work just given to the controller, so the old success is in the store before
  // the signal is delivered.
  controller_->queue().sync([] {});
  deliverStoreSignal();
  EXPECT_EQ(model->state().get(), State::uploading());

  main_->async([this, before] { store().recordSuccess(before + 8s); });
  deliverStoreSignal();
  EXPECT_EQ(model->state().get(), State::synced());
  EXPECT_EQ(model->progress().get(), 1.0);
}

}  // namespace
}  // namespace pandrel::onboarding
