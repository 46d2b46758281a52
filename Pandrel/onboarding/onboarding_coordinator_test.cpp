// The coordinator in virtual time over real collaborators (onboarding_coordinator_test_support.h):
// its transition table, the stages it reports, what it does with the monitor's statuses, and the log
// lines of one scripted run.
#include "onboarding/onboarding_coordinator.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "application_relaunch.h"
#include "onboarding/onboarding_coordinator_test_support.h"

namespace pandrel::onboarding {
namespace {

using enum OnboardingStep;
using Store = OnboardingCompletionStore;
using Lines = std::vector<std::string>;
using testing::CoordinatorWorld;

// The operations whose result depends on the current step. Failure labels print the value as a
// number: primary is 0, back is 1, advance is 2.
enum class Action { primary, back, advance };

void perform(OnboardingCoordinator& coordinator, Action action) {
  switch (action) {
    case Action::primary:
      coordinator.performPrimaryAction();
      break;
    case Action::back:
      coordinator.goBack();
      break;
    case Action::advance:
      coordinator.advanceFromIntro();
      break;
  }
}

TEST(OnboardingCoordinatorTransitions, TheStepDependentOperations) {
  // The rows fill this by position. Since the target step follows the flags, a row has to spell
  // out all four of them, and only warmsUp can be left off at the end.
  struct Case {
    OnboardingStep from;
    Action action;
    // The status published before the action; the next two fields are flags written to the store.
    bool access = false;
    bool intro = false;
    bool done = false;
    // Whether the settings were already opened. On whyAccess this decides between the two meanings
    // of the primary action: open the settings, or confirm the access.
    bool openedSettings = false;
    OnboardingStep to;
    // Whether the action leaves the statistics prefetch running.
    bool warmsUp = false;
  };
  // Rows that differ in one flag show what the flag decides. Going back from whyAccess leads to
  // howItWorks, but to syncAgain once onboarding is done. Advancing from howItWorks with access
  // skips whyAccess and lands on messageStats, while the primary action without access goes to
  // whyAccess. Leaving welcome with access also starts the prefetch.
  const Case cases[] = {
      {welcome, Action::primary, false, false, false, false, howItWorks},
      {welcome, Action::primary, true, false, false, false, howItWorks, true},
      {welcome, Action::advance, true, false, false, false, howItWorks, true},
      {welcome, Action::back, true, false, false, false, welcome},
      {howItWorks, Action::primary, false, false, false, false, whyAccess},
      {howItWorks, Action::advance, true, false, false, false, messageStats, true},
      {howItWorks, Action::back, false, false, false, false, welcome},
      {whyAccess, Action::primary, false, false, false, false, whyAccess},  // opens the settings
      {whyAccess, Action::primary, false, true, false, true, restartForFullDiskAccess},  // confirms: missing
      {whyAccess, Action::back, false, true, false, true, howItWorks},
      {whyAccess, Action::back, false, true, true, false, syncAgain},
      {whyAccess, Action::advance, false, false, false, false, whyAccess},
      {restartForFullDiskAccess, Action::back, false, true, false, false, whyAccess},
      {restartForFullDiskAccess, Action::primary, false, true, false, false, restartForFullDiskAccess},  // relaunch failed
      {restartForFullDiskAccess, Action::advance, false, true, false, false, restartForFullDiskAccess},
      {messageStats, Action::primary, true, true, false, false, connectIPhone},
      {messageStats, Action::back, true, true, false, false, howItWorks},
      {connectIPhone, Action::primary, true, true, false, false, syncing},
      {connectIPhone, Action::back, true, true, false, false, messageStats},
      {connectIPhone, Action::advance, true, true, false, false, connectIPhone},
  };
  for (const Case& c : cases) {
    // A new world for each row, so no flag, status or queued work carries over from the row
    // before.
    CoordinatorWorld world;
    const auto coordinator = world.makeCoordinator();
    world.publish(c.access);
    world.store.setFlag(Store::kHasCompletedIntroFlow, c.intro);
    world.store.setFlag(Store::kHasCompletedOnboarding, c.done);
    // The flags were written straight to the store, so the coordinator is told to refresh before
    // it is placed on the starting step.
    coordinator->refreshCheckpoints();
    coordinator->setCurrentStep(c.from);
    if (c.openedSettings) coordinator->openFullDiskAccessSettings();
    // Drains what the setup queued, so that the expectations below see the effect of the one
    // action.
    world.settle();

    perform(*coordinator, c.action);
    world.settle();
    const std::string label = std::string(rawValue(c.from)) + " action " + std::to_string(static_cast<int>(c.action));
    EXPECT_EQ(coordinator->currentStep().get(), c.to) << label;
    // Settling runs the queue but not the pool's jobs, so a prefetch that was started is still
    // pending here and reads as true.
    EXPECT_EQ(coordinator->isPrefetchingMessageStats().get(), c.warmsUp) << label;
    EXPECT_FALSE(coordinator->isConfirmingFullDiskAccess().get()) << label;
  }
}

// Follows one coordinator from whyAccess to syncing and checks on disk, after each press, the flag
// that the press has to leave behind for a later launch.
TEST(OnboardingCoordinatorTransitions, PrimaryActionsMarkTheirFlags) {
  CoordinatorWorld world;
  const auto coordinator = world.makeCoordinator();
  world.publish(false);
  coordinator->setCurrentStep(whyAccess);
  coordinator->performPrimaryAction();  // opens the settings
  EXPECT_TRUE(world.flagOnDisk(Store::kHasCompletedIntroFlow));
  EXPECT_TRUE(coordinator->hasOpenedFullDiskAccessSettings().get());
  EXPECT_EQ(world.openedURLs, Lines{syncrun::FullDiskAccessMonitor::settingsURL()});
  EXPECT_TRUE(world.guidePanel->isTracking());

  world.publish(true);  // the intro flag is set: access moves the step on
  EXPECT_EQ(coordinator->currentStep().get(), messageStats);
  coordinator->performPrimaryAction();
  EXPECT_TRUE(world.flagOnDisk(Store::kHasSeenMessageStats));
  EXPECT_TRUE(coordinator->checkpoints().get().hasSeenMessageStats);
  EXPECT_EQ(coordinator->currentStep().get(), connectIPhone);

  // Seeded so that its removal can be observed: starting an initial sync must drop the reference
  // to an earlier run, and without this line the check below would hold anyway.
  world.settings.set(std::string(Store::kSyncResumeReference), "run-7");
  coordinator->performPrimaryAction();
  EXPECT_EQ(coordinator->currentStep().get(), syncing);
  EXPECT_TRUE(world.flagOnDisk(Store::kHasStartedInitialSync));
  EXPECT_FALSE(world.settings.contains(std::string(Store::kSyncResumeReference)));
  // The primary action starts the sync without a chosen phone, unlike beginInitialSync with an id.
  EXPECT_EQ(coordinator->pairedIPhoneDeviceId().get(), std::nullopt);
}

TEST(OnboardingCoordinatorTransitions, PrimaryActionsOnLaterStepsOnlyLog) {
  // The steps here are placed directly, in any order, because setCurrentStep does not check how a
  // step was reached.
  for (const OnboardingStep step : {syncing, ready, warpPreview, syncAgain, resyncing, resynced}) {
    CoordinatorWorld world;
    const auto coordinator = world.makeCoordinator();
    world.publish(true);
    coordinator->setCurrentStep(step);
    // All three actions run on the same coordinator. Only the primary action writes the line
    // checked below, so exactly one is expected.
    for (const Action action : {Action::primary, Action::back, Action::advance}) perform(*coordinator, action);
    world.settle();
    EXPECT_EQ(coordinator->currentStep().get(), step) << rawValue(step);
    EXPECT_EQ(world.linesStartingWith("onboarding_primary_action_started"),
              Lines{"debug onboarding_primary_action_started step=" + std::string(rawValue(step)) +
                    " intro=false fda=true stats=false done=false"});
    // Being placed on syncing is not the same as starting a sync: the flag is written by
    // beginInitialSync, not by the step.
    EXPECT_FALSE(world.flagOnDisk(Store::kHasStartedInitialSync));
  }
}

TEST(OnboardingCoordinatorTransitions, ResolvingAgainIgnoresTheRelaunchFlag) {
  CoordinatorWorld world;
  const auto coordinator = world.makeCoordinator();
  world.publish(true);
  // Together these describe a user who finished the intro, saw the statistics, started a sync and
  // then relaunched. The started-sync flag is what makes start() offer a restart.
  for (const std::string_view key : {Store::kHasCompletedIntroFlow, Store::kHasSeenMessageStats,
                                     Store::kShouldOpenMessageStatsAfterRestart, Store::kHasStartedInitialSync}) {
    world.store.setFlag(key, true);
  }
  coordinator->start();
  world.settle();
  EXPECT_TRUE(coordinator->shouldOfferSyncRestart().get());
  // Set anew because start() consumed the first one. With access granted and the statistics seen,
  // resolving with this flag would give messageStats and resolving without it gives connectIPhone,
  // so the step after the restart tells the two apart.
  world.store.setFlag(Store::kShouldOpenMessageStatsAfterRestart, true);
  coordinator->beginInitialSync("phone-1");
  EXPECT_EQ(coordinator->pairedIPhoneDeviceId().get(), "phone-1");

  coordinator->restartInitialSync();
  EXPECT_EQ(coordinator->currentStep().get(), connectIPhone);  // not the statistics step
  EXPECT_TRUE(world.flagOnDisk(Store::kShouldOpenMessageStatsAfterRestart));
  EXPECT_FALSE(coordinator->shouldOfferSyncRestart().get());
  EXPECT_EQ(coordinator->pairedIPhoneDeviceId().get(), std::nullopt);
  EXPECT_TRUE(world.flagOnDisk(Store::kHasStartedInitialSync));  // untouched: the next start offers it again
  // The offer was withdrawn for this session only; the flag on disk brings it back when the
  // coordinator starts again.
  coordinator->start();
  EXPECT_TRUE(coordinator->shouldOfferSyncRestart().get());

  // Access is still granted here, yet the step becomes welcome, because a cleared intro flag takes
  // precedence over the permission.
  coordinator->resetForNewSetup();
  world.settle();
  EXPECT_EQ(coordinator->currentStep().get(), welcome);
  EXPECT_FALSE(world.flagOnDisk(Store::kShouldOpenMessageStatsAfterRestart));
  EXPECT_FALSE(coordinator->shouldOfferSyncRestart().get());
}

TEST(OnboardingCoordinatorTransitions, TheEndOfOnboardingDeletesTheDeckFileAndANewSetupTheDeck) {
  CoordinatorWorld world;
  const std::string message = R"({"id":"a","text":"x","isOutgoing":true})";
  world.home.writeDeckFile(R"({"version":2,"messages":[)" + message + "]}");
  // The deck store is built by hand because it reads the file on creation, so the file has to
  // exist first. It also has to be in the world before makeCoordinator, so that the coordinator
  // works on this deck.
  OnboardingTunnelDeckStore::Dependencies deckDependencies;
  deckDependencies.harvestExecutor = &world.pool;
  deckDependencies.queue = world.main;
  world.deckStore = OnboardingTunnelDeckStore::create(std::move(deckDependencies));  // loads the file
  ASSERT_EQ(world.deckStore->deck().get().size(), 1u);
  const auto coordinator = world.makeCoordinator();
  coordinator->completeOnboarding();
  EXPECT_FALSE(std::filesystem::exists(world.home.deckFile()));
  EXPECT_EQ(world.deckStore->deck().get().size(), 1u);  // the tiles stay until the window closes

  // Completion deleted the file, so it is written again; otherwise its absence after the reset
  // would prove nothing.
  world.home.writeDeckFile(R"({"version":2,"messages":[)" + message + "]}");
  coordinator->resetForNewSetup();
  EXPECT_FALSE(std::filesystem::exists(world.home.deckFile()));
  EXPECT_TRUE(world.deckStore->deck().get().empty());
  // The flag was set by completeOnboarding above, so this shows that the reset cleared it.
  EXPECT_FALSE(world.flagOnDisk(Store::kHasCompletedOnboarding));
}

TEST(OnboardingCoordinatorTransitions, SyncAgainFollowsAFreshStatus) {
  struct Case {
    bool access;
    OnboardingStep from;
    OnboardingStep to;
  };
  // The third row starts on ready: access is granted, but the answer moves the step only from
  // syncAgain, so the request has no visible effect there.
  const Case cases[] = {{true, syncAgain, resyncing}, {false, syncAgain, whyAccess}, {true, ready, ready}};
  for (const Case& c : cases) {
    CoordinatorWorld world;
    world.store.setFlag(Store::kHasCompletedOnboarding, true);
    const auto coordinator = world.makeCoordinator();
    // Changes only what the next probe will find. Unlike publish(), it delivers no status, so the
    // coordinator has to ask for itself.
    c.access ? world.grantAccess() : world.revokeAccess();
    coordinator->setCurrentStep(c.from);
    coordinator->requestSyncAgain();
    EXPECT_EQ(coordinator->currentStep().get(), c.from);  // waits for the probe
    world.settle();
    EXPECT_EQ(coordinator->currentStep().get(), c.to) << rawValue(c.from);
  }
}

TEST(OnboardingCoordinatorStages, EveryAssignmentReportsUntilOnboardingIsCompleted) {
  CoordinatorWorld world;
  const auto coordinator = world.makeCoordinator();
  // The first of ten calls, up to completeOnboarding, that each assign a step. Two of those steps,
  // connectIPhone and syncing, have no stage, which leaves the eight entries expected below.
  coordinator->start();  // fresh, the status still unknown
  EXPECT_EQ(coordinator->currentStep().get(), welcome);
  coordinator->performPrimaryAction();
  coordinator->performPrimaryAction();
  coordinator->setCurrentStep(whyAccess);  // the same step again reports again
  coordinator->goBack();
  coordinator->setCurrentStep(messageStats);
  coordinator->setCurrentStep(connectIPhone);  // no stage
  coordinator->setCurrentStep(restartForFullDiskAccess);
  coordinator->beginInitialSync(std::nullopt);
  coordinator->completeOnboarding();
  EXPECT_EQ(coordinator->currentStep().get(), ready);
  // Most of these steps have a stage of their own, but onboarding is completed now, so none of
  // them adds an entry. A second mac_complete or mac_welcome in the list would mean that the
  // completed flag was ignored.
  for (const OnboardingStep step : {ready, warpPreview, resynced, welcome, whyAccess}) coordinator->setCurrentStep(step);

  EXPECT_EQ(world.stages(), (Lines{"mac_welcome", "mac_how_it_works", "mac_disk_access", "mac_disk_access",
                                   "mac_how_it_works", "mac_message_stats", "mac_disk_access", "mac_complete"}));
  EXPECT_TRUE(world.flagOnDisk(Store::kHasCompletedOnboarding));
  EXPECT_EQ(world.linesStartingWith("onboarding_completed").size(), 1u);
}

// ---- The monitor, in virtual time ----

TEST(OnboardingCoordinatorMonitor, TheCurrentStatusArrivesOneTurnLater) {
  // start() is not called here, so the lines come from the monitor subscription alone: a status
  // refreshes the checkpoints without resolving the step.
  CoordinatorWorld world;
  const auto coordinator = world.makeCoordinator();
  EXPECT_TRUE(world.linesStartingWith("onboarding_full_disk_access_status_received").empty());
  // Runs a single queued turn, which is the delivery of the status the monitor held when the
  // coordinator subscribed.
  world.main->runNext();
  EXPECT_EQ(world.linesStartingWith("onboarding_full_disk_access_status_received"),
            Lines{"debug onboarding_full_disk_access_status_received status=unknown"});
  EXPECT_EQ(world.linesStartingWith("onboarding_checkpoints_refreshed"),
            Lines{"debug onboarding_checkpoints_refreshed previous_step=welcome intro=false fda=false stats=false "
                  "done=false permission_status=unknown"});

  // Granted while on welcome: recorded, the step stays; then the intro warms up and skips whyAccess.
  world.publish(true);
  EXPECT_TRUE(coordinator->checkpoints().get().hasFullDiskAccess);
  EXPECT_EQ(coordinator->currentStep().get(), welcome);
  EXPECT_FALSE(coordinator->isPrefetchingMessageStats().get());
  coordinator->advanceFromIntro();
  EXPECT_TRUE(coordinator->isPrefetchingMessageStats().get());
  coordinator->advanceFromIntro();
  EXPECT_EQ(coordinator->currentStep().get(), messageStats);
}

TEST(OnboardingCoordinatorMonitor, AGrantOnWhyAccessAfterTheIntroAdvancesAndClosesThePanel) {
  struct Case {
    // Chooses the step after the grant: messageStats when the statistics have not been seen,
    // connectIPhone when they have.
    bool seenStats;
    OnboardingStep next;
  };
  for (const Case c : {Case{false, messageStats}, Case{true, connectIPhone}}) {
    CoordinatorWorld world;
    world.store.setFlag(Store::kHasCompletedIntroFlow, true);
    world.store.setFlag(Store::kHasSeenMessageStats, c.seenStats);
    const auto coordinator = world.makeCoordinator();
    // With the intro completed and no access, the step resolves to whyAccess instead of welcome.
    coordinator->start();
    world.settle();
    EXPECT_EQ(coordinator->currentStep().get(), whyAccess);
    coordinator->performPrimaryAction();  // opens the settings and the panel
    EXPECT_TRUE(world.guidePanel->isTracking());

    world.grantAccess();
    world.clock->advance(std::chrono::milliseconds(500));
    coordinator->refreshFullDiskAccessStatus();  // the root view's polling finds it
    coordinator->refreshFullDiskAccessStatus();  // coalesced with the probe in flight
    // Both refreshes are answered by one probe, so the step completes once and logs one line.
    EXPECT_EQ(world.probes->readyCount(), 1u);
    world.settle();
    EXPECT_EQ(coordinator->currentStep().get(), c.next);
    EXPECT_EQ(world.linesStartingWith("onboarding_permission_step_completed"),
              Lines{"notice onboarding_permission_step_completed next_step=" + std::string(rawValue(c.next))});
    // Moving on also clears the opened-settings state, so a later visit to whyAccess would begin
    // by opening the settings again.
    EXPECT_FALSE(world.guidePanel->isTracking());
    EXPECT_FALSE(coordinator->hasOpenedFullDiskAccessSettings().get());
  }
}

TEST(OnboardingCoordinatorMonitor, AGrantAlreadyDeliveredWaitsForTwoPrimaryActions) {
  CoordinatorWorld world;
  const auto coordinator = world.makeCoordinator();
  // The grant arrives while the step is still welcome, so it is recorded but moves nothing. The
  // monitor reports changes only, so no second granted status will come to move the step later.
  world.publish(true);
  coordinator->setCurrentStep(whyAccess);  // the intro flag is false

  coordinator->performPrimaryAction();  // opens the settings; the repeated status is dropped
  world.settle();
  EXPECT_EQ(coordinator->currentStep().get(), whyAccess);
  EXPECT_TRUE(coordinator->hasOpenedFullDiskAccessSettings().get());
  EXPECT_EQ(world.linesStartingWith("onboarding_full_disk_access_status_received"),
            (Lines{"debug onboarding_full_disk_access_status_received status=unknown",
                   "debug onboarding_full_disk_access_status_received status=granted"}));

  // A confirmation acts on the answer to its own probe even when the status is unchanged, which is
  // why this press succeeds where the first one did not.
  coordinator->performPrimaryAction();  // confirms
  // True from the press until the probe has answered, which happens while the queue settles.
  EXPECT_TRUE(coordinator->isConfirmingFullDiskAccess().get());
  world.settle();
  EXPECT_EQ(coordinator->currentStep().get(), messageStats);
  EXPECT_FALSE(coordinator->isConfirmingFullDiskAccess().get());
  EXPECT_EQ(world.linesStartingWith("onboarding_full_disk_access_confirmed").size(), 1u);
}

TEST(OnboardingCoordinatorMonitor, ADoubleConfirmationMovesOnOnce) {
  CoordinatorWorld world;
  world.store.setFlag(Store::kHasCompletedIntroFlow, true);
  const auto coordinator = world.makeCoordinator();
  // Access is published as missing first, so the grant found by the probe is a real change: the
  // status delivery and both confirmations all have a reason to move the step.
  world.publish(false);
  coordinator->setCurrentStep(whyAccess);
  world.grantAccess();
  coordinator->confirmFullDiskAccess();
  coordinator->confirmFullDiskAccess();
  EXPECT_EQ(world.probes->readyCount(), 1u);  // one probe for both
  world.settle();
  EXPECT_EQ(coordinator->currentStep().get(), messageStats);
  // Each call logs its start, but the grant is acted on once: one confirmed line and one completed
  // step, although two confirmations were waiting.
  EXPECT_EQ(world.linesStartingWith("onboarding_full_disk_access_confirmation_started").size(), 2u);
  EXPECT_EQ(world.linesStartingWith("onboarding_full_disk_access_confirmed").size(), 1u);
  EXPECT_EQ(world.linesStartingWith("onboarding_permission_step_completed").size(), 1u);
  EXPECT_FALSE(coordinator->isConfirmingFullDiskAccess().get());
}

TEST(OnboardingCoordinatorMonitor, AccessStillMissingAsksForARestart) {
  // A failed confirmation on whyAccess moves to the restart step; on the restart step it stays
  // there and still logs the error.
  for (const OnboardingStep from : {whyAccess, restartForFullDiskAccess}) {
    CoordinatorWorld world;
    const auto coordinator = world.makeCoordinator();
    world.publish(false);
    coordinator->setCurrentStep(from);
    coordinator->confirmFullDiskAccess();
    world.settle();
    EXPECT_EQ(coordinator->currentStep().get(), restartForFullDiskAccess);
    EXPECT_EQ(world.linesStartingWith("onboarding_full_disk_access_missing"),
              Lines{"error onboarding_full_disk_access_missing action=request_restart"});
    // Confirming marks the intro as completed even when access is missing, so a relaunched
    // application does not begin at welcome again.
    EXPECT_TRUE(world.flagOnDisk(Store::kHasCompletedIntroFlow));
  }
}

TEST(OnboardingCoordinatorMonitor, NothingArrivesOnceTheCoordinatorIsGone) {
  CoordinatorWorld world;
  auto coordinator = world.makeCoordinator();
  world.publish(false);
  coordinator->setCurrentStep(whyAccess);
  // Two requests are left waiting for the monitor when the last reference goes. Their callbacks
  // must neither keep the coordinator alive nor reach into it afterwards.
  coordinator->confirmFullDiskAccess();
  coordinator->requestSyncAgain();
  coordinator.reset();
  // Makes the pending probe find a changed status, so there is something that would be delivered
  // if a subscription were still active. The log is cleared next, so any coordinator line found
  // afterwards was written after its destruction.
  world.grantAccess();
  world.log.clear();
  world.settle();
  EXPECT_TRUE(world.coordinatorLines().empty());
}

// ---- The relaunch for Full Disk Access ----

TEST(OnboardingCoordinatorRelaunch, TheFlagsReachTheDiskThenTheApplicationQuitsOnTheNextTurn) {
  CoordinatorWorld world;
  // Declared before the coordinator, whose relaunch callback holds a reference to it, so it is
  // destroyed later.
  std::vector<shell::PendingRelaunch> relaunches;
  const auto coordinator = world.makeCoordinator([&relaunches](OnboardingCoordinator::Dependencies& d) {
    d.relaunchApplication = [&relaunches] { relaunches.push_back(shell::relaunchAfterExit("/bin/true")); };
  });
  world.publish(false);
  coordinator->setCurrentStep(restartForFullDiskAccess);
  // The step was set directly, so no panel is open yet; opening it here makes its closing
  // observable.
  world.guidePanel->open();
  coordinator->performPrimaryAction();
  EXPECT_EQ(relaunches.size(), 1u);
  EXPECT_TRUE(world.flagOnDisk(Store::kHasCompletedIntroFlow));
  EXPECT_TRUE(world.flagOnDisk(Store::kShouldOpenMessageStatsAfterRestart));
  EXPECT_FALSE(world.guidePanel->isTracking());
  // The relaunch is already prepared, but quitting is only queued. The flags therefore reach the
  // disk while this process is still running, and the next process can read them.
  EXPECT_EQ(world.quitRequests, 0);
  world.main->runUntilIdle();
  EXPECT_EQ(world.quitRequests, 1);
  EXPECT_EQ(world.linesStartingWith("onboarding_full_disk_access_restart_started").size(), 1u);
  for (const shell::PendingRelaunch& relaunch : relaunches) relaunch.abandon();  // this test process goes on
}

TEST(OnboardingCoordinatorRelaunch, AFailedRelaunchIsLoggedAndKeepsTheStepAndTheFlags) {
  CoordinatorWorld world;
  auto coordinator = world.makeCoordinator([](OnboardingCoordinator::Dependencies& d) {
    // The program does not exist, so the relaunch fails. The lambda returns nothing, so the
    // failure reaches the coordinator as an exception.
    d.relaunchApplication = [] { shell::relaunchAfterExit("/nonexistent/pandrel"); };
  });
  world.publish(false);
  coordinator->setCurrentStep(restartForFullDiskAccess);
  coordinator->restartForFullDiskAccess();
  world.settle();
  // Quitting after a failed relaunch would leave the user with no running application, so no quit
  // may be requested.
  EXPECT_EQ(world.quitRequests, 0);
  EXPECT_EQ(coordinator->currentStep().get(), restartForFullDiskAccess);
  // The error text is masked in the log, so the expected line does not depend on the system's
  // message.
  EXPECT_EQ(world.linesStartingWith("onboarding_full_disk_access_restart_failed"),
            Lines{"error onboarding_full_disk_access_restart_failed error=<private>"});
  // A later start resolves as after a relaunch: on the permission step while access is missing, the
  // relaunch flag kept; then the statistics step once access arrives, the flag consumed.
  coordinator.reset();
  // With the statistics already seen, an ordinary resolution would go on to connectIPhone.
  // Arriving at messageStats below can therefore only come from the relaunch flag.
  world.store.setFlag(Store::kHasSeenMessageStats, true);
  const auto next = world.makeCoordinator();
  world.settle();
  next->start();
  // Access is still missing, so the relaunch flag cannot be honoured yet. It has to survive this
  // start, because consuming it here would lose the statistics step once access arrives.
  EXPECT_EQ(next->currentStep().get(), whyAccess);
  EXPECT_TRUE(world.flagOnDisk(Store::kShouldOpenMessageStatsAfterRestart));
  world.publish(true);
  EXPECT_EQ(next->currentStep().get(), messageStats);
  EXPECT_FALSE(world.flagOnDisk(Store::kShouldOpenMessageStatsAfterRestart));
}

// ---- Log lines ----

TEST(OnboardingCoordinatorLog, AScriptedRunLogsEveryLineWithItsLevel) {
  CoordinatorWorld world;
  const auto coordinator = world.makeCoordinator();
  coordinator->start();
  // Delivers the initial unknown status and then the probe's answer, missing: two received lines,
  // each followed by a refresh.
  world.settle();
  coordinator->performPrimaryAction();  // welcome → howItWorks
  coordinator->performPrimaryAction();  // → whyAccess
  coordinator->performPrimaryAction();  // opens the settings
  // Access is still missing, so the monitor has no change to report and no received line appears
  // between the settings request and the confirmation.
  world.settle();
  coordinator->performPrimaryAction();  // confirms: missing
  world.settle();
  coordinator->performPrimaryAction();  // the relaunch fails
  // A grant moves the step from restartForFullDiskAccess just as it does from whyAccess, since the
  // confirmation has already set the intro flag.
  world.publish(true);                  // → messageStats
  // Called directly from messageStats, without its primary action, so the seen-statistics flag is
  // never set and the log reads stats=false up to the end.
  coordinator->beginInitialSync("phone-1");
  coordinator->completeOnboarding();
  coordinator->copyDiagnosticsReport();
  // The report is not on the clipboard until the pool has run and the queue has settled, so its
  // line comes last, after onboarding_completed.
  world.pool.runAll();
  world.settle();

  ASSERT_EQ(world.clipboard.size(), 1u);
  EXPECT_NE(world.clipboard[0].find("Pandrel sync diagnostics"), std::string::npos);
  // Compares the whole list, so an extra line, a missing line, a different level or a changed
  // order fails the test, not just a wrong text.
  EXPECT_EQ(world.coordinatorLines(),
            (Lines{
                "notice onboarding_started current_step=welcome",
                "debug onboarding_checkpoints_refreshed previous_step=welcome intro=false fda=false stats=false "
                "done=false permission_status=unknown",
                "debug onboarding_checkpoints_resolved intro=false fda=false stats=false done=false current_step=welcome",
                "debug onboarding_full_disk_access_status_received status=unknown",
                "debug onboarding_checkpoints_refreshed previous_step=welcome intro=false fda=false stats=false "
                "done=false permission_status=unknown",
                "debug onboarding_full_disk_access_status_received status=missing",
                "debug onboarding_checkpoints_refreshed previous_step=welcome intro=false fda=false stats=false "
                "done=false permission_status=missing",
                "debug onboarding_primary_action_started step=welcome intro=false fda=false stats=false done=false",
                "debug onboarding_primary_action_started step=howItWorks intro=false fda=false stats=false done=false",
                "debug onboarding_primary_action_started step=whyAccess intro=false fda=false stats=false done=false",
                "notice onboarding_full_disk_access_settings_requested",
                "debug onboarding_primary_action_started step=whyAccess intro=false fda=false stats=false done=false",
                "notice onboarding_full_disk_access_confirmation_started",
                "debug onboarding_checkpoints_refreshed previous_step=whyAccess intro=true fda=false stats=false "
                "done=false permission_status=missing",
                "error onboarding_full_disk_access_missing action=request_restart",
                "debug onboarding_primary_action_started step=restartForFullDiskAccess intro=true fda=false "
                "stats=false done=false",
                "notice onboarding_full_disk_access_restart_started",
                "error onboarding_full_disk_access_restart_failed error=<private>",
                "debug onboarding_full_disk_access_status_received status=granted",
                "debug onboarding_checkpoints_refreshed previous_step=restartForFullDiskAccess intro=true fda=true "
                "stats=false done=false permission_status=granted",
                "notice onboarding_permission_step_completed next_step=messageStats",
                "notice onboarding_initial_sync_started",
                "debug onboarding_checkpoints_refreshed previous_step=syncing intro=true fda=true stats=false done=true "
                "permission_status=granted",
                "notice onboarding_completed",
                "notice onboarding_debug_report_copied source=sync_failure",
            }));
}

}  // namespace
}  // namespace pandrel::onboarding
