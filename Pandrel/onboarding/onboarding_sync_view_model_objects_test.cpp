/*
 * Checks that the Qt objects follow their models through failures and retries, with the real view
 * models and sync controller beneath them and a scripted service. The tests count signals as well
 * as reading values, so an announcement without a change fails them. Nothing moves until the test
 * drives the queues.
 */
#include "onboarding/onboarding_sync_view_model_objects.h"

#include <gtest/gtest.h>

#include "onboarding/onboarding_sync_test_support.h"

namespace pandrel::onboarding {
namespace {

using namespace testing;

class OnboardingSyncViewModelObjectsTest : public OnboardingSyncFixture {};

TEST_F(OnboardingSyncViewModelObjectsTest, TheFirstSyncsPropertiesFollowItsModel) {
  OnboardingSyncingViewModelObject object(makeModel());
  EXPECT_EQ(object.statusText(), "Preparing your messages");
  EXPECT_EQ(object.progress(), 0.08);
  int statusChanges = 0;
  int errorChanges = 0;
  QObject::connect(&object, &OnboardingSyncingViewModelObject::statusTextChanged, [&] { ++statusChanges; });
  QObject::connect(&object, &OnboardingSyncingViewModelObject::errorMessageChanged, [&] { ++errorChanges; });

  // The scripted service throws this on its next startRun. A 500 does not call for pairing, so it
  // ends as a start failure with text.
  service_.startErrors.push_back(httpStatus(500));
  object.start(QString());
  drive();
  EXPECT_EQ(object.statusText(), "Sync couldn't start");
  EXPECT_EQ(object.errorMessage(), "The onboarding sync request failed with HTTP 500.");
  EXPECT_EQ(object.detailText(), object.errorMessage());
  EXPECT_EQ(statusChanges, 1);  // the start's reset to the same text says nothing
  EXPECT_EQ(errorChanges, 1);
  EXPECT_FALSE(object.requiresPairing());

  service_.startErrors.push_back(httpStatus(401));
  // The retry is accepted because the failed workflow cleared its task. A 401 leads to pairing
  // instead of fail(), so the error text stays as start() emptied it.
  object.start(QStringLiteral("iphone-1"));
  drive();
  EXPECT_TRUE(object.requiresPairing());
  EXPECT_EQ(object.errorMessage(), QString());
}

TEST_F(OnboardingSyncViewModelObjectsTest, TheResyncsPropertiesFollowItsModel) {
  OnboardingResyncViewModel::Dependencies d;
  d.syncRunController = controller_;
  d.mainQueue = main_;
  OnboardingResyncViewModelObject object(OnboardingResyncViewModel::create(std::move(d)));
  EXPECT_EQ(object.state(), "uploading");
  EXPECT_EQ(object.detailText(), "Building your encrypted sync bundle.");
  int stateChanges = 0;
  QObject::connect(&object, &OnboardingResyncViewModelObject::stateChanged, [&] { ++stateChanges; });

  object.start();
  // The run must have begun before finishRun, which ends the latest one recorded.
  awaitRuns(1);
  // A blank failure text is shown as the general connection advice.
  finishRun("  ");
  EXPECT_EQ(object.state(), "failed");
  EXPECT_EQ(object.failureMessage(), "Check your connection.");
  EXPECT_EQ(object.statusText(), "Sync couldn't finish");
  // Only the move to failed counts, as start() found the state at uploading already.
  EXPECT_EQ(stateChanges, 1);

  object.start();
  awaitRuns(2);
  finishRun(std::nullopt);
  EXPECT_EQ(object.state(), "synced");
  EXPECT_EQ(object.failureMessage(), QString());
  EXPECT_EQ(object.progress(), 1.0);
  EXPECT_EQ(object.detailText(), QString());
  // Failed, uploading again on the retry, then synced.
  EXPECT_EQ(stateChanges, 3);
}

}  // namespace
}  // namespace pandrel::onboarding
