/*
 * Drives the onboarding from step to step. create() fills in missing dependencies and subscribes
 * to the access monitor, and start() chooses the first step from the stored flags and the access
 * status. After that the screens' actions move the step through setCurrentStep(), which also
 * reports the stage, while a status change runs refreshCheckpoints(), which renews the checkpoint
 * and moves on only from a permission step. Statistics and diagnostics are prepared on an executor
 * and return through the coordinator's queue, holding it weakly so that late results find either a
 * live coordinator or nothing.
 */
#include "onboarding/onboarding_coordinator.h"

#include <exception>
#include <system_error>
#include <utility>

#include "analytics/onboarding_stage_reporter.h"
#include "application_relaunch.h"
#include "diagnostics_report.h"
#include "engine/operations.h"
#include "full_disk_access_follower_panel_controller.h"
#include "onboarding/messages_database_path.h"
#include "onboarding/onboarding_tunnel_deck_store.h"
#include "runtime/app_folders.h"
#include "runtime/main_queue.h"
#include "runtime/settings_store.h"
#include "runtime/task.h"
#include "runtime/thread_pool.h"
#include "sync/protected_data_access.h"
#include "sync/sync_run_controller.h"

namespace pandrel::onboarding {

namespace {

using analytics::OnboardingStage;
using Store = OnboardingCompletionStore;

// Both permission steps share one stage, so moving between them reports the same stage again.
// Steps without a stage give nullopt and are not reported.
std::optional<OnboardingStage> stageOf(OnboardingStep step) {
  switch (step) {
    case OnboardingStep::welcome:
      return OnboardingStage::macWelcome;
    case OnboardingStep::howItWorks:
      return OnboardingStage::macHowItWorks;
    case OnboardingStep::whyAccess:
    case OnboardingStep::restartForFullDiskAccess:
      return OnboardingStage::macDiskAccess;
    case OnboardingStep::messageStats:
      return OnboardingStage::macMessageStats;
    default:
      return std::nullopt;
  }
}

bool isPermissionStep(OnboardingStep step) {
  return step == OnboardingStep::whyAccess || step == OnboardingStep::restartForFullDiskAccess;
}

std::string name(OnboardingStep step) { return std::string(rawValue(step)); }
std::string name(OnboardingCoordinator::Status status) { return std::string(syncrun::rawValue(status)); }

// The statistics of the Messages database at `chatDbPath`, off the coordinator's queue.
OnboardingMessageStatsSummary computeMessageStats(const std::string& chatDbPath,
                                                  const OnboardingCoordinator::LightweightMessageStatsCall& engine) {
  // An empty path means that no database was found, and the engine is not called at all.
  if (chatDbPath.empty()) return OnboardingMessageStatsSummary::databaseNotFound();
  const std::string addressBookPath =
      (runtime::AppFolders::home() / OnboardingTunnelDeckStore::kAddressBookFolder).string();
  // The caller posts the summary to the queue after this returns. An exception leaving here would
  // skip that, and isPrefetchingMessageStats_ would stay true and block later attempts.
  try {
    return OnboardingMessageStatsSummary::from(engine(chatDbPath, addressBookPath, OnboardingCoordinator::kTopWordsLimit));
  } catch (const std::exception& error) {
    // A broken bridge call reads as the engine's own failure.
    OnboardingMessageStatsSummary failed;
    failed.errorMessage = error.what();
    return failed;
  }
}

}  // namespace

std::shared_ptr<OnboardingCoordinator> OnboardingCoordinator::create(Dependencies dependencies) {
  // Only the dependencies filled in here may be used without a check. The guide panel, the quit
  // and clipboard functions and the sync controller may stay empty, and their users test them
  // first.
  if (dependencies.completionStore == nullptr) dependencies.completionStore = &OnboardingCompletionStore::shared();
  if (!dependencies.fullDiskAccessMonitor) dependencies.fullDiskAccessMonitor = syncrun::FullDiskAccessMonitor::shared();
  if (dependencies.stageReporter == nullptr) dependencies.stageReporter = &analytics::OnboardingStageReporter::shared();
  if (dependencies.deckStore == nullptr) dependencies.deckStore = &OnboardingTunnelDeckStore::shared();
  if (!dependencies.locateMessagesDatabase) dependencies.locateMessagesDatabase = syncrun::locateMessagesDatabase;
  if (!dependencies.effectiveChatDbPath) dependencies.effectiveChatDbPath = engine::getEffectiveChatDbPath;
  if (!dependencies.lightweightMessageStats) dependencies.lightweightMessageStats = engine::getLightweightMessageStats;
  if (dependencies.statisticsExecutor == nullptr) dependencies.statisticsExecutor = &runtime::ThreadPool::shared();
  if (!dependencies.relaunchApplication) {
    dependencies.relaunchApplication = [] { shell::relaunchRunningProgram(); };
  }
  if (!dependencies.queue) dependencies.queue = runtime::mainQueuePtr();
  std::shared_ptr<OnboardingCoordinator> coordinator(new OnboardingCoordinator(std::move(dependencies)));
  // Done after construction because weak_from_this() yields an empty pointer until a shared_ptr
  // owns the object; a subscription made in the constructor could never reach the coordinator.
  coordinator->bindFullDiskAccessMonitor();
  return coordinator;
}

// The later members read dependencies_, not the parameter, which has been moved from by then.
// dependencies_ must therefore stay declared before them, and completionStore must not be null.
OnboardingCoordinator::OnboardingCoordinator(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      completionStore_(*dependencies_.completionStore),
      checkpointResolver_(dependencies_.fullDiskAccessMonitor),
      logger_(PandrelLog::logger(PandrelLogCategory::permissions)) {}

OnboardingCoordinator::~OnboardingCoordinator() { messageStatsTask_.cancel(); }

void OnboardingCoordinator::bindFullDiskAccessMonitor() {
  // Repeated equal statuses are dropped, and the rest are handed to the queue, so
  // refreshCheckpoints() runs there whichever thread published. The subscription is stored in the
  // coordinator itself; a strong capture would be a cycle that keeps it alive.
  dependencies_.fullDiskAccessMonitor->status()
      .publisher()
      .removeDuplicates()
      .receiveOn(*dependencies_.queue)
      .sink([weak = weak_from_this(), logger = logger_](const Status& status) {
        logger.debug("onboarding_full_disk_access_status_received status=%{public}s", name(status));
        if (const auto self = weak.lock()) self->refreshCheckpoints();
      })
      .store(cancellables_);
}

// ---- Steps and stages ----

void OnboardingCoordinator::setCurrentStep(OnboardingStep step) {
  currentStep_.set(step);
  reportStage(step);
}

void OnboardingCoordinator::reportStage(OnboardingStep step) const {
  // Once onboarding is completed no step reports a stage, so syncing again later does not look
  // like a new onboarding.
  if (completionStore_.flag(Store::kHasCompletedOnboarding)) return;
  if (const std::optional<OnboardingStage> stage = stageOf(step)) dependencies_.stageReporter->report(*stage);
}

OnboardingStep OnboardingCoordinator::resolveStep(const OnboardingCheckpoint& checkpoint) const {
  // This may clear the relaunch flag in the store, so a second call with the same checkpoint can
  // give a different step.
  return onboarding::resolveStep(checkpoint, completionStore_, RelaunchFlagUse::honour);
}

OnboardingStep OnboardingCoordinator::resolveIgnoringRelaunchFlag() const {
  // Uses the last stored checkpoint, so callers run refreshCheckpoints() first.
  return onboarding::resolveStep(checkpoints_.get(), completionStore_, RelaunchFlagUse::ignore);
}

void OnboardingCoordinator::warmUp() {
  // May be called repeatedly: the statistics part returns at once without access, with a summary
  // present or while one is being computed.
  prefetchMessageStats();
  dependencies_.deckStore->harvestIfNeeded();
}

void OnboardingCoordinator::enterMessageStats() {
  setCurrentStep(OnboardingStep::messageStats);
  warmUp();
}

void OnboardingCoordinator::closeGuidePanel() const {
  if (dependencies_.guidePanel) dependencies_.guidePanel->close();
}

// ---- The shell ----

void OnboardingCoordinator::start() {
  logger_.notice("onboarding_started current_step=%{public}s", name(currentStep_.get()));
  dependencies_.fullDiskAccessMonitor->refresh();
  // Works with the status the monitor has published by now. A change that arrives later comes
  // through the subscription and is handled there.
  refreshCheckpoints();
  pairedIPhoneDeviceId_.set(std::nullopt);
  shouldOfferSyncRestart_.set(completionStore_.shouldOfferSyncRestart());
  const OnboardingCheckpoint checkpoint = checkpoints_.get();
  setCurrentStep(resolveStep(checkpoint));
  logger_.debug("onboarding_checkpoints_resolved %{public}s current_step=%{public}s", checkpoint.description(),
                name(currentStep_.get()));
  // Depends on access and completion, not on the step chosen, so the work also starts while the
  // welcome step is showing.
  if (checkpoint.hasFullDiskAccess && !checkpoint.hasCompletedOnboarding) warmUp();
}

void OnboardingCoordinator::resetForNewSetup() {
  closeGuidePanel();
  // The flags have to be cleared before the checkpoint is renewed below. With introduction and
  // completion both false, refreshCheckpoints() cannot move the step itself, and the final resolve
  // gives the welcome step with or without access.
  completionStore_.reset();
  shouldOfferSyncRestart_.set(false);
  dependencies_.deckStore->clear();
  hasOpenedFullDiskAccessSettings_.set(false);
  // Cancelling does not interrupt a running engine call; it makes the queued result return before
  // publishing, so the old summary cannot appear in the new setup. That result then never lowers
  // the prefetching flag, which is why it is lowered here.
  messageStatsTask_.cancel();
  messageStatsTask_ = {};
  messageStatsSummary_.set(std::nullopt);
  isPrefetchingMessageStats_.set(false);
  isConfirmingFullDiskAccess_.set(false);
  pairedIPhoneDeviceId_.set(std::nullopt);
  dependencies_.fullDiskAccessMonitor->refresh();
  refreshCheckpoints();
  setCurrentStep(resolveIgnoringRelaunchFlag());
}

void OnboardingCoordinator::refreshCheckpoints() {
  const OnboardingStep previous = currentStep_.get();
  const OnboardingCheckpoint checkpoint = checkpointResolver_.resolve(completionStore_);
  checkpoints_.set(checkpoint);
  logger_.debug("onboarding_checkpoints_refreshed previous_step=%{public}s %{public}s permission_status=%{public}s",
                name(previous), checkpoint.description(), name(dependencies_.fullDiskAccessMonitor->status().get()));
  // Runs on every step: once access is there the guide panel has nothing left to show, and the
  // next visit to whyAccess starts with opening the settings again.
  if (checkpoint.hasFullDiskAccess) {
    hasOpenedFullDiskAccessSettings_.set(false);
    closeGuidePanel();
  }
  // A status change must not pull the user away from any other step, such as a running sync, so
  // the step moves only from a permission step. On whyAccess with access granted and the
  // introduction done, for example, it goes to messageStats if onboarding is not completed and the
  // statistics are unseen; if it is completed, to syncAgain.
  if (!isPermissionStep(currentStep_.get()) || !checkpoint.hasFullDiskAccess ||
      !(checkpoint.hasCompletedIntroFlow || checkpoint.hasCompletedOnboarding)) {
    return;
  }
  pairedIPhoneDeviceId_.set(std::nullopt);
  shouldOfferSyncRestart_.set(completionStore_.shouldOfferSyncRestart());
  const OnboardingStep next = resolveStep(checkpoint);
  // The statistics step needs its data started as well, which setCurrentStep() alone does not do.
  if (next == OnboardingStep::messageStats) {
    enterMessageStats();
  } else {
    setCurrentStep(next);
  }
  logger_.notice("onboarding_permission_step_completed next_step=%{public}s", name(currentStep_.get()));
}

// ---- The screens' actions ----

void OnboardingCoordinator::performPrimaryAction() {
  const OnboardingStep step = currentStep_.get();
  logger_.debug("onboarding_primary_action_started step=%{public}s %{public}s", name(step),
                checkpoints_.get().description());
  switch (step) {
    case OnboardingStep::welcome:
    case OnboardingStep::howItWorks:
      advanceFromIntro();
      break;
    case OnboardingStep::whyAccess:
      // The same button has two meanings: the first press opens the settings, and the next one
      // checks whether access was given.
      if (hasOpenedFullDiskAccessSettings_.get()) {
        confirmFullDiskAccess();
      } else {
        openFullDiskAccessSettings();
      }
      break;
    case OnboardingStep::restartForFullDiskAccess:
      restartForFullDiskAccess();
      break;
    case OnboardingStep::messageStats:
      completionStore_.setFlag(Store::kHasSeenMessageStats, true);
      // Brings the new flag into the published checkpoint. The current step is not a permission
      // step, so this does not move it, and the next line does.
      refreshCheckpoints();
      setCurrentStep(OnboardingStep::connectIPhone);
      break;
    case OnboardingStep::connectIPhone:
      beginInitialSync(std::nullopt);
      break;
    default:
      break;  // the later steps have their own buttons
  }
}

void OnboardingCoordinator::advanceFromIntro() {
  const bool hasAccess = checkpoints_.get().hasFullDiskAccess;
  switch (currentStep_.get()) {
    case OnboardingStep::welcome:
      // Starting the work here gives it the time the user spends on the next screen.
      if (hasAccess) warmUp();
      setCurrentStep(OnboardingStep::howItWorks);
      break;
    case OnboardingStep::howItWorks:
      if (hasAccess) {
        warmUp();
        enterMessageStats();
      } else {
        setCurrentStep(OnboardingStep::whyAccess);
      }
      break;
    default:
      break;
  }
}

void OnboardingCoordinator::goBack() {
  switch (currentStep_.get()) {
    case OnboardingStep::howItWorks:
      setCurrentStep(OnboardingStep::welcome);
      break;
    case OnboardingStep::whyAccess:
      // Without this the button on a later visit would go straight to confirming instead of
      // opening the settings.
      hasOpenedFullDiskAccessSettings_.set(false);
      isConfirmingFullDiskAccess_.set(false);
      // After completion whyAccess is reached from syncAgain, so going back leads there and not
      // into the introduction.
      setCurrentStep(checkpoints_.get().hasCompletedOnboarding ? OnboardingStep::syncAgain : OnboardingStep::howItWorks);
      break;
    case OnboardingStep::restartForFullDiskAccess:
      // The opened-settings flag is kept here, unlike in the case above, so the button on
      // whyAccess checks access again.
      isConfirmingFullDiskAccess_.set(false);
      setCurrentStep(OnboardingStep::whyAccess);
      break;
    case OnboardingStep::messageStats:
      setCurrentStep(OnboardingStep::howItWorks);
      break;
    case OnboardingStep::connectIPhone:
      setCurrentStep(OnboardingStep::messageStats);
      break;
    default:
      break;
  }
}

void OnboardingCoordinator::openFullDiskAccessSettings() {
  // Stored before the settings open because refreshCheckpoints() leaves a permission step only
  // when the introduction or the onboarding is marked done; otherwise access granted during a
  // first setup would not move the step on.
  completionStore_.setFlag(Store::kHasCompletedIntroFlow, true);
  hasOpenedFullDiskAccessSettings_.set(true);
  isConfirmingFullDiskAccess_.set(false);
  logger_.notice("onboarding_full_disk_access_settings_requested");
  if (dependencies_.guidePanel) {
    dependencies_.guidePanel->open();  // also opens the settings
  } else {
    syncrun::FullDiskAccessMonitor::openFullDiskAccessSettings();
  }
  dependencies_.fullDiskAccessMonitor->refresh();
}

void OnboardingCoordinator::confirmFullDiskAccess() {
  completionStore_.setFlag(Store::kHasCompletedIntroFlow, true);
  closeGuidePanel();
  logger_.notice("onboarding_full_disk_access_confirmation_started");
  isConfirmingFullDiskAccess_.set(true);
  dependencies_.fullDiskAccessMonitor->refresh([weak = weak_from_this()](Status status) {
    if (const auto self = weak.lock()) self->handleFullDiskAccessConfirmation(status);
  });
}

void OnboardingCoordinator::handleFullDiskAccessConfirmation(Status status) {
  isConfirmingFullDiskAccess_.set(false);
  // The answer comes later, and the user may have gone back in the meantime; the result must not
  // throw them out of the step they are on now.
  if (!isPermissionStep(currentStep_.get())) return;
  refreshCheckpoints();  // with access granted this has moved the step on already
  // Anything but granted, unknown included, leads to the restart step.
  if (status == Status::granted) {
    logger_.notice("onboarding_full_disk_access_confirmed");
  } else {
    setCurrentStep(OnboardingStep::restartForFullDiskAccess);
    logger_.error("onboarding_full_disk_access_missing action=request_restart");
  }
}

void OnboardingCoordinator::restartForFullDiskAccess() {
  completionStore_.setFlag(Store::kHasCompletedIntroFlow, true);
  // Both flags are stored before the relaunch because the new instance chooses its first step from
  // them: with access present it opens the statistics step.
  completionStore_.setFlag(Store::kShouldOpenMessageStatsAfterRestart, true);
  completionStore_.synchronize();
  closeGuidePanel();
  logger_.notice("onboarding_full_disk_access_restart_started");
  try {
    dependencies_.relaunchApplication();
  } catch (const std::exception& error) {
    // The flags stay: a later manual start resolves as after a relaunch.
    logger_.error("onboarding_full_disk_access_restart_failed error=%{private}s", std::string(error.what()));
    return;
  }
  // Quitting is queued, so it happens after this method has returned, and only when the relaunch
  // did not throw. The function is copied into the closure and does not need the coordinator to be
  // alive.
  dependencies_.queue->async([quit = dependencies_.quitApplication] {
    if (quit) quit();
  });
}

void OnboardingCoordinator::requestSyncAgain() {
  dependencies_.fullDiskAccessMonitor->refresh([weak = weak_from_this()](Status status) {
    if (const auto self = weak.lock()) self->handleSyncAgainPermission(status);
  });
}

void OnboardingCoordinator::handleSyncAgainPermission(Status status) {
  // Ignores an answer that arrives after the user has left the step that asked for it.
  if (currentStep_.get() != OnboardingStep::syncAgain) return;
  // From whyAccess, access arriving later leads back to syncAgain, because onboarding is already
  // completed.
  setCurrentStep(status == Status::granted ? OnboardingStep::resyncing : OnboardingStep::whyAccess);
}

void OnboardingCoordinator::beginInitialSync(std::optional<std::string> targetDeviceId) {
  // The flag stays set until markCompleted() or reset(), so if the program ends during the sync,
  // the next start() offers a restart.
  completionStore_.setFlag(Store::kHasStartedInitialSync, true);
  completionStore_.defaults().remove(std::string(Store::kSyncResumeReference));
  // The store itself would answer true from here on, since the started flag is set; the published
  // value is set by hand because this sync is running, not interrupted.
  shouldOfferSyncRestart_.set(false);
  pairedIPhoneDeviceId_.set(std::move(targetDeviceId));
  setCurrentStep(OnboardingStep::syncing);
  logger_.notice("onboarding_initial_sync_started");
}

void OnboardingCoordinator::restartInitialSync() {
  shouldOfferSyncRestart_.set(false);
  // The started flag in the store is left alone, so a restart that is abandoned is offered again
  // at the next start.
  pairedIPhoneDeviceId_.set(std::nullopt);
  refreshCheckpoints();
  setCurrentStep(resolveIgnoringRelaunchFlag());
}

void OnboardingCoordinator::completeOnboarding() {
  // Reported directly because no step maps to this stage and reportStage() is silent once the
  // completion flag is set.
  dependencies_.stageReporter->report(OnboardingStage::macComplete);
  completionStore_.markCompleted();
  shouldOfferSyncRestart_.set(false);
  dependencies_.deckStore->clearPersistedDeck();
  // Picks up the completion flag, so goBack() and later refreshes treat the user as set up.
  refreshCheckpoints();
  setCurrentStep(OnboardingStep::ready);
  logger_.notice("onboarding_completed");
}

void OnboardingCoordinator::refreshFullDiskAccessStatus() { dependencies_.fullDiskAccessMonitor->refresh(); }

// ---- Statistics ----

void OnboardingCoordinator::prefetchMessageStats() {
  if (!checkpoints_.get().hasFullDiskAccess) return;
  if (messageStatsSummary_.get()) return;  // once per setup, a failed summary included
  if (isPrefetchingMessageStats_.get()) return;
  const std::string chatDbPath =
      chooseMessagesDatabasePath(dependencies_.locateMessagesDatabase, dependencies_.effectiveChatDbPath);
  isPrefetchingMessageStats_.set(true);
  // The closure keeps its own copy of the handle, so it still sees the cancellation after
  // messageStatsTask_ has been replaced by an empty one.
  const runtime::CancelHandle task = runtime::CancelHandle::make();
  messageStatsTask_ = task;
  // Captures copies and a weak pointer instead of `this`, so the computation can outlive the
  // coordinator.
  runtime::detached(*dependencies_.statisticsExecutor, [chatDbPath, engine = dependencies_.lightweightMessageStats,
                                                        queue = dependencies_.queue, weak = weak_from_this(), task] {
    OnboardingMessageStatsSummary summary = computeMessageStats(chatDbPath, engine);
    queue->async([weak, task, summary = std::move(summary)]() mutable {
      if (task.isCancelled()) return;  // a new setup began meanwhile
      if (const auto self = weak.lock()) self->publishMessageStats(std::move(summary));
    });
  });
}

void OnboardingCoordinator::publishMessageStats(OnboardingMessageStatsSummary summary) {
  // Set before the prefetching flag falls, so whoever reacts to the end of the prefetch finds the
  // summary in place.
  messageStatsSummary_.set(std::move(summary));
  isPrefetchingMessageStats_.set(false);
  messageStatsTask_ = {};
}

// ---- Diagnostics ----

void OnboardingCoordinator::makeDiagnosticsReport(std::function<void(std::string)> completion) {
  runtime::detached(*dependencies_.statisticsExecutor, [queue = dependencies_.queue, weak = weak_from_this(),
                                                        completion = std::move(completion)] {
    // Waiting for the log lines happens on the executor and does not hold up the queue. The
    // summary and the sync history are read back on the queue, next to the code that changes the
    // summary.
    std::vector<std::string> lines = shell::loadRecentLogLines().get();
    queue->async([weak, completion, lines = std::move(lines)] {
      const auto self = weak.lock();
      // If the coordinator is gone, the completion is not called, so a caller must not depend on
      // being answered.
      if (!self) return;
      std::vector<syncrun::SyncHistoryEntry> history;
      // Without a sync controller the report is made with an empty history.
      if (self->dependencies_.syncRunController) {
        history = self->dependencies_.syncRunController->progress().syncHistory().get();
      }
      completion(shell::makeSyncDiagnosticsReport(self->messageStatsSummary_.get(), history, lines));
    });
  });
}

void OnboardingCoordinator::copyDiagnosticsReport() {
  makeDiagnosticsReport([weak = weak_from_this()](const std::string& report) {
    const auto self = weak.lock();
    if (!self) return;
    if (self->dependencies_.copyToClipboard) self->dependencies_.copyToClipboard(report);
    self->logger_.notice("onboarding_debug_report_copied source=sync_failure");
  });
}

}  // namespace pandrel::onboarding
