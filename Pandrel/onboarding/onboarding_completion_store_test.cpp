// The completion store over a real settings file, the checkpoint resolver over the real monitor, and
// the step resolution with and without the relaunch flag as one table of cases.
#include <gtest/gtest.h>

#include "onboarding/onboarding_completion_store.h"
#include "onboarding/onboarding_coordinator_test_support.h"

namespace pandrel::onboarding {
namespace {

using Store = OnboardingCompletionStore;
using Status = syncrun::FullDiskAccessMonitor::Status;
using testing::CoordinatorWorld;

// The keys that reset() writes as false. The initial-sync flag is not among them because reset()
// removes it.
const std::string_view kBooleanKeys[] = {Store::kHasCompletedOnboarding, Store::kHasCompletedIntroFlow,
                                         Store::kHasSeenMessageStats, Store::kShouldOpenMessageStatsAfterRestart};

// Walks one store through the answers in order of precedence: nothing stored, a started sync, then
// completion, which overrides the started flag although that flag is still set.
TEST(OnboardingCompletionStore, OffersASyncRestartOnlyForAnInterruptedFirstSync) {
  CoordinatorWorld world;
  Store& store = world.store;
  EXPECT_FALSE(store.shouldOfferSyncRestart());  // fresh

  store.setFlag(Store::kHasStartedInitialSync, true);
  EXPECT_TRUE(store.shouldOfferSyncRestart());
  store.setFlag(Store::kHasCompletedOnboarding, true);
  EXPECT_FALSE(store.shouldOfferSyncRestart());  // completed wins
  // Clears both flags, so that in the loop below the resume reference alone can make the answer
  // true.
  store.reset();

  // A resume reference of any kind counts by its presence, and markCompleted() removes it.
  const runtime::SettingsValue references[] = {runtime::SettingsValue("run-7"), runtime::SettingsValue(42),
                                               runtime::SettingsValue(runtime::SettingsValue::Dictionary{{"a", 1}})};
  // A string, a number and a dictionary are tried because a read as a boolean could treat them
  // differently, while a presence check treats them alike.
  for (const runtime::SettingsValue& reference : references) {
    world.settings.set(std::string(Store::kSyncResumeReference), reference);
    EXPECT_TRUE(store.shouldOfferSyncRestart());
    store.markCompleted();
    EXPECT_FALSE(world.settings.contains(std::string(Store::kSyncResumeReference)));
    EXPECT_TRUE(world.flagOnDisk(Store::kHasCompletedOnboarding));
    // Takes back the completion flag that markCompleted() has just set; with it still true the
    // next reference would be ignored and the first expectation of the next round would fail.
    store.reset();
  }
}

TEST(OnboardingCompletionStore, ResetAfterCompletionIsAFreshInstallationButKeepsOtherKeys) {
  CoordinatorWorld world;
  Store& store = world.store;
  // A key of another area, stored before everything else, shows at the end that reset() touches
  // the onboarding keys alone.
  world.settings.set("fullDiskAccessFollower.settingsOwnerName", "Settings");
  for (const std::string_view key : kBooleanKeys) store.setFlag(key, true);
  store.setFlag(Store::kHasStartedInitialSync, true);
  world.settings.set(std::string(Store::kSyncResumeReference), "run-7");
  store.markCompleted();
  EXPECT_FALSE(world.settings.contains(std::string(Store::kHasStartedInitialSync)));

  store.reset();
  for (const std::string_view key : kBooleanKeys) {
    EXPECT_FALSE(world.flagOnDisk(key)) << key;
    // Reading a flag cannot tell a stored false from an absent key, so presence is checked
    // separately.
    EXPECT_TRUE(world.settings.contains(std::string(key))) << key;  // written false, not removed
  }
  for (const std::string_view key : {Store::kHasStartedInitialSync, Store::kSyncResumeReference}) {
    EXPECT_FALSE(world.settings.contains(std::string(key))) << key;
  }
  EXPECT_EQ(world.settings.string("fullDiskAccessFollower.settingsOwnerName"), "Settings");
}

// Takes the monitor through unknown, missing and granted. The access field may be true only in the
// last case, whatever the stored flags say.
TEST(OnboardingCheckpointResolver, ReadsTheStoreAndOnlyAGrantedStatusCountsAsAccess) {
  CoordinatorWorld world;
  const OnboardingCheckpointResolver resolver(world.monitor);
  EXPECT_EQ(world.monitor->status().get(), Status::unknown);
  EXPECT_EQ(resolver.resolve(world.store), OnboardingCheckpoint{});  // fresh, status unknown

  world.store.setFlag(Store::kHasCompletedIntroFlow, true);
  world.store.setFlag(Store::kHasSeenMessageStats, true);
  world.publish(false);
  EXPECT_EQ(world.monitor->status().get(), Status::missing);
  // The fields are completion, introduction, access and statistics, in that order: the two flags
  // set above appear in second and fourth place, and the missing status leaves the third false.
  EXPECT_EQ(resolver.resolve(world.store), (OnboardingCheckpoint{false, true, false, true}));

  world.publish(true);
  EXPECT_EQ(world.monitor->status().get(), Status::granted);
  world.store.setFlag(Store::kHasCompletedOnboarding, true);
  EXPECT_EQ(resolver.resolve(world.store), (OnboardingCheckpoint{true, true, true, true}));
}

TEST(OnboardingCheckpoint, DescriptionWritesTheCompletionFlagLast) {
  // The completion flag is the first field of the checkpoint but the last word of the text, so
  // setting only the first field must change only the end of the line.
  EXPECT_EQ((OnboardingCheckpoint{true, false, false, false}).description(), "intro=false fda=false stats=false done=true");
  EXPECT_EQ((OnboardingCheckpoint{false, true, false, false}).description(), "intro=true fda=false stats=false done=false");
  EXPECT_EQ((OnboardingCheckpoint{false, true, true, true}).description(), "intro=true fda=true stats=true done=false");
}

TEST(OnboardingStepResolution, BothTablesAndTheRelaunchFlagIsConsumedOnlyByItsOwnRow) {
  using enum OnboardingStep;
  // One row gives the relaunch flag and the four checkpoint facts, then the step with the flag
  // honoured, the flag's value afterwards, and the step with the flag ignored.
  struct Case {
    bool relaunch, done, access, intro, stats;
    OnboardingStep step;
    bool relaunchAfter;
    OnboardingStep stepIgnoringFlag;  // resetForNewSetup() and restartInitialSync()
  };
  // In the rows with relaunch, access and no completion the flag is used up and the statistics
  // step wins. With introduction and statistics both done, for example, the honoured call gives
  // messageStats and clears the flag, while the ignoring call gives connectIPhone.
  const Case cases[] = {
      // Without the relaunch flag.
      {false, true, true, false, false, syncAgain, false, syncAgain},
      {false, true, true, true, true, syncAgain, false, syncAgain},
      {false, true, false, true, false, whyAccess, false, whyAccess},
      {false, true, false, false, true, whyAccess, false, whyAccess},
      {false, false, false, false, false, welcome, false, welcome},
      {false, false, true, false, true, welcome, false, welcome},
      {false, false, false, true, false, whyAccess, false, whyAccess},
      {false, false, false, true, true, whyAccess, false, whyAccess},
      {false, false, true, true, false, messageStats, false, messageStats},
      {false, false, true, true, true, connectIPhone, false, connectIPhone},
      // With it: kept everywhere but on the granted, not completed row, which shows the statistics again.
      {true, true, false, false, true, whyAccess, true, whyAccess},
      {true, false, false, true, true, whyAccess, true, whyAccess},
      {true, false, false, false, false, welcome, true, welcome},
      {true, true, true, true, true, syncAgain, true, syncAgain},
      {true, true, true, false, false, syncAgain, true, syncAgain},
      {true, false, true, true, true, messageStats, false, connectIPhone},
      {true, false, true, true, false, messageStats, false, messageStats},
      {true, false, true, false, false, messageStats, false, welcome},
  };
  // One world serves all rows. That works because resolveStep() takes the four facts from the
  // checkpoint and only the relaunch flag from the store, and each row writes that flag first.
  CoordinatorWorld world;
  for (const Case& c : cases) {
    // The checkpoint's field order differs from the row's: introduction comes before access here,
    // and after it in Case.
    const OnboardingCheckpoint checkpoint{c.done, c.intro, c.access, c.stats};
    const std::string label = "R=" + std::to_string(c.relaunch) + " " + checkpoint.description();
    world.store.setFlag(Store::kShouldOpenMessageStatsAfterRestart, c.relaunch);
    // The ignoring call has to come first. The honouring call may clear the flag, and the check
    // that ignoring it leaves the stored value alone would then compare against a changed flag.
    EXPECT_EQ(resolveStep(checkpoint, world.store, RelaunchFlagUse::ignore), c.stepIgnoringFlag) << label;
    EXPECT_EQ(world.flagOnDisk(Store::kShouldOpenMessageStatsAfterRestart), c.relaunch) << label;
    EXPECT_EQ(resolveStep(checkpoint, world.store), c.step) << label;
    EXPECT_EQ(world.flagOnDisk(Store::kShouldOpenMessageStatsAfterRestart), c.relaunchAfter) << label;
  }
}

}  // namespace
}  // namespace pandrel::onboarding
