/*
 * Steps the polling through virtual time and counts its checks. The first four tests use
 * PollingWorld, whose fake dependencies let the coordinator's step differ from the displayed one.
 * The last test runs over a real coordinator and counts the probes it starts, so it also covers
 * the path from a check to the step change that ends the loop.
 */
#include "full_disk_access_polling.h"

#include <gtest/gtest.h>

#include "onboarding/onboarding_coordinator_test_support.h"
#include "onboarding_root_test_support.h"
#include "runtime/application_activity.h"
#include "runtime/notification_center.h"

namespace pandrel::screens {
namespace {

using onboarding::OnboardingStep;

// The polling's callbacks point back into this struct. `main` is declared before `polling` because
// its queue is handed over during construction, and it is destroyed after it.
struct PollingWorld {
  PollingWorld() : polling({[this] { return currentStep; }, [this] { ++checks; }, main.queue.get()}) {}

  testing::VirtualMainQueue main;
  OnboardingStep currentStep = OnboardingStep::whyAccess;
  int checks = 0;
  FullDiskAccessPolling polling;
};

TEST(FullDiskAccessPolling, ChecksAtOnceThenEveryHalfSecondWhileTheCoordinatorStaysOnWhyAccess) {
  PollingWorld world;
  world.polling.displayedStepChanged(OnboardingStep::whyAccess);
  EXPECT_EQ(world.checks, 1);
  world.main.advance(0.49);
  EXPECT_EQ(world.checks, 1);
  // Lands on 0.5 s, when the first booked check is due.
  world.main.advance(0.01);
  EXPECT_EQ(world.checks, 2);
  // Covers the checks due at 1.0 s and 1.5 s, taking the count from 2 to 4.
  world.main.advance(1.0);
  EXPECT_EQ(world.checks, 4);

  // The coordinator moves on: the sleep under way ends with its check, then the loop stops, even
  // before the screen on the stage changes.
  world.currentStep = OnboardingStep::messageStats;
  // The check booked for 2.0 s still runs and makes five; scheduleNext() then sees messageStats
  // and books nothing.
  world.main.advance(5);
  EXPECT_EQ(world.checks, 5);
  EXPECT_EQ(world.main.clock->pendingTimerCount(), 0u);
}

TEST(FullDiskAccessPolling, NoStepButWhyAccessIsChecked) {
  for (OnboardingStep step : allCases<OnboardingStep>()) {
    if (step == OnboardingStep::whyAccess) continue;
    SCOPED_TRACE(std::string(pandrel::rawValue(step)));
    PollingWorld world;
    world.currentStep = step;
    world.polling.displayedStepChanged(step);
    world.main.advance(3);
    EXPECT_EQ(world.checks, 0);
  }
}

TEST(FullDiskAccessPolling, LeavingTheScreenOrTheViewStopsTheChecks) {
  for (bool viewGoesAway : {false, true}) {
    // The world's currentStep stays whyAccess in both cases, so the loop's own condition would let
    // it go on: only the cancelled timer can stop it.
    PollingWorld world;
    world.polling.displayedStepChanged(OnboardingStep::whyAccess);
    if (viewGoesAway) {
      world.polling.stop();
    } else {
      world.polling.displayedStepChanged(OnboardingStep::howItWorks);
    }
    world.main.advance(3);
    EXPECT_EQ(world.checks, 1);
  }
}

TEST(FullDiskAccessPolling, ActivationAddsOneCheckOnlyOnWhyAccess) {
  struct Case {
    OnboardingStep displayed;
    int extraChecks;
  };
  for (const Case c : {Case{OnboardingStep::whyAccess, 1}, Case{OnboardingStep::howItWorks, 0},
                       Case{OnboardingStep::messageStats, 0}}) {
    SCOPED_TRACE(std::string(pandrel::rawValue(c.displayed)));
    PollingWorld world;
    world.currentStep = c.displayed;
    world.polling.displayedStepChanged(c.displayed);
    // Showing whyAccess has already made one check, so only those after this point count as the
    // activation's.
    const int before = world.checks;
    runtime::NotificationCenter::defaultCenter().post(kApplicationDidBecomeActiveNotification);
    // The observer was registered with this queue, so the queue has to run before counting. The
    // test does not advance the clock, which keeps polling out of the difference.
    world.main.queue->runUntilIdle();
    EXPECT_EQ(world.checks - before, c.extraChecks);
  }
}

TEST(FullDiskAccessPolling, OverTheCoordinatorProbesUntilTheGrantMovesItOn) {
  onboarding::testing::CoordinatorWorld world;
  world.store.setFlag(onboarding::OnboardingCompletionStore::kHasCompletedIntroFlow, true);
  auto coordinator = world.makeCoordinator();
  coordinator->start();
  world.settle();
  ASSERT_EQ(coordinator->currentStep().get(), OnboardingStep::whyAccess);

  FullDiskAccessPolling::Dependencies dependencies = FullDiskAccessPolling::over(coordinator);
  // over() leaves the queue null, which would mean the main queue instead of the test's.
  dependencies.queue = world.main.get();
  FullDiskAccessPolling polling(std::move(dependencies));
  polling.displayedStepChanged(OnboardingStep::whyAccess);
  EXPECT_EQ(world.probes->runUntilIdle(), 1u);
  for (int round = 0; round < 3; ++round) {
    world.clock->advance(std::chrono::milliseconds(500));
    // Each interval has to start exactly one probe. The main queue is drained before the next
    // round because a refresh coalesces with a probe still running.
    EXPECT_EQ(world.probes->runUntilIdle(), 1u);
    world.main->runUntilIdle();
  }

  world.grantAccess();
  world.clock->advance(std::chrono::milliseconds(500));
  world.settle();
  EXPECT_NE(coordinator->currentStep().get(), OnboardingStep::whyAccess);
  // The sleep armed before the grant arrived ends with its check; then the loop has stopped.
  world.clock->advance(std::chrono::seconds(3));
  // Three seconds would hold six checks if the loop were still alive; only the one already booked
  // appears.
  EXPECT_EQ(world.probes->runUntilIdle(), 1u);
  world.settle();
  world.clock->advance(std::chrono::seconds(3));
  EXPECT_EQ(world.probes->runUntilIdle(), 0u);
}

}  // namespace
}  // namespace pandrel::screens
