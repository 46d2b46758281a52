// The coordinator's QObject over the test world of the coordinator's tests: its properties follow the
// coordinator, and its methods act on it.
#include "onboarding/onboarding_coordinator_objects.h"

#include <gtest/gtest.h>

#include "onboarding/onboarding_coordinator_test_support.h"

namespace pandrel::onboarding {
namespace {

TEST(OnboardingCoordinatorObject, ThePropertiesFollowTheCoordinator) {
  testing::CoordinatorWorld world;
  // No queue turn is run before the first expectations: the constructor's subscription has already
  // copied the current step.
  OnboardingCoordinatorObject object(world.makeCoordinator());
  EXPECT_EQ(object.currentStep(), "welcome");
  EXPECT_EQ(object.currentStepOrder(), 0);
  // Connected after construction, so the signal for the initial step is not counted.
  int stepChanges = 0;
  int openedChanges = 0;
  QObject::connect(&object, &OnboardingCoordinatorObject::currentStepChanged, [&] { ++stepChanges; });
  QObject::connect(&object, &OnboardingCoordinatorObject::hasOpenedFullDiskAccessSettingsChanged,
                   [&] { ++openedChanges; });

  world.publish(false);
  // Two presses go from welcome (0) over howItWorks (1) to whyAccess (2), which gives the two step
  // signals and the order 2 expected below.
  object.performPrimaryAction();
  object.performPrimaryAction();
  object.setCurrentStep(QStringLiteral("whyAccess"));  // the same step: no signal
  object.setCurrentStep(QStringLiteral("noSuchStep"));
  EXPECT_EQ(object.currentStep(), "whyAccess");
  EXPECT_EQ(object.currentStepOrder(), 2);
  EXPECT_EQ(stepChanges, 2);
  // On whyAccess this press opens the settings and marks the intro as completed; that mark lets
  // the grant below move the step by itself.
  object.performPrimaryAction();
  EXPECT_TRUE(object.hasOpenedFullDiskAccessSettings());
  EXPECT_EQ(openedChanges, 1);

  world.publish(true);
  EXPECT_EQ(object.currentStep(), "messageStats");
  EXPECT_TRUE(object.isPrefetchingMessageStats());
  // The statistics are computed in the pool and delivered through the queue, so the pool has to
  // run before the queue is settled.
  world.pool.runAll();
  world.settle();
  EXPECT_TRUE(object.hasMessageStatsSummary());
  EXPECT_FALSE(object.isPrefetchingMessageStats());

  object.beginInitialSync(QStringLiteral("phone-1"));
  EXPECT_EQ(object.currentStep(), "syncing");
  EXPECT_EQ(object.pairedIPhoneDeviceId(), "phone-1");
  object.completeOnboarding();
  EXPECT_EQ(object.currentStep(), "ready");
}

}  // namespace
}  // namespace pandrel::onboarding
