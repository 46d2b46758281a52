// OnboardingSyncingViewModel: the first synchronisation of the onboarding window, after the user has
// paired the phone. It ties together three things that run at the same time:
//   - a remote onboarding run on the service, created for the paired phone, which the phone watches
//     and which this Mac keeps informed of its progress (reports coalesced in one slot, unchanged
//     ones within 1 s dropped, the waiting-for-iPhone report retried until it is accepted);
//   - the local snapshot upload of the sync run controller, followed only through its progress
//     store's activity signal and outcome(since:);
//   - the phone's side of the run, learnt by polling the remote run (1 s while it changes, 2 s once
//     it stands still, backing off to 30 s while it waits for the phone) until the phone reports
//     completion, which is then held at 96 % until 35 s have passed since the start.
// All of this becomes one progress bar value and two lines of text for the syncing and success
// screens; the bar never moves backwards during a run.
//
// Threads. Everything belongs to the main queue: start(), cancel(), the published state and every
// continuation. The service calls and the keychain read block on worker threads (the call
// executor) with the stop token of the view-model task they belong to; their results come back
// through the main queue, where a cancelled task's results are dropped. Every wait (poll gaps, retry
// back-off, the completion hold) is delayed work on the main queue's clock. The one synchronous wait
// on the main queue is SyncRunController::syncInFlight().
//
// Lifetime. Hold it by the shared_ptr create() returns. Tasks reach it weakly and end without effect
// once it is gone; destroying it does not cancel what is in flight (cancel() does).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/log.h"
#include "onboarding/onboarding_sync_local_presentation.h"
#include "runtime/cancel_handle.h"
#include "runtime/clock.h"
#include "runtime/observable.h"
#include "runtime/queue.h"
#include "runtime/subscription.h"
#include "sync/onboarding_sync_run_client.h"
#include "sync/sync_run_controller.h"

namespace pandrel::onboarding {

// The progress bar's value and whether the step to it animates (ease-in-out, 0.22 s).
struct OnboardingSyncProgress {
  double fraction = 0;
  bool animated = false;
  friend bool operator==(const OnboardingSyncProgress&, const OnboardingSyncProgress&) = default;
};

inline constexpr double kOnboardingProgressAnimationSeconds = 0.22;

// The three calls of the onboarding-run service the first sync makes. Each blocks its worker thread,
// throws sync::OnboardingSyncRunClientError (or runtime::CancellationError) on failure and ends
// early when its stop token is triggered.
struct OnboardingSyncRunCalls {
  std::function<sync::OnboardingSyncRun(const std::optional<std::string>& targetDeviceId, std::stop_token stop)>
      startRun;
  std::function<sync::OnboardingSyncRun(const std::string& runId, std::stop_token stop)> fetchRun;
  std::function<sync::OnboardingSyncRun(const std::string& runId, sync::OnboardingSyncRunStatus status,
                                        sync::OnboardingSyncRunPhase phase, std::int64_t progress,
                                        const std::optional<std::string>& snapshotId,
                                        const std::optional<std::string>& errorMessage, std::stop_token stop)>
      updateProgress;

  // The calls of a real client.
  static OnboardingSyncRunCalls of(sync::OnboardingSyncRunClient client);
};

// Whether a service error means the pairing is gone: HTTP 401 or 404, not authenticated, or one of
// the four AUTH error codes.
bool isPairingRequired(const std::exception_ptr& error);

class OnboardingSyncingViewModel final : public std::enable_shared_from_this<OnboardingSyncingViewModel> {
 public:
  struct Dependencies {
    std::shared_ptr<syncrun::SyncRunController> syncRunController;
    OnboardingSyncRunCalls syncRunClient;
    // Where the blocking calls run. Default: the shared thread pool. Must outlive the view model.
    runtime::Executor* callExecutor = nullptr;
    // The main queue; its clock times every wait. Default: runtime::mainQueuePtr().
    std::shared_ptr<runtime::Queue> mainQueue;
  };

  static constexpr double kMinimumExperienceSeconds = 35;
  static constexpr double kHoldProgress = 0.96;
  static constexpr int kPollingFailureBudget = 30;

  // Subscribes to the store's activity signal (on the main queue).
  static std::shared_ptr<OnboardingSyncingViewModel> create(Dependencies dependencies);
  OnboardingSyncingViewModel(const OnboardingSyncingViewModel&) = delete;
  OnboardingSyncingViewModel& operator=(const OnboardingSyncingViewModel&) = delete;

  // ---- Published (main queue) ----
  const runtime::Observable<OnboardingSyncProgress>& progress() const { return progress_; }
  const runtime::Observable<std::string>& statusText() const { return statusText_; }
  const runtime::Observable<std::optional<std::string>>& detailText() const { return detailText_; }
  const runtime::Observable<std::optional<std::string>>& errorMessage() const { return errorMessage_; }
  const runtime::Observable<bool>& isComplete() const { return isComplete_; }
  const runtime::Observable<bool>& requiresPairing() const { return requiresPairing_; }
  // Whether the active run waits for the phone (its status "waiting for iPhone"), published with
  // every change of the run, which may come without a change of the texts.
  const runtime::Observable<bool>& waitsForPhone() const { return waitsForPhone_; }

  // ---- Intents (main queue) ----
  // Starts the first sync for the paired phone (none lets the service choose); returns at once.
  // Ignored while a start or the polling is under way and after completion.
  void start(std::optional<std::string> targetDeviceId);
  // Stops everything this view model started; a local run it triggered is cancelled
  // ("onboarding_cancelled") unless the sync is complete. Published values stay.
  void cancel();

  // ---- For tests and diagnostics (main queue) ----
  const std::optional<sync::OnboardingSyncRun>& activeRun() const { return activeRun_; }
  bool hasWorkflowTask() const { return workflowTask_ != nullptr; }
  bool hasPollingTask() const { return pollingTask_ != nullptr; }
  bool hasCompletionHoldTask() const { return completionHoldTask_ != nullptr; }
  bool hasProgressPushTask() const { return progressPushTask_ != nullptr; }

  // One task of the view model: its stop source and the delayed work it waits on, if any.
  struct Job {
    std::stop_source stop;
    runtime::CancelHandle timer;
    void cancel() {
      stop.request_stop();
      timer.cancel();
    }
    bool isCancelled() const { return stop.stop_requested(); }
  };
  using JobPtr = std::shared_ptr<Job>;

  // A report to the remote run.
  struct ProgressPushRequest {
    sync::OnboardingSyncRunStatus status = sync::OnboardingSyncRunStatus::created;
    sync::OnboardingSyncRunPhase phase = sync::OnboardingSyncRunPhase::preparingMessages;
    std::int64_t progress = 0;
    std::optional<std::string> snapshotId;
    std::optional<std::string> errorMessage;
  };

 private:
  explicit OnboardingSyncingViewModel(Dependencies dependencies);
  void subscribeToStore();

  // Runs `work` on the call executor with `job`'s stop token, then `done` on the main queue with its
  // result or error, unless the view model is gone.
  void perform(const JobPtr& job, std::function<sync::OnboardingSyncRun(std::stop_token)> work,
               std::function<void(OnboardingSyncingViewModel&, std::optional<sync::OnboardingSyncRun>,
                                  std::exception_ptr)>
                   done);
  // Runs `then` on the main queue after `delay` on its clock, unless `job` is cancelled first.
  void sleep(const JobPtr& job, runtime::Duration delay, std::function<void(OnboardingSyncingViewModel&)> then);

  // The workflow of one start.
  void workflowStarted(const JobPtr& job, runtime::Instant startedAt, sync::OnboardingSyncRun run);
  void workflowReported(const JobPtr& job);
  void workflowFailed(const JobPtr& job, const std::exception_ptr& error);
  void endWorkflow(const JobPtr& job);

  void handleLocalProgressChange();
  void fail(std::string title, std::string message, bool reportToServer);
  void markRequiresPairing();
  void setActiveRun(std::optional<sync::OnboardingSyncRun> run);
  void setProgress(double target, double animationThreshold);
  void setStatusTextIfChanged(const std::string& text);
  void setDetailTextIfChanged(const std::optional<std::string>& text);
  std::int64_t progressPercent() const;
  void recordSentReport(const ProgressPushRequest& request, runtime::Date at);

  // Reports.
  bool shouldSkipProgressPush(const ProgressPushRequest& request, runtime::Date now) const;
  void enqueueProgressPush(ProgressPushRequest request);
  struct DrainState;
  void drainProgressPushes(const JobPtr& job, const std::shared_ptr<DrainState>& state);
  void endDrain(const JobPtr& job);
  void cancelProgressPush();

  // The remote run.
  struct PollState;
  void startPolling();
  void pollRemoteRun(const JobPtr& job, const std::shared_ptr<PollState>& state);
  bool handlePollingFailure(const std::exception_ptr& error);
  void applyRemoteRun(const sync::OnboardingSyncRun& run);
  void stopRemoteTracking();
  void failRemoteTracking(const std::string& title, const std::string& message);
  void beginCompletionHold();
  double remainingMinimumExperience() const;
  void finishCompletion();

  runtime::Date now() const { return main_->clock().date(); }

  const Logger logger_;
  const std::shared_ptr<syncrun::SyncRunController> syncRunController_;
  const OnboardingSyncRunCalls syncRunClient_;
  runtime::Executor& callExecutor_;
  const std::shared_ptr<runtime::Queue> main_;

  runtime::Observable<OnboardingSyncProgress> progress_{{0.08, false}};
  runtime::Observable<std::string> statusText_{"Preparing your messages"};
  runtime::Observable<std::optional<std::string>> detailText_{std::nullopt};
  runtime::Observable<std::optional<std::string>> errorMessage_{std::nullopt};
  runtime::Observable<bool> isComplete_{false};
  runtime::Observable<bool> requiresPairing_{false};
  runtime::Observable<bool> waitsForPhone_{false};

  runtime::Subscription storeSubscription_;
  JobPtr workflowTask_;
  JobPtr pollingTask_;
  JobPtr completionHoldTask_;
  JobPtr progressPushTask_;
  std::optional<ProgressPushRequest> pendingProgressPush_;
  std::optional<sync::OnboardingSyncRun> activeRun_;
  std::optional<runtime::Date> experienceStartedAt_;
  std::optional<runtime::Date> syncTriggeredAt_;
  bool didFinishLocalUpload_ = false;
  std::optional<sync::OnboardingSyncRunStatus> lastSentStatus_;
  std::optional<sync::OnboardingSyncRunPhase> lastSentPhase_;
  std::optional<std::int64_t> lastSentProgress_;
  runtime::Date lastSentAt_{};  // the distant past until a report is accepted
  int consecutivePollingFailures_ = 0;
};

}  // namespace pandrel::onboarding
