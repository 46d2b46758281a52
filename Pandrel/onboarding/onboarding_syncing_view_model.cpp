/*
 * Drives the first sync after onboarding, as a chain of service calls and a local upload shown as
 * one progress bar. start() opens a run on the service, reports its first state, then triggers the
 * local sync and begins polling. From then on the store's changes are turned into texts, progress
 * and reports to the service, until the upload ends and the phone is awaited. Service calls run on
 * the executor, while the model's state is changed on the main queue, where each step checks
 * whether its job was cancelled in the meantime.
 */
#include "onboarding/onboarding_syncing_view_model.h"

#include <cmath>

#include "core/error_bridge.h"
#include "core/keychain_helper.h"
#include "core/server_error_model.h"
#include "runtime/main_queue.h"
#include "runtime/thread_pool.h"

namespace pandrel::onboarding {
namespace {

using sync::OnboardingSyncRunClientError;
using sync::OnboardingSyncRunPhase;
using sync::OnboardingSyncRunStatus;

std::string localizedDescription(const std::exception_ptr& error) { return core::bridgeError(error).description; }

// Whole milliseconds, halves away from zero.
std::int64_t roundedMilliseconds(runtime::Duration elapsed) {
  return std::llround(std::chrono::duration<double, std::milli>(elapsed).count());
}

}  // namespace

OnboardingSyncRunCalls OnboardingSyncRunCalls::of(sync::OnboardingSyncRunClient client) {
  // The three closures share one client, so copying the calls into a job does not copy the client.
  const auto shared = std::make_shared<const sync::OnboardingSyncRunClient>(std::move(client));
  OnboardingSyncRunCalls calls;
  calls.startRun = [shared](const std::optional<std::string>& targetDeviceId, std::stop_token stop) {
    return shared->startRun(targetDeviceId, stop);
  };
  calls.fetchRun = [shared](const std::string& runId, std::stop_token stop) { return shared->fetchRun(runId, stop); };
  calls.updateProgress = [shared](const std::string& runId, OnboardingSyncRunStatus status,
                                  OnboardingSyncRunPhase phase, std::int64_t progress,
                                  const std::optional<std::string>& snapshotId,
                                  const std::optional<std::string>& errorMessage, std::stop_token stop) {
    return shared->updateProgress(runId, status, phase, progress, snapshotId, errorMessage, stop);
  };
  return calls;
}

// Tells refusals that call for pairing from failures that are shown as text. HTTP 401 and 404
// count, as do a missing sign-in and an API code that rejects the credentials; HTTP 500, network
// trouble and errors of another type do not.
bool isPairingRequired(const std::exception_ptr& error) {
  const auto refusal = core::errorAs<OnboardingSyncRunClientError>(error);
  if (!refusal) return false;
  switch (refusal->kind) {
    case OnboardingSyncRunClientError::Kind::httpStatus:
      return refusal->status == 401 || refusal->status == 404;
    case OnboardingSyncRunClientError::Kind::notAuthenticated:
      return true;
    case OnboardingSyncRunClientError::Kind::api:
      return refusal->payload && core::isAuthRejection(refusal->payload->code);
    default:
      return false;
  }
}

std::shared_ptr<OnboardingSyncingViewModel> OnboardingSyncingViewModel::create(Dependencies dependencies) {
  std::shared_ptr<OnboardingSyncingViewModel> model(new OnboardingSyncingViewModel(std::move(dependencies)));
  // Subscribing needs weak_from_this(), which is empty until a shared_ptr owns the model, so it
  // cannot happen in the constructor.
  model->subscribeToStore();
  return model;
}

OnboardingSyncingViewModel::OnboardingSyncingViewModel(Dependencies dependencies)
    : logger_(PandrelLog::logger(PandrelLogCategory::onboarding)),
      syncRunController_(std::move(dependencies.syncRunController)),
      syncRunClient_(std::move(dependencies.syncRunClient)),
      callExecutor_(dependencies.callExecutor ? *dependencies.callExecutor : runtime::ThreadPool::shared()),
      main_(dependencies.mainQueue ? std::move(dependencies.mainQueue) : runtime::mainQueuePtr()) {}

void OnboardingSyncingViewModel::subscribeToStore() {
  // Held weakly, because a strong reference in the model's own subscription would keep the model
  // alive.
  const std::weak_ptr<OnboardingSyncingViewModel> weak = weak_from_this();
  storeSubscription_ = syncRunController_->progress().uploadActivityPublisher().sink([weak](const runtime::Unit&) {
    if (const auto self = weak.lock()) self->handleLocalProgressChange();
  });
}

// ---- Tasks ----

void OnboardingSyncingViewModel::perform(
    const JobPtr& job, std::function<sync::OnboardingSyncRun(std::stop_token)> work,
    std::function<void(OnboardingSyncingViewModel&, std::optional<sync::OnboardingSyncRun>, std::exception_ptr)> done) {
  // Runs `work` on the executor and `done` on the main queue, with either a run or an error. The
  // queue is captured by itself because the model may be gone when the call returns. `done` is
  // called for a cancelled job too, so each callback has to check the job before it acts.
  callExecutor_.post([weak = weak_from_this(), main = main_, job, work = std::move(work), done = std::move(done)] {
    std::optional<sync::OnboardingSyncRun> run;
    std::exception_ptr error;
    try {
      run = work(job->stop.get_token());
    } catch (...) {
      // Caught here so that the error travels to the main queue instead of escaping on the worker.
      error = std::current_exception();
    }
    main->async([weak, done, run = std::move(run), error] {
      if (const auto self = weak.lock()) done(*self, run, error);
    });
  });
}

void OnboardingSyncingViewModel::sleep(const JobPtr& job, runtime::Duration delay,
                                       std::function<void(OnboardingSyncingViewModel&)> then) {
  if (job->isCancelled()) return;
  // The job keeps the timer. Cancellation is tested again when it fires, as the job may have been
  // cancelled during the wait.
  job->timer = main_->after(delay, [weak = weak_from_this(), job, then = std::move(then)] {
    if (job->isCancelled()) return;
    if (const auto self = weak.lock()) then(*self);
  });
}

// ---- Start and workflow ----

void OnboardingSyncingViewModel::start(std::optional<std::string> targetDeviceId) {
  // A second start is ignored while a sync is under way or once it is complete; after a failure or
  // a cancel it begins afresh.
  if (workflowTask_ || pollingTask_ || isComplete_.get()) return;
  // Written directly, since setProgress only moves the bar up: a retry after a failure at 0.74 has
  // to return to 0.08.
  progress_ = OnboardingSyncProgress{0.08, false};
  statusText_ = std::string("Preparing your messages");
  detailText_ = std::nullopt;
  errorMessage_ = std::nullopt;
  isComplete_ = false;
  requiresPairing_ = false;

  experienceStartedAt_ = now();
  didFinishLocalUpload_ = false;
  lastSentStatus_.reset();
  lastSentPhase_.reset();
  lastSentProgress_.reset();
  lastSentAt_ = runtime::Date{};
  consecutivePollingFailures_ = 0;

  const JobPtr job = std::make_shared<Job>();
  // Set before the call is posted, so another start() is turned away while the service is still
  // answering.
  workflowTask_ = job;
  // The start of the service call, taken on the worker once the user is known.
  const auto startedAt = std::make_shared<runtime::Instant>(main_->clock().now());
  // `startedAt` is shared because the worker writes it and the callback reads it. Taking it after
  // the keychain read keeps that read and the wait for a worker out of the logged time.
  perform(
      job,
      [controller = syncRunController_, client = syncRunClient_, targetDeviceId, main = main_,
       startedAt](std::stop_token stop) {
        // The controller is told the signed-in user before the run is requested, well ahead of the
        // trigger in workflowReported.
        controller->updateCurrentUser(KeychainHelper::loadUserId());
        *startedAt = main->clock().now();
        return client.startRun(targetDeviceId, stop);
      },
      [job, startedAt](OnboardingSyncingViewModel& self, std::optional<sync::OnboardingSyncRun> run,
                       std::exception_ptr error) {
        if (error) return self.workflowFailed(job, error);
        // Without an error `work` has returned a run, so the optional is filled.
        self.workflowStarted(job, *startedAt, std::move(*run));
      });
}

void OnboardingSyncingViewModel::workflowStarted(const JobPtr& job, runtime::Instant startedAt,
                                                 sync::OnboardingSyncRun run) {
  // A cancelled job takes the failure path with a CancellationError, which shows nothing.
  if (job->isCancelled()) return workflowFailed(job, std::make_exception_ptr(runtime::CancellationError()));
  logger_.notice("onboarding_sync_run_started elapsed_ms=%{public}ld run_id=%{private,mask.hash}s",
                 roundedMilliseconds(main_->clock().now() - startedAt), run.runId);
  setActiveRun(run);
  applyRemoteRun(run);
  // Checked again because applyRemoteRun comes between, and the run's id is read below. With no
  // active run the first report is left out, but the local sync is still triggered.
  if (!activeRun_) return workflowReported(job);

  // 8 is the percent form of the 0.08 that start() puts on the bar.
  const ProgressPushRequest initial{OnboardingSyncRunStatus::created, OnboardingSyncRunPhase::preparingMessages, 8,
                                    std::nullopt, std::nullopt};
  // Taken before the call, so the recorded time is that of sending and not of the answer.
  const runtime::Date sentAt = now();
  if (shouldSkipProgressPush(initial, sentAt)) return workflowReported(job);
  perform(
      job,
      [client = syncRunClient_, runId = activeRun_->runId, initial](std::stop_token stop) {
        return client.updateProgress(runId, initial.status, initial.phase, initial.progress, initial.snapshotId,
                                     initial.errorMessage, stop);
      },
      [job, initial, sentAt](OnboardingSyncingViewModel& self, std::optional<sync::OnboardingSyncRun> updated,
                             std::exception_ptr error) {
        // A failed first report ends the start: the local sync has not been triggered yet and will
        // not be. workflowFailed does its own check for cancellation.
        if (error) return self.workflowFailed(job, error);
        if (job->isCancelled()) return;
        self.recordSentReport(initial, sentAt);
        self.applyRemoteRun(*updated);
        self.workflowReported(job);
      });
}

void OnboardingSyncingViewModel::workflowReported(const JobPtr& job) {
  if (job->isCancelled()) return;
  // A sync already in flight is ended first, so that the trigger below can begin one for this
  // onboarding.
  if (syncRunController_->syncInFlight()) syncRunController_->cancel("onboarding_restart");
  // Set before the trigger, so the new run cannot begin ahead of the moment that
  // handleLocalProgressChange passes to outcome().
  syncTriggeredAt_ = now();
  const runtime::Instant triggerStartedAt = main_->clock().now();
  syncRunController_->trigger(syncrun::SyncRunTrigger::onboarding);
  logger_.notice("onboarding_sync_trigger_completed elapsed_ms=%{public}ld",
                 roundedMilliseconds(main_->clock().now() - triggerStartedAt));
  // Polling starts before the workflow's task is cleared, because start() and
  // handleLocalProgressChange read the two tasks together as the sign of a sync under way.
  startPolling();
  endWorkflow(job);
}

void OnboardingSyncingViewModel::workflowFailed(const JobPtr& job, const std::exception_ptr& error) {
  // A cancellation is silent, whether it arrives as the error or as the job's own flag. Otherwise
  // a 401 asks for pairing without an error text, while a 500 shows "Sync couldn't start" and is
  // not reported to the service.
  if (!core::errorIs<runtime::CancellationError>(error) && !job->isCancelled()) {
    if (isPairingRequired(error)) {
      markRequiresPairing();
    } else {
      fail("Sync couldn't start", userFacingSyncErrorMessage(localizedDescription(error)), false);
    }
  }
  endWorkflow(job);
}

void OnboardingSyncingViewModel::endWorkflow(const JobPtr& job) {
  // Clears the member only if it still holds this job. After a cancel() and a new start() it
  // belongs to the newer job, which a late callback must not drop.
  if (!job->isCancelled() && workflowTask_ == job) workflowTask_.reset();
}

// ---- The local run ----

void OnboardingSyncingViewModel::handleLocalProgressChange() {
  if (!workflowTask_ && !pollingTask_) return;
  // Once the upload has succeeded, later store changes are ignored, so they cannot replace the
  // text about waiting for the phone.
  if (isComplete_.get() || didFinishLocalUpload_) return;
  const syncrun::SyncProgressStore& store = syncRunController_->progress();
  const syncrun::SyncProgressOutcome outcome = store.outcome(syncTriggeredAt_);
  switch (outcome.kind) {
    case syncrun::SyncProgressOutcome::Kind::none:
      setStatusTextIfChanged("Preparing your messages");
      setDetailTextIfChanged(std::string("Building your encrypted sync bundle."));
      // From the starting 0.08 this is a step of 0.04, below the threshold of 0.05, so the bar
      // moves without animation.
      setProgress(0.12, 0.05);
      break;
    case syncrun::SyncProgressOutcome::Kind::running: {
      const OnboardingSyncLocalPresentation presentation(store, false);
      setStatusTextIfChanged(presentation.statusText);
      setDetailTextIfChanged(presentation.detailText);
      setProgress(presentation.progress, 0.01);
      // The bar's percent rather than the presentation's: the presentation drops back when the
      // upload's own preparation starts counting parts from zero, and the phone's bar must not.
      enqueueProgressPush(
          {presentation.remoteStatus, presentation.remotePhase, progressPercent(), std::nullopt, std::nullopt});
      break;
    }
    case syncrun::SyncProgressOutcome::Kind::failed:
      // fail() runs in a later turn of the main queue, after this store callback has returned. The
      // message is copied, so it does not depend on what the store holds by then.
      main_->async([weak = weak_from_this(), message = outcome.errorText] {
        if (const auto self = weak.lock()) {
          self->fail("Sync couldn't finish", userFacingSyncErrorMessage(message), true);
        }
      });
      break;
    case syncrun::SyncProgressOutcome::Kind::succeeded:
      // Set once per start, so the success is handled and its report queued a single time.
      didFinishLocalUpload_ = true;
      setStatusTextIfChanged("Waiting for your iPhone");
      setDetailTextIfChanged(std::string("Open Pandrel on iPhone to receive your messages."));
      setProgress(0.74, 0.04);
      // Unlike the reports made while running, this one carries the snapshot id; 74 matches the
      // 0.74 on the bar.
      enqueueProgressPush({OnboardingSyncRunStatus::waitingForIphone, OnboardingSyncRunPhase::waitingForIphone, 74,
                           store.lastBootstrapSnapshotId().get(), std::nullopt});
      break;
  }
}

// ---- Failure, pairing and cancellation ----

void OnboardingSyncingViewModel::fail(std::string title, std::string message, bool reportToServer) {
  // Tracking stops first, before the failure texts are published.
  stopRemoteTracking();

  const std::string mapped = userFacingSyncErrorMessage(message);
  statusText_ = std::move(title);
  detailText_ = mapped;
  errorMessage_ = mapped;
  // The service can only be told if it has a run to attach the failure to. The screen already
  // shows the texts by now.
  if (!reportToServer || !activeRun_) return;

  const ProgressPushRequest report{OnboardingSyncRunStatus::failed, OnboardingSyncRunPhase::failed, progressPercent(),
                                   std::nullopt, mapped};
  const runtime::Date sentAt = now();
  // Its own task, which cancel() does not reach: the service hears of the failure in any case.
  perform(
      std::make_shared<Job>(),
      [client = syncRunClient_, runId = activeRun_->runId, report](std::stop_token stop) {
        return client.updateProgress(runId, report.status, report.phase, report.progress, report.snapshotId,
                                     report.errorMessage, stop);
      },
      [report, sentAt](OnboardingSyncingViewModel& self, std::optional<sync::OnboardingSyncRun> updated,
                       std::exception_ptr error) {
        // A report that fails is dropped: the user has been shown the sync's own failure, and this
        // error would add nothing to it.
        if (error) return;
        self.recordSentReport(report, sentAt);
        self.applyRemoteRun(*updated);
      });
}

// Leaves the error text alone, so the screen can offer pairing without also showing a failure.
void OnboardingSyncingViewModel::markRequiresPairing() {
  stopRemoteTracking();
  requiresPairing_ = true;
}

void OnboardingSyncingViewModel::cancel() {
  // The controller's sync is ended only if this onboarding is unfinished and has a workflow or has
  // triggered a sync. Calling cancel() on an idle model leaves a sync begun elsewhere running.
  if (!isComplete_.get() && (workflowTask_ || syncTriggeredAt_)) {
    if (syncRunController_->syncInFlight()) syncRunController_->cancel("onboarding_cancelled");
  }
  for (JobPtr* task : {&workflowTask_, &pollingTask_, &completionHoldTask_, &progressPushTask_}) {
    // Flagged before it is released: callbacks in flight hold the job themselves and find the flag
    // there after the member is empty.
    if (*task) (*task)->cancel();
    task->reset();
  }
  pendingProgressPush_.reset();
  // Goes through the setter so that waitsForPhone_ falls back to false as well. The texts and the
  // bar stay as they are until the next start().
  setActiveRun(std::nullopt);
  experienceStartedAt_.reset();
  syncTriggeredAt_.reset();
  consecutivePollingFailures_ = 0;
}

// ---- Published values ----

void OnboardingSyncingViewModel::setProgress(double target, double animationThreshold) {
  const double current = progress_.get().fraction;
  // The bar does not go back: at 0.30 a target of 0.12 keeps 0.30, and nothing is published. A
  // target that is not a number fails the comparison and is ignored too.
  const double next = current <= target ? target : current;
  const double difference = next - current;
  if (difference <= 0) return;
  // Small steps jump and large ones animate: with a threshold of 0.04, going from 0.60 to 0.74
  // animates.
  progress_ = OnboardingSyncProgress{next, difference >= animationThreshold};
}

void OnboardingSyncingViewModel::setStatusTextIfChanged(const std::string& text) {
  if (statusText_.get() != text) statusText_ = text;
}

void OnboardingSyncingViewModel::setDetailTextIfChanged(const std::optional<std::string>& text) {
  if (detailText_.get() != text) detailText_ = text;
}

void OnboardingSyncingViewModel::setActiveRun(std::optional<sync::OnboardingSyncRun> run) {
  activeRun_ = std::move(run);
  // Derived from the run in this one place, so the flag cannot disagree with activeRun_, and
  // published only when it changes.
  const bool waits = activeRun_ && activeRun_->status == sync::OnboardingSyncRunStatus::waitingForIphone;
  if (waits != waitsForPhone_.get()) waitsForPhone_.set(waits);
}

std::int64_t OnboardingSyncingViewModel::progressPercent() const {
  // Rounded, because a fraction such as 0.29 times 100 falls just below 29 and a plain cast would
  // give 28.
  return static_cast<std::int64_t>(std::llround(progress_.get().fraction * 100));
}

// The callers above record a report only after the service has accepted it, so a failed one does
// not count as sent.
void OnboardingSyncingViewModel::recordSentReport(const ProgressPushRequest& request, runtime::Date at) {
  lastSentStatus_ = request.status;
  lastSentPhase_ = request.phase;
  lastSentProgress_ = request.progress;
  lastSentAt_ = at;
}

}  // namespace pandrel::onboarding
