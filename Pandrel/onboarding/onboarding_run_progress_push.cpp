// The reports of the first sync to its remote run: one slot that keeps only the newest report, a
// drain task that sends them one at a time, the rule that drops reports telling the service
// nothing new, and the retries of the waiting-for-iPhone report.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>

#include "onboarding/onboarding_syncing_view_model.h"

namespace pandrel::onboarding {
namespace {

using namespace std::chrono_literals;

// The wait before retry number `attempt` (1 for the first).
runtime::Duration retryDelay(int attempt) {
  static constexpr std::array<runtime::Duration, 6> kDelays = {1s, 2s, 4s, 8s, 15s, 30s};
  return kDelays[static_cast<std::size_t>(std::clamp(attempt - 1, 0, 5))];
}

}  // namespace

struct OnboardingSyncingViewModel::DrainState {
  int retries = 0;  // never reset within one drain task
};

bool OnboardingSyncingViewModel::shouldSkipProgressPush(const ProgressPushRequest& request, runtime::Date now) const {
  return lastSentStatus_ && *lastSentStatus_ == request.status && lastSentPhase_ && *lastSentPhase_ == request.phase &&
         lastSentProgress_ && std::llabs(request.progress - *lastSentProgress_) <= 2 &&
         runtime::secondsOf(now - lastSentAt_) < 1.0 && !request.errorMessage;
}

void OnboardingSyncingViewModel::enqueueProgressPush(ProgressPushRequest request) {
  pendingProgressPush_ = std::move(request);
  if (progressPushTask_) return;
  const JobPtr job = std::make_shared<Job>();
  progressPushTask_ = job;
  // A task of its own: the first report goes out after what is running on the main queue now.
  main_->async([weak = weak_from_this(), job] {
    if (const auto self = weak.lock()) self->drainProgressPushes(job, std::make_shared<DrainState>());
  });
}

void OnboardingSyncingViewModel::drainProgressPushes(const JobPtr& job, const std::shared_ptr<DrainState>& state) {
  for (;;) {
    if (job->isCancelled() || !pendingProgressPush_) return endDrain(job);
    const ProgressPushRequest request = std::move(*pendingProgressPush_);
    pendingProgressPush_.reset();
    if (!activeRun_) continue;
    const runtime::Date sentAt = now();
    if (shouldSkipProgressPush(request, sentAt)) continue;

    perform(
        job,
        [client = syncRunClient_, runId = activeRun_->runId, request](std::stop_token stop) {
          return client.updateProgress(runId, request.status, request.phase, request.progress, request.snapshotId,
                                       request.errorMessage, stop);
        },
        [job, state, request, sentAt](OnboardingSyncingViewModel& self, std::optional<sync::OnboardingSyncRun> run,
                                      std::exception_ptr error) {
          if (!error) {
            if (job->isCancelled()) return self.endDrain(job);
            self.recordSentReport(request, sentAt);
            self.applyRemoteRun(*run);
            return self.drainProgressPushes(job, state);
          }
          if (job->isCancelled()) return self.endDrain(job);
          if (request.status != sync::OnboardingSyncRunStatus::waitingForIphone) {
            return self.drainProgressPushes(job, state);
          }
          if (isPairingRequired(error)) {
            self.markRequiresPairing();
            return self.endDrain(job);
          }
          state->retries += 1;
          if (!self.pendingProgressPush_) self.pendingProgressPush_ = request;
          self.logger_.debug("onboarding_sync_progress_push_retry attempt=%{public}ld",
                             static_cast<std::int64_t>(state->retries));
          self.sleep(job, retryDelay(state->retries),
                     [job, state](OnboardingSyncingViewModel& model) { model.drainProgressPushes(job, state); });
        });
    return;
  }
}

void OnboardingSyncingViewModel::endDrain(const JobPtr& job) {
  if (progressPushTask_ == job) progressPushTask_.reset();
}

void OnboardingSyncingViewModel::cancelProgressPush() {
  if (progressPushTask_) progressPushTask_->cancel();
  progressPushTask_.reset();
  pendingProgressPush_.reset();
}

}  // namespace pandrel::onboarding
