// The first sync's view of the remote run: polling it with back-off and a failure budget, mapping
// every run record received to the published texts and bar, and the hold at 96 % that keeps a fast
// phone from ending the experience before 35 s.
#include <algorithm>
#include <chrono>

#include "core/error_bridge.h"
#include "onboarding/onboarding_syncing_view_model.h"

namespace pandrel::onboarding {
namespace {

using namespace std::chrono_literals;
using sync::OnboardingSyncRunPhase;
using sync::OnboardingSyncRunStatus;

// The statuses after which `pollRemoteRun` asks for no further poll.
bool isTerminal(OnboardingSyncRunStatus status) {
  return status == OnboardingSyncRunStatus::completed || status == OnboardingSyncRunStatus::failed ||
         status == OnboardingSyncRunStatus::cancelled || status == OnboardingSyncRunStatus::expired;
}

// The gap before the next poll after a successful one.
runtime::Duration pollDelay(int unchangedPolls, OnboardingSyncRunStatus status) {
  // The count is 0 when a new `updatedAt` is first seen, so the first three polls of an unchanged
  // record are each followed by a 1 s gap.
  if (unchangedPolls <= 2) return 1s;
  if (status != OnboardingSyncRunStatus::waitingForIphone) return 2s;
  // Only a run waiting for the phone backs off this far: the third repeat waits 2 s, the sixth 16
  // s and the seventh onwards 30 s. Other statuses stay at 2 s, and a changed record returns to 1
  // s.
  switch (unchangedPolls) {
    case 3:
      return 2s;
    case 4:
      return 4s;
    case 5:
      return 8s;
    case 6:
      return 16s;
    default:
      return 30s;
  }
}

// The error as a developer reads it in a log.
std::string plainDescription(const std::exception_ptr& error) {
  const core::BridgedError form = core::bridgeError(error);
  return form.domain + " " + std::to_string(form.code) + " (" + form.description + ")";
}

}  // namespace

// The back-off memory of one polling chain. Each poll hands it to the next, and `startPolling`
// begins with a fresh one, while the failure count lives in the view model.
struct OnboardingSyncingViewModel::PollState {
  std::optional<std::string> lastSeenUpdatedAt;
  int unchangedPolls = 0;
};

void OnboardingSyncingViewModel::startPolling() {
  // The old chain is cancelled first, so two chains never poll side by side. The job is the new
  // chain's identity: each step checks it before going on.
  if (pollingTask_) pollingTask_->cancel();
  const JobPtr job = std::make_shared<Job>();
  pollingTask_ = job;
  // The weak pointer keeps a queued start from prolonging the view model's life.
  main_->async([weak = weak_from_this(), job] {
    if (const auto self = weak.lock()) self->pollRemoteRun(job, std::make_shared<PollState>());
  });
}

void OnboardingSyncingViewModel::pollRemoteRun(const JobPtr& job, const std::shared_ptr<PollState>& state) {
  if (job->isCancelled() || !activeRun_) return;
  // The client and run id are copied into the request, so it doesn't read the view model's members
  // while it runs.
  perform(
      job, [client = syncRunClient_, runId = activeRun_->runId](std::stop_token stop) { return client.fetchRun(runId, stop); },
      [job, state](OnboardingSyncingViewModel& self, std::optional<sync::OnboardingSyncRun> run,
                   std::exception_ptr error) {
        // The job may have been cancelled while the request was under way, and a late answer must
        // not overwrite the texts set since.
        if (job->isCancelled()) return;
        const auto next = [job, state](OnboardingSyncingViewModel& model) { model.pollRemoteRun(job, state); };
        if (error) {
          // Cancellation is tested first, so it never reaches `handlePollingFailure` and uses up
          // none of the failure budget.
          if (core::errorIs<runtime::CancellationError>(error) || !self.handlePollingFailure(error)) return;
          // A retry comes after 1 s and restarts the back-off. The last seen `updatedAt` is kept,
          // so the same record counts as repeat 1 when it arrives again.
          state->unchangedPolls = 0;
          return self.sleep(job, 1s, next);
        }
        if (state->lastSeenUpdatedAt && *state->lastSeenUpdatedAt == run->updatedAt) {
          state->unchangedPolls += 1;
        } else {
          state->unchangedPolls = 0;
          state->lastSeenUpdatedAt = run->updatedAt;
        }
        // Any answer clears the count, so the budget applies to failures in a row, not to their
        // total.
        self.consecutivePollingFailures_ = 0;
        // Applied before the terminal check, so that the last record still reaches the screen.
        self.applyRemoteRun(*run);
        if (isTerminal(run->status)) return;
        self.sleep(job, pollDelay(state->unchangedPolls, run->status), next);
      });
}

// Returns whether polling should go on. When it returns false, the chain ends because its caller
// schedules nothing more.
bool OnboardingSyncingViewModel::handlePollingFailure(const std::exception_ptr& error) {
  // A late failure must not replace the finished screen.
  if (isComplete_.get()) return false;
  consecutivePollingFailures_ += 1;
  logger_.debug("onboarding_sync_poll_retry attempt=%{public}ld error=%{private}s",
                static_cast<std::int64_t>(consecutivePollingFailures_), plainDescription(error));
  // Checked ahead of the budget, because a missing pairing ends the polling at the first such
  // error.
  if (isPairingRequired(error)) {
    markRequiresPairing();
    return false;
  }
  // With a budget of n, failures 1 to n - 1 are retried and the nth gives up.
  if (consecutivePollingFailures_ < kPollingFailureBudget) return true;
  failRemoteTracking("Couldn't confirm iPhone sync",
                     "Your iPhone may be ready, but this Mac couldn't confirm the final sync status. Check your "
                     "connection and try again.");
  return false;
}

void OnboardingSyncingViewModel::applyRemoteRun(const sync::OnboardingSyncRun& run) {
  // Stored before the early return below, so the run stays current even while the local upload
  // owns the screen.
  setActiveRun(run);
  const bool failedRemotely = run.status == OnboardingSyncRunStatus::failed ||
                              run.status == OnboardingSyncRunStatus::cancelled ||
                              run.status == OnboardingSyncRunStatus::expired;
  // While this Mac still builds and uploads, the local presentation owns the screen.
  if (syncRunController_->progress().isSyncing().get() && !didFinishLocalUpload_ && !failedRemotely) return;

  // A peer's percent: never below 0, and never past a full bar however large it claims to be.
  const double fraction = std::min(static_cast<double>(std::max<std::int64_t>(run.displayProgress, 0)) / 100.0, 1.0);
  if (run.status == OnboardingSyncRunStatus::completed) {
    // A completed run at 100 percent gives 1.0 but shows as 0.96 until the experience is complete.
    // Only `finishCompletion` fills the bar.
    setProgress(isComplete_.get() ? fraction : std::min(fraction, kHoldProgress), 0.05);
    beginCompletionHold();
    return;
  }
  setProgress(fraction, 0.05);
  switch (run.status) {
    case OnboardingSyncRunStatus::waitingForIphone:
      setStatusTextIfChanged("Waiting for your iPhone");
      setDetailTextIfChanged(std::string("Open Pandrel on iPhone to receive your messages."));
      break;
    case OnboardingSyncRunStatus::receivingOnIphone:
      // With any other phase, the texts already shown stay as they are.
      if (run.displayPhase == OnboardingSyncRunPhase::applyingOnIphone) {
        setStatusTextIfChanged("Finishing on your iPhone");
        setDetailTextIfChanged(std::nullopt);
      } else if (run.displayPhase == OnboardingSyncRunPhase::receivingOnIphone) {
        setStatusTextIfChanged("Syncing to your iPhone");
        setDetailTextIfChanged(std::nullopt);
      }
      break;
    case OnboardingSyncRunStatus::failed:
    case OnboardingSyncRunStatus::cancelled: {
      // Tracking stops before the texts are set. A completion hold left running would later call
      // `finishCompletion` and turn this failure into a success.
      stopRemoteTracking();
      const std::string message =
          userFacingSyncErrorMessage(run.errorMessage.value_or("The onboarding sync ended before it finished."));
      errorMessage_ = message;
      setStatusTextIfChanged("Sync couldn't finish");
      setDetailTextIfChanged(message);
      break;
    }
    case OnboardingSyncRunStatus::expired: {
      stopRemoteTracking();
      const std::string message = "Try again to start a fresh sync.";
      errorMessage_ = message;
      setStatusTextIfChanged("Sync session expired");
      setDetailTextIfChanged(message);
      break;
    }
    case OnboardingSyncRunStatus::created:
    case OnboardingSyncRunStatus::uploading:
      // Below 10 percent the bar moves but the texts stay.
      if (run.displayProgress >= 10) {
        setStatusTextIfChanged(run.displayPhase == OnboardingSyncRunPhase::uploadingSecurely ? "Uploading securely"
                                                                                             : "Preparing your messages");
      }
      break;
    case OnboardingSyncRunStatus::completed:
      break;
  }
}

void OnboardingSyncingViewModel::stopRemoteTracking() {
  if (pollingTask_) pollingTask_->cancel();
  pollingTask_.reset();
  if (completionHoldTask_) completionHoldTask_->cancel();
  // Clearing the pointer matters as well as cancelling: `beginCompletionHold` does nothing while
  // it is set.
  completionHoldTask_.reset();
  cancelProgressPush();
}

void OnboardingSyncingViewModel::failRemoteTracking(const std::string& title, const std::string& message) {
  stopRemoteTracking();
  errorMessage_ = message;
  setStatusTextIfChanged(title);
  setDetailTextIfChanged(message);
}

void OnboardingSyncingViewModel::beginCompletionHold() {
  // A second completed record must not restart a wait already running, nor finish twice.
  if (isComplete_.get() || completionHoldTask_) return;
  const double remaining = remainingMinimumExperience();
  // If the experience began 20 s ago, 15 s remain and the hold starts. After 40 s nothing remains
  // and the run finishes at once.
  if (remaining <= 0) return finishCompletion();
  errorMessage_ = std::nullopt;
  setStatusTextIfChanged("Finishing the first sync");
  setDetailTextIfChanged(std::nullopt);
  setProgress(kHoldProgress, 0.03);
  const JobPtr job = std::make_shared<Job>();
  completionHoldTask_ = job;
  sleep(job, runtime::durationFromSeconds(remaining), [](OnboardingSyncingViewModel& self) { self.finishCompletion(); });
}

double OnboardingSyncingViewModel::remainingMinimumExperience() const {
  const runtime::Date current = now();
  // Falls back from the experience's start to the sync's trigger, then to the present moment,
  // which leaves the full minimum to wait.
  const runtime::Date start = experienceStartedAt_ ? *experienceStartedAt_ : syncTriggeredAt_.value_or(current);
  return std::max(kMinimumExperienceSeconds - runtime::secondsOf(current - start), 0.0);
}

void OnboardingSyncingViewModel::finishCompletion() {
  completionHoldTask_.reset();
  if (pollingTask_) pollingTask_->cancel();
  pollingTask_.reset();
  cancelProgressPush();
  // From here on, `handlePollingFailure` and `beginCompletionHold` return at once, and
  // `applyRemoteRun` no longer caps a completed run's bar.
  isComplete_ = true;
  errorMessage_ = std::nullopt;
  setStatusTextIfChanged("Your iPhone is ready");
  setDetailTextIfChanged(std::nullopt);
  setProgress(1.0, 0.01);
}

}  // namespace pandrel::onboarding
