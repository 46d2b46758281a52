// OnboardingCoordinator: the state machine of the onboarding window. It picks the first step from the
// persisted checkpoints (onboarding_completion_store.h) and the Full Disk Access status, moves between
// steps on the screens' actions, watches the Full Disk Access monitor and advances the permission
// steps by itself once access is granted, relaunches the program when access was granted but is not
// effective yet, marks the start and the end of onboarding in the completion store, reports every
// onboarding stage, warms up the statistics of the statistics step and the tunnel deck, and builds the
// diagnostics report the failure screens copy.
//
// Stages. Every assignment of `currentStep` goes through setCurrentStep(), which reports the step's
// stage (welcome: "mac_welcome", howItWorks: "mac_how_it_works", whyAccess and
// restartForFullDiskAccess: "mac_disk_access", messageStats: "mac_message_stats", other steps none)
// unless onboarding is completed; repeats are reported again. "mac_complete" comes only from
// completeOnboarding(), before the completion is stored.
//
// Log lines go to the "permissions" category, steps and statuses by their case names, checkpoints by
// their description.
//
// Threads. The coordinator lives on its queue (the main queue): create it there and call every member
// there. The monitor's status arrives through a subscription on that queue (so its current value
// arrives one turn after creation, and repeated statuses are dropped), the monitor's completions are
// called there, the statistics and the recent log lines are computed on the statistics executor and
// come back through the queue. Work that comes back holds the coordinator weakly and does nothing once
// it is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "engine/records.h"
#include "onboarding/onboarding_completion_store.h"
#include "onboarding/onboarding_message_stats_summary.h"
#include "onboarding/onboarding_step.h"
#include "runtime/cancel_handle.h"
#include "runtime/observable.h"
#include "runtime/queue.h"
#include "runtime/subscription.h"
#include "sync/full_disk_access_monitor.h"

namespace pandrel::analytics {
class OnboardingStageReporter;
}
namespace pandrel::shell {
class FullDiskAccessFollowerPanelController;
}
namespace pandrel::syncrun {
class SyncRunController;
}

namespace pandrel::onboarding {

class OnboardingTunnelDeckStore;

class OnboardingCoordinator : public std::enable_shared_from_this<OnboardingCoordinator> {
 public:
  using Status = syncrun::FullDiskAccessMonitor::Status;
  using LightweightMessageStatsCall = std::function<engine::LightweightMessageStats(
      const std::string& chatDbPath, const std::string& addressbookDbPath, std::optional<std::uint32_t> topWordsLimit)>;

  // The top words the statistics step shows.
  static constexpr std::uint32_t kTopWordsLimit = 5;

  // Collaborators; members left empty take their defaults. Shared collaborators must outlive the
  // coordinator.
  struct Dependencies {
    // Default: OnboardingCompletionStore::shared().
    OnboardingCompletionStore* completionStore = nullptr;
    // Default: FullDiskAccessMonitor::shared(). The checkpoint resolver reads the same monitor.
    std::shared_ptr<syncrun::FullDiskAccessMonitor> fullDiskAccessMonitor;
    // The Full Disk Access guide panel; the shell passes FullDiskAccessFollowerPanelController::shared().
    // None: no panel is shown.
    std::shared_ptr<shell::FullDiskAccessFollowerPanelController> guidePanel;
    // Default: OnboardingStageReporter::shared().
    const analytics::OnboardingStageReporter* stageReporter = nullptr;
    // Default: OnboardingTunnelDeckStore::shared().
    OnboardingTunnelDeckStore* deckStore = nullptr;
    // Its progress store's history goes into the diagnostics report. None: an empty history.
    std::shared_ptr<syncrun::SyncRunController> syncRunController;
    // The Messages database. Default: syncrun::locateMessagesDatabase().
    std::function<std::optional<std::filesystem::path>()> locateMessagesDatabase;
    // The engine's own idea of it, asked when the locator finds none. Default: engine::getEffectiveChatDbPath().
    std::function<std::string()> effectiveChatDbPath;
    // The engine's light statistics; blocks. Default: engine::getLightweightMessageStats().
    LightweightMessageStatsCall lightweightMessageStats;
    // Where the statistics and the recent log lines are computed. Default: the shared thread pool.
    runtime::Executor* statisticsExecutor = nullptr;
    // Starts the program anew once this process has ended; throws std::system_error when it cannot.
    // Default: shell::relaunchRunningProgram().
    std::function<void()> relaunchApplication;
    // Asks the application to terminate. Default: nothing.
    std::function<void()> quitApplication;
    // Replaces the clipboard's content with a plain text. Default: nothing.
    std::function<void(const std::string&)> copyToClipboard;
    // The coordinator's queue. Default: the main queue.
    std::shared_ptr<runtime::Queue> queue;
  };

  // Subscribes to the monitor at once; the published properties start at their initial values.
  static std::shared_ptr<OnboardingCoordinator> create(Dependencies dependencies);
  ~OnboardingCoordinator();
  OnboardingCoordinator(const OnboardingCoordinator&) = delete;
  OnboardingCoordinator& operator=(const OnboardingCoordinator&) = delete;

  // ---- Published state (read on the queue) ----
  const runtime::Observable<OnboardingStep>& currentStep() const { return currentStep_; }
  const runtime::Observable<OnboardingCheckpoint>& checkpoints() const { return checkpoints_; }
  // The user opened the settings from whyAccess: the next primary action confirms instead.
  const runtime::Observable<bool>& hasOpenedFullDiskAccessSettings() const { return hasOpenedFullDiskAccessSettings_; }
  const runtime::Observable<std::optional<OnboardingMessageStatsSummary>>& messageStatsSummary() const {
    return messageStatsSummary_;
  }
  const runtime::Observable<bool>& isPrefetchingMessageStats() const { return isPrefetchingMessageStats_; }
  const runtime::Observable<bool>& isConfirmingFullDiskAccess() const { return isConfirmingFullDiskAccess_; }
  const runtime::Observable<std::optional<std::string>>& pairedIPhoneDeviceId() const { return pairedIPhoneDeviceId_; }
  const runtime::Observable<bool>& shouldOfferSyncRestart() const { return shouldOfferSyncRestart_; }

  // The one setter of `currentStep`: assigns, then reports the stage. The root view assigns ready,
  // warpPreview and resynced through it.
  void setCurrentStep(OnboardingStep step);

  // ---- The shell ----
  // Resolves the first step: logs "onboarding_started current_step=...", asks the monitor for a fresh
  // status, refreshes the checkpoints with the last published one, resolves the step (honouring the
  // relaunch flag), logs "onboarding_checkpoints_resolved <checkpoints> current_step=..." and warms up
  // when access is present and onboarding not completed.
  void start();
  // Forgets the current setup (store, deck, statistics, flags) and resolves again: welcome.
  void resetForNewSetup();

  // ---- The screens' actions ----
  void performPrimaryAction();
  void advanceFromIntro();
  void goBack();
  void openFullDiskAccessSettings();
  void confirmFullDiskAccess();
  // Sets the introduction and relaunch flags, closes the panel and relaunches; on success the
  // application is asked to terminate on the next turn of the queue; a failure is logged
  // ("onboarding_full_disk_access_restart_failed error=...") and the step stays.
  void restartForFullDiskAccess();
  void beginInitialSync(std::optional<std::string> targetDeviceId);
  void restartInitialSync();
  void completeOnboarding();
  // Asks the monitor for a fresh status; on syncAgain, granted moves to resyncing, else to whyAccess.
  void requestSyncAgain();
  // Asks the monitor to probe again (coalesced with a probe in flight); the status arrives through the
  // subscription. The root view calls it every 0.5 s while whyAccess shows.
  void refreshFullDiskAccessStatus();
  // Recomputes the checkpoints and advances a permission step once access is granted.
  void refreshCheckpoints();

  // The step `checkpoint` leads to, honouring (and consuming) the relaunch flag.
  OnboardingStep resolveStep(const OnboardingCheckpoint& checkpoint) const;

  // ---- Statistics ----
  // Starts computing the statistics unless access is missing, a summary is present or one is being
  // computed; returns at once.
  void prefetchMessageStats();

  // ---- Diagnostics ----
  // The support report of the current statistics, the sync history and the recent log lines (read off
  // the queue); `completion` receives it on the queue.
  void makeDiagnosticsReport(std::function<void(std::string)> completion);
  // makeDiagnosticsReport(), then the report replaces the clipboard's content and
  // "onboarding_debug_report_copied source=sync_failure" is logged.
  void copyDiagnosticsReport();

 private:
  explicit OnboardingCoordinator(Dependencies dependencies);
  void bindFullDiskAccessMonitor();
  void reportStage(OnboardingStep step) const;
  void warmUp();
  void enterMessageStats();
  void handleFullDiskAccessConfirmation(Status status);
  void handleSyncAgainPermission(Status status);
  void publishMessageStats(OnboardingMessageStatsSummary summary);
  void closeGuidePanel() const;
  OnboardingStep resolveIgnoringRelaunchFlag() const;

  Dependencies dependencies_;
  OnboardingCompletionStore& completionStore_;
  OnboardingCheckpointResolver checkpointResolver_;
  Logger logger_;

  runtime::Observable<OnboardingStep> currentStep_{OnboardingStep::welcome};
  runtime::Observable<OnboardingCheckpoint> checkpoints_{OnboardingCheckpoint{}};
  runtime::Observable<bool> hasOpenedFullDiskAccessSettings_{false};
  runtime::Observable<std::optional<OnboardingMessageStatsSummary>> messageStatsSummary_{std::nullopt};
  runtime::Observable<bool> isPrefetchingMessageStats_{false};
  runtime::Observable<bool> isConfirmingFullDiskAccess_{false};
  runtime::Observable<std::optional<std::string>> pairedIPhoneDeviceId_{std::nullopt};
  runtime::Observable<bool> shouldOfferSyncRestart_{false};

  runtime::CancelHandle messageStatsTask_;  // valid while a computation runs
  std::vector<runtime::Subscription> cancellables_;
};

}  // namespace pandrel::onboarding
