/*
 * Decides on one serial queue whether a synchronisation may start, runs its body on another
 * executor and clears up when it ends. A trigger goes through makeExecutionContext(), which checks
 * the gates and calls beginSync(), then launchRunTask() and, on the task, runTask(). Token,
 * generation, start time and task handle are touched on the queue, so no other queue work can come
 * between a check and the change resting on it. Results return through performIfCurrent(), which
 * compares token and generation; completeSync() clears both, which is what makes late results fall
 * away.
 */
#include "sync/sync_run_controller.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "analytics/product_analytics.h"
#include "core/raw_value_enum.h"
#include "core/server_configuration.h"
#include "journeys/journey_reporter.h"
#include "journeys/sync_report_senders.h"
#include "runtime/app_folders.h"
#include "runtime/continuation.h"
#include "runtime/main_queue.h"
#include "runtime/serial_queue.h"
#include "runtime/thread_pool.h"
#include "sync/sync_run_body.h"
#include "sync/uuid_text.h"

namespace pandrel::syncrun {

namespace {

// Blocks the calling thread until the main queue answers, so it must not be called on the main
// queue. Two absences, no answer and an answer without a session, are flattened into one empty
// optional.
std::optional<journeys::JourneySessionContext> captureFromReporter() {
  runtime::OneShot<std::optional<journeys::JourneySessionContext>> captured;
  runtime::mainQueue().async([captured] { captured.set(journeys::OnboardingJourneyReporter::shared().captureSession()); });
  // A run cancelled before the main queue answers goes on without a session.
  return captured.wait(runtime::this_task::stopToken()).value_or(std::nullopt);
}

// Fills in only what the caller left empty, so the rest of the class can call each function
// without testing it first.
SyncRunReporting withDefaults(SyncRunReporting reporting) {
  if (!reporting.failure) {
    reporting.failure = [](const journeys::SyncFailureReport& report) {
      journeys::SyncFailureReporter::shared().report(report);
    };
  }
  if (!reporting.run) {
    reporting.run = [](const journeys::SyncRunReport& report) { journeys::SyncRunReporter::shared().report(report); };
  }
  if (!reporting.syncCompleted) {
    reporting.syncCompleted = [](const journeys::SyncRunReport& report) {
      analytics::ProductAnalytics::track(analytics::ProductAnalyticsEvent::MacSyncCompleted{report});
    };
  }
  if (!reporting.scoreAllTimeMessages) reporting.scoreAllTimeMessages = scoreAllTimeMessages;
  if (reporting.apiBaseURL.empty()) reporting.apiBaseURL = core::ServerConfiguration::baseURL();
  return reporting;
}

}  // namespace

std::shared_ptr<SyncRunController> SyncRunController::create(Dependencies dependencies) {
  std::shared_ptr<SyncRunController> controller(new SyncRunController(std::move(dependencies)));
  // Files left by an earlier process go before any run of this one can stage new ones, unless another
  // process's run holds the lock: then they may be that run's, and the first run here that takes the
  // lock removes what is left.
  controller->queue_->async([weak = std::weak_ptr<SyncRunController>(controller)] {
    // Held weakly: a controller released before this block runs is not kept alive for the purge.
    const auto self = weak.lock();
    if (!self) return;
    // The attempt is a local that keeps its hold until the block ends, so the purge runs wholly
    // under the lock.
    const SyncRunLock::Attempt attempt = self->acquireRunLock_();
    if (attempt.outcome == SyncRunLock::Outcome::acquired) self->removeAbandonedFilesIfNeeded();
  });
  return controller;
}

// Members are initialised in the header's order, not this list's: queue_ must stay declared before
// progress_, which is built from it.
SyncRunController::SyncRunController(Dependencies d)
    : queue_(d.queue ? std::move(d.queue)
                     : std::make_shared<runtime::SerialQueue>(std::string(kBundleIdentifier) + ".sync-run")),
      logger_(PandrelLog::logger(PandrelLogCategory::syncSession)),
      progress_(SyncProgressStore::create(queue_)),
      fullDiskAccessMonitor_(d.fullDiskAccessMonitor ? std::move(d.fullDiskAccessMonitor)
                                                     : FullDiskAccessMonitor::shared()),
      protectedDataAccess_(&ProtectedDataAccessService::shared()),
      sessionStore_(d.sessionStore ? std::move(d.sessionStore) : SyncBootstrapSessionStore::shared()),
      runSync_(std::move(d.runSync)),
      acquireRunLock_(d.acquireRunLock ? std::move(d.acquireRunLock)
                                       : std::function<SyncRunLock::Attempt()>([] { return SyncRunLock::acquire(); })),
      captureJourneySession_(d.captureJourneySession ? std::move(d.captureJourneySession) : captureFromReporter),
      taskExecutor_(d.taskExecutor ? d.taskExecutor : &runtime::ThreadPool::shared()),
      reporting_(withDefaults(std::move(d.reporting))) {}

// ---- Trigger and gates ----

void SyncRunController::trigger(SyncRunTrigger trigger) {
  queue_->async([self = shared_from_this(), trigger] {
    if (auto context = self->makeExecutionContext(trigger)) self->launchRunTask(std::move(*context));
  });
}

// The acquired lock stays in a local until the last gate has passed, so each early return gives it
// up. With no signed-in user, for example, the lock is taken and dropped again within this call.
std::optional<SyncExecutionContext> SyncRunController::makeExecutionContext(SyncRunTrigger trigger) {
  const std::string_view triggerText = pandrel::rawValue(trigger);
  // This flag covers a run that is still current; the lock below also covers work that outlives
  // it, since a cancelled run clears the flag at once while its task may still hold the lock.
  if (syncInFlight_) {
    logger_.debug("sync_trigger_skipped trigger=%{public}s reason=sync_in_flight", triggerText);
    return std::nullopt;
  }
  SyncRunLock::Attempt lock = acquireRunLock_();
  if (lock.outcome == SyncRunLock::Outcome::busy) {
    logger_.debug("sync_trigger_skipped trigger=%{public}s reason=sync_in_flight", triggerText);
    return std::nullopt;
  }
  // Unlike a busy lock, which is only logged, a refused one is put in the store as the last error.
  if (lock.outcome == SyncRunLock::Outcome::refused) {
    logger_.error("sync_trigger_skipped trigger=%{public}s reason=run_lock_unavailable", triggerText);
    progress_->setLastError(lock.problem);
    return std::nullopt;
  }
  if (!currentUserId_) {
    logger_.debug("sync_trigger_skipped trigger=%{public}s reason=unauthenticated", triggerText);
    return std::nullopt;
  }
  if (fullDiskAccessMonitor_->cachedStatus() != FullDiskAccessMonitor::Status::granted) {
    logger_.error("sync_trigger_skipped trigger=%{public}s reason=full_disk_access_missing", triggerText);
    progress_->setLastError(std::string(kFullDiskAccessMissingText));
    return std::nullopt;
  }
  const std::optional<std::filesystem::path> chatDb = locateMessagesDatabase();
  if (!chatDb) {
    logger_.error("sync_trigger_skipped trigger=%{public}s reason=chat_database_missing", triggerText);
    progress_->setLastError(std::string(kChatDatabaseMissingText));
    fullDiskAccessMonitor_->refresh();
    return std::nullopt;
  }
  // Must come before the run can stage files of its own, and needs the lock that is still held in
  // the local here.
  removeAbandonedFilesIfNeeded();
  runLock_ = std::move(lock.hold);
  auto [token, generation] = beginSync(trigger);
  return SyncExecutionContext{trigger,
                              *currentUserId_,
                              *chatDb,
                              (runtime::AppFolders::home() / "Library/Application Support/AddressBook").string(),
                              std::move(token),
                              generation};
}

// Runs in the same queue block as the gates. Of two triggers queued back to back, the second
// therefore finds syncInFlight_ already true and is skipped.
std::pair<std::string, std::uint64_t> SyncRunController::beginSync(SyncRunTrigger trigger) {
  std::string token = newUUIDText();
  const std::uint64_t generation = ++syncRunGeneration_;
  syncInFlight_ = true;
  progress_->setBusyForUpdateRestart(true);
  activeSyncToken_ = token;
  activeSyncGeneration_ = generation;
  currentSyncTrigger_ = trigger;
  syncStartedAt_ = queue_->clock().now();
  isBootstrapBuildInProgress_ = false;
  lastUploadStageKind_.reset();
  progress_->markSyncStarted();
  logger_.notice("sync_run_started trace_id=%{public}s trigger=%{public}s", token, pandrel::rawValue(trigger));
  return {std::move(token), generation};
}

// ---- The run's task ----

void SyncRunController::launchRunTask(SyncExecutionContext context) {
  std::weak_ptr<SyncRunController> weak = weak_from_this();
  // The task keeps the run lock until it has ended, also after a cancellation completed the run.
  currentSyncTask_ = runtime::detached(*taskExecutor_, [weak, context = std::move(context),
                                                        lock = std::move(runLock_)]() mutable {
                       // The strong reference lasts for the whole of runTask(), so the body can
                       // use the controller reference it is given even if every other owner lets
                       // go.
                       if (auto self = weak.lock()) self->runTask(context);
                       lock.reset();
                     }).handle();
}

// Capturing the session may wait for the main queue, so it happens here on the task and not among
// the gates, where it would hold up the controller's queue.
void SyncRunController::runTask(const SyncExecutionContext& context) {
  std::optional<journeys::JourneySessionContext> session = captureJourneySession_();
  journeys::JourneyOperationContext::withSession(std::move(session), [&] {
    journeys::JourneyOperationContext::withOperationId(context.syncToken, [&] {
      try {
        runSync_(*this, context);
      } catch (...) {
        // The body maps its own failures; one that escapes must still end the run, or no later
        // trigger could start one.
        performIfCurrent(context, [](SyncRunController& controller) { controller.completeSync("error"); });
      }
    });
  });
}

void SyncRunController::removeAbandonedFilesIfNeeded() {
  if (hasRemovedAbandonedFiles_) return;
  // Set before the work, so the purge is attempted once per controller whatever its result.
  hasRemovedAbandonedFiles_ = true;
  // The controller's queue waits here for the store's queue. Work on the store's queue must
  // therefore never wait for the controller's queue, or both would stop.
  sessionStore_->queue().sync([this] {
    sessionStore_->removeAbandonedSessionsIfNeeded();
    // Engine staging sits beside the program's own upload root only: a store kept to a base folder
    // of its own leaves it alone.
    if (!sessionStore_->hasBaseFolder()) removeAbandonedBootstrapStaging();
  });
}

// If run 1 is cancelled and run 2 begins, a late action of run 1 still carries generation 1 and
// its old token, so it fails here although syncInFlight_ is true again.
bool SyncRunController::isCurrentRun(const std::string& token, std::uint64_t generation) const {
  return syncInFlight_ && activeSyncToken_ == token && activeSyncGeneration_ == generation;
}

void SyncRunController::performIfCurrent(const SyncExecutionContext& context,
                                         std::function<void(SyncRunController&)> action) {
  // The check is made when the block runs, not when it is posted: a cancellation queued ahead of
  // it wins. Token and generation are copied, so the context need not outlive the call.
  queue_->async([weak = weak_from_this(), token = context.syncToken, generation = context.syncGeneration,
                 action = std::move(action)] {
    auto self = weak.lock();
    if (self && self->isCurrentRun(token, generation)) action(*self);
  });
}

std::function<void()> SyncRunController::makeSyncRunValidator(std::string token, std::uint64_t generation) {
  return [weak = weak_from_this(), token = std::move(token), generation] {
    runtime::this_task::checkCancellation();
    // Stays false when the controller is gone, so that case throws like a superseded run.
    bool current = false;
    if (auto self = weak.lock()) {
      current = self->queue_->sync([&] { return self->isCurrentRun(token, generation); });
    }
    if (!current) throw runtime::CancellationError();
  };
}

// ---- Completion, cancellation, sign-out ----

void SyncRunController::completeSync(std::string_view status) {
  // Both values are empty when no run is in flight, as when stopAndWait() finds the run already
  // completed; the resets below are then harmless repeats.
  if (syncStartedAt_ && currentSyncTrigger_) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(queue_->clock().now() - *syncStartedAt_);
    const std::string token = activeSyncToken_.value_or("unknown");
    logger_.notice("sync_run_completed trace_id=%{public}s status=%{public}s trigger=%{public}s elapsed_ms=%{public}ld",
                   token, status, pandrel::rawValue(*currentSyncTrigger_), static_cast<long>(elapsed.count()));
  }
  // syncRunGeneration_ is deliberately not among the resets: it must keep rising so that the next
  // run gets a number no earlier run had.
  syncInFlight_ = false;
  progress_->setBusyForUpdateRestart(false);
  activeSyncToken_.reset();
  activeSyncGeneration_.reset();
  currentSyncTask_ = runtime::TaskHandle();
  syncStartedAt_.reset();
  isBootstrapBuildInProgress_ = false;
  currentSyncTrigger_.reset();

  UploadProgressPublisher& publisher = progress_->uploadProgressPublisher();
  // Pending progress is dropped before the clearing publication goes out; in the other order, a
  // delayed update could bring old chunk progress back after the run.
  publisher.cancelPendingPublication();
  UploadProgressPublication clearChunks;
  clearChunks.chunkProgress = UploadProgressValue<ChunkProgress>::clear();
  publisher.deliverPublication(clearChunks);
  publisher.clearStage();
  publisher.resetTelemetry();
  progress_->markSyncFinished();
}

// Fractions are cut off: 2.3459 seconds gives 2345. Read it before completeSync(), which resets
// the start time and leaves nothing to measure.
std::optional<std::int64_t> SyncRunController::elapsedMilliseconds() const {
  if (!syncStartedAt_) return std::nullopt;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(queue_->clock().now() - *syncStartedAt_);
  return std::max<std::int64_t>(0, elapsed.count());
}

void SyncRunController::cancel(std::string reason) {
  queue_->async([self = shared_from_this(), reason = std::move(reason)] {
    if (!self->syncInFlight_) return;
    self->logger_.error("sync_run_cancelled reason=%{public}s", reason);
    // This only asks the task to stop and does not wait. The run is completed straight away below,
    // and whatever the body posts afterwards fails isCurrentRun().
    if (self->currentSyncTask_.valid()) self->currentSyncTask_.cancel();
    self->completeSync("cancelled");
  });
}

void SyncRunController::updateCurrentUser(std::string userId) {
  queue_->async([self = shared_from_this(), userId = std::move(userId)] {
    // An empty currentUserId_ equals no string, so the first sign-in also clears the error state.
    // A run in flight keeps the user copied into its context.
    if (self->currentUserId_ == userId) return;
    self->currentUserId_ = userId;
    self->progress_->clearErrorState();
  });
}

bool SyncRunController::syncInFlight() {
  return queue_->sync([this] { return syncInFlight_; });
}

void SyncRunController::resumeThroughMainQueue() {
  runtime::OneShot<bool> resumed;
  runtime::mainQueue().async([resumed] { resumed.set(true); });
  resumed.wait();
}

void SyncRunController::stopAndWait() {
  // The handle is copied out so that the wait below happens off the queue. Waiting on the queue
  // would deadlock with a task whose validator is itself blocked on a queue read.
  const runtime::TaskHandle task = queue_->sync([this] {
    if (currentSyncTask_.valid()) currentSyncTask_.cancel();
    return currentSyncTask_;
  });
  resumeThroughMainQueue();
  logger_.debug("logout_waiting_for_background_work");
  if (task.valid()) {
    task.cancel();
    task.wait();
  }
  logger_.notice("logout_background_work_completed action=account_cleanup");
  // Actions the task posted before it ended are ahead of this block in the serial queue, so they
  // have been handled by now. Forgetting the user makes later triggers stop at the sign-in gate.
  queue_->sync([this] {
    completeSync("stopped");
    currentUserId_.reset();
    progress_->resetForSignOut();
  });
  resumeThroughMainQueue();
}

}  // namespace pandrel::syncrun
