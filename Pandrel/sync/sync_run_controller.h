// The sync run controller: at most one full synchronisation at a time for the whole process.
//
// Every decision about a run is taken on the controller's serial queue: whether a trigger may start
// a run (four gates, in order: a run in flight, here or in another process of the user (the run lock,
// sync_run_lock.h), no signed-in user, Full Disk Access not granted, no Messages database), which run is current, when a run is over and whether a late result still
// counts. Each run gets a random token (its trace id, upper-case UUID text) and the next generation
// number (1 for the first run of the controller), runs as a task on the pool with the journey
// session and its token bound as task-local values (journeys::JourneyOperationContext), and ends
// through completeSync(), which logs the one "sync_run_completed" line and returns the progress
// store to idle.
//
// A run holds the run lock from its gates until its task has ended. Upload sessions and engine
// staging folders left by an earlier process (a crash, a kill) are removed once, with the lock held:
// at creation when the lock is free, else before the first run that takes it; a process that never
// gets the lock never touches them, so it cannot remove what another process's live run is using.
//
// The run's body is a function given at creation (the run's server status, export, upload and
// success or failure mapping). It reaches the controller only through performIfCurrent() and the
// validator, so whatever a cancelled or superseded run does afterwards is dropped.
//
// Threads. Public operations only queue work and return, except:
// - syncInFlight(): a synchronous read on the queue, safe from any thread but the queue itself;
//   nothing on the queue ever waits for the main queue, so it never deadlocks.
// - stopAndWait() and the validator block the calling thread: call them from a task or worker
//   thread, never from the main queue or the controller's queue.
// The members marked "on queue" are for work running on queue() (the body's performIfCurrent
// actions, for instance). The controller must be held by a shared_ptr (create()); its queue work and
// the run's task reach it weakly or keep it alive as documented per member.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "engine/records.h"
#include "journeys/journey_correlation.h"
#include "journeys/sync_failure_report.h"
#include "journeys/sync_run_report.h"
#include "runtime/clock.h"
#include "runtime/queue.h"
#include "runtime/task.h"
#include "sync/full_disk_access_monitor.h"
#include "sync/protected_data_access.h"
#include "sync/sync_bootstrap_session_store.h"
#include "sync/sync_progress_store.h"
#include "sync/sync_run_lock.h"
#include "sync/sync_run_failure_mapping.h"
#include "sync/sync_run_records.h"

namespace pandrel::syncrun {

// One run, copied into everything the run does.
struct SyncExecutionContext {
  SyncRunTrigger trigger = SyncRunTrigger::manual;
  std::string userId;                  // the signed-in user when the run began
  std::filesystem::path chatDbURL;     // the Messages database found by locateMessagesDatabase()
  std::string addressBookPath;         // "Library/Application Support/AddressBook" under the home folder
  std::string syncToken;               // the run's token and trace id
  std::uint64_t syncGeneration = 0;
};

// Where a run's reports and its analytics event go. Each is called on the controller's queue and must
// return at once.
struct SyncRunReporting {
  // Default: SyncFailureReporter::shared().report.
  std::function<void(const journeys::SyncFailureReport&)> failure;
  // Default: SyncRunReporter::shared().report.
  std::function<void(const journeys::SyncRunReport&)> run;
  // Default: ProductAnalytics::track with the "mac_sync:end" event carrying the report.
  std::function<void(const journeys::SyncRunReport&)> syncCompleted;
  // After a successful onboarding run: ranks the user's all-time message count anonymously, in a
  // task of its own that the controller neither keeps nor waits for. Default:
  // scoreAllTimeMessages() (sync_run_body.h).
  std::function<void(const std::string& userId)> scoreAllTimeMessages;
  // The API base URL failures are classified against. Default: ServerConfiguration::baseURL().
  std::string apiBaseURL;
};

class SyncRunController : public std::enable_shared_from_this<SyncRunController> {
 public:
  // The run's body, called on the run's task (a pool thread) with the task-locals bound; the task's
  // stop token (runtime::this_task) is triggered by cancel() and stopAndWait(). It completes the run
  // through performIfCurrent(). An exception escaping it completes the still-current run as "error".
  using RunBody = std::function<void(SyncRunController& controller, const SyncExecutionContext& context)>;
  // Reads the journey session a run records into (on the main queue, in the standard capture).
  using JourneySessionCapture = std::function<std::optional<journeys::JourneySessionContext>()>;

  struct Dependencies {
    RunBody runSync;
    // Default: a serial queue labelled with the bundle identifier + ".sync-run".
    std::shared_ptr<runtime::Queue> queue;
    // Default: FullDiskAccessMonitor::shared().
    std::shared_ptr<FullDiskAccessMonitor> fullDiskAccessMonitor;
    // Default: SyncBootstrapSessionStore::shared().
    std::shared_ptr<SyncBootstrapSessionStore> sessionStore;
    // Default: OnboardingJourneyReporter::shared().captureSession(), run on the main queue.
    JourneySessionCapture captureJourneySession;
    // Where run tasks start. Default: the shared thread pool.
    runtime::Executor* taskExecutor = nullptr;
    // Reports and analytics; members left empty take their defaults.
    SyncRunReporting reporting;
    // Takes the run lock without waiting. Default: SyncRunLock::acquire() (Application Support).
    std::function<SyncRunLock::Attempt()> acquireRunLock;
  };

  static constexpr std::string_view kFullDiskAccessMissingText =
      "Pandrel needs Full Disk Access to read Messages. Grant access, then sync again.";
  static constexpr std::string_view kChatDatabaseMissingText = "chat.db not found";

  // A controller with an empty progress store. Queues, as its first work, the purge of abandoned
  // upload sessions and staging folders when the run lock is free (see above).
  static std::shared_ptr<SyncRunController> create(Dependencies dependencies);

  SyncRunController(const SyncRunController&) = delete;
  SyncRunController& operator=(const SyncRunController&) = delete;

  // ---- For the rest of the program (any thread, return at once) ----
  // Checks the gates on the queue and starts a run when they all pass.
  void trigger(SyncRunTrigger trigger);
  // Cancels the run in flight, if any: logs "sync_run_cancelled reason=...", cancels its task and
  // completes it as "cancelled". Nothing in flight: nothing happens.
  void cancel(std::string reason);
  // Records the signed-in user the next run is for; a different user clears the store's error state.
  void updateCurrentUser(std::string userId);
  // Whether a run is in flight, read synchronously on the queue. Not from the queue itself.
  bool syncInFlight();
  // The store every window observes.
  SyncProgressStore& progress() const { return *progress_; }
  const std::shared_ptr<SyncProgressStore>& progressPtr() const { return progress_; }
  runtime::Queue& queue() const { return *queue_; }
  FullDiskAccessMonitor& fullDiskAccessMonitor() const { return *fullDiskAccessMonitor_; }
  SyncBootstrapSessionStore& sessionStore() const { return *sessionStore_; }
  ProtectedDataAccessService& protectedDataAccess() const { return *protectedDataAccess_; }

  // ---- Blocking (a task or worker thread; never the main queue or the controller's queue) ----
  // Sign-out: cancels the run's task and waits until it has finished, then completes whatever is
  // left as "stopped", forgets the user and empties the store. Returns after the main queue has
  // applied those store changes.
  void stopAndWait();

  // ---- For the run's body (any thread) ----
  // Runs `action` on the queue only while the context's run is still the current one; otherwise it
  // is dropped silently. The queued work holds the controller weakly.
  void performIfCurrent(const SyncExecutionContext& context, std::function<void(SyncRunController&)> action);
  // A check that throws runtime::CancellationError when the calling task was cancelled or the run is
  // no longer current (also when the controller is gone); it blocks on the queue for the answer.
  std::function<void()> makeSyncRunValidator(std::string token, std::uint64_t generation);

  // ---- On queue ----
  bool isCurrentRun(const std::string& token, std::uint64_t generation) const;
  // Ends the run in flight with a status word (logs the completion line only when a run had begun).
  void completeSync(std::string_view status);
  // Whole milliseconds since the run began (negative raised to 0); none outside a run.
  std::optional<std::int64_t> elapsedMilliseconds() const;
  // Starts the bookkeeping of a run; returns its token and generation.
  std::pair<std::string, std::uint64_t> beginSync(SyncRunTrigger trigger);
  // Starts the run's task.
  void launchRunTask(SyncExecutionContext context);

  // ---- Failure mapping (on queue) ----
  // Ends the current run after its body failed with `error`: a cancellation completes it as
  // "cancelled" with a cancelled run report only; any other error, in this order, sends the failure
  // report, completes the run with the mapped status word, logs "sync_upload_failed", sets the store's
  // error text and appends a failure history row, sends the run report, then runs the follow-up
  // (re-authentication, or a Full Disk Access re-check after an export failure).
  void handleRunError(const std::exception_ptr& error, SyncRunTrigger trigger);
  journeys::SyncFailureClassifier::Classification classifyRunError(const std::exception_ptr& error) const;
  // The stage a failure happened in: prepare while the engine builds, else by the last upload stage.
  journeys::SyncFailureStage failureStage() const;
  void reportFailure(const journeys::SyncFailureClassifier::Classification& classification);
  void failRun(std::string_view status, const engine::UploadSummary& summary, SyncRunTrigger trigger,
               const journeys::SyncFailureClassifier::Classification& classification,
               const std::function<void(SyncRunController&)>& then);
  void recordFailure(const engine::UploadSummary& summary, SyncRunTrigger trigger, std::optional<std::string> traceId);
  void finishCancelledRun(SyncRunTrigger trigger);
  // Forgets the user and has the store ask to sign in again with `message`.
  void requireReauthentication(std::string message);
  const SyncRunReporting& reporting() const { return reporting_; }

  // ---- The run body's progress and success (on queue; sync_run_body.cpp) ----
  void handleStageUpdate(const SyncUploadStage& stage);
  void handleBuildProgress(const engine::SyncBootstrapBuildProgress& progress);
  void handleUploadPlan(const SyncUploadPlanSnapshot& plan);
  void handlePartBytes(const SyncUploadByteProgress& bytes);
  void handlePartsCommitted(std::int64_t committed, std::int64_t total);
  // Publishes the committing stage, then completes the run as "success": the completion line, the
  // store's last-sync time and history row, the run report, the "mac_sync:end" event and, after an
  // onboarding run, the anonymous scoring.
  void applyUploadResult(const SyncUploadExecutionResult& result, const SyncExecutionContext& context);
  void finishSuccessfulRun(const SyncUploadExecutionResult& result, const std::string& token, SyncRunTrigger trigger);
  const Logger& logger() const { return logger_; }

  const std::optional<std::string>& currentUserId() const { return currentUserId_; }
  // The re-authentication paths forget the user.
  void forgetCurrentUser() { currentUserId_.reset(); }
  bool isBootstrapBuildInProgress() const { return isBootstrapBuildInProgress_; }
  void setBootstrapBuildInProgress(bool value) { isBootstrapBuildInProgress_ = value; }
  std::optional<SyncUploadStageKind> lastUploadStageKind() const { return lastUploadStageKind_; }
  void setLastUploadStageKind(std::optional<SyncUploadStageKind> kind) { lastUploadStageKind_ = kind; }
  std::optional<SyncRunTrigger> currentSyncTrigger() const { return currentSyncTrigger_; }
  std::uint64_t syncRunGeneration() const { return syncRunGeneration_; }

 private:
  explicit SyncRunController(Dependencies dependencies);

  std::optional<SyncExecutionContext> makeExecutionContext(SyncRunTrigger trigger);
  // With the run lock held, on queue, the first time only: the session store's purge of abandoned
  // sessions and, for the program's store, of every engine staging folder.
  void removeAbandonedFilesIfNeeded();
  void runTask(const SyncExecutionContext& context);
  // Posts an empty block to the main queue and waits for it: the caller resumes after the store
  // changes queued so far have been applied.
  static void resumeThroughMainQueue();

  std::shared_ptr<runtime::Queue> queue_;
  Logger logger_;
  std::shared_ptr<SyncProgressStore> progress_;
  std::shared_ptr<FullDiskAccessMonitor> fullDiskAccessMonitor_;
  ProtectedDataAccessService* protectedDataAccess_;
  std::shared_ptr<SyncBootstrapSessionStore> sessionStore_;
  RunBody runSync_;
  std::function<SyncRunLock::Attempt()> acquireRunLock_;
  JourneySessionCapture captureJourneySession_;
  runtime::Executor* taskExecutor_;
  SyncRunReporting reporting_;

  // On queue_ only.
  std::optional<std::string> currentUserId_;
  bool syncInFlight_ = false;
  std::optional<SyncUploadStageKind> lastUploadStageKind_;
  std::optional<std::string> activeSyncToken_;
  std::optional<std::uint64_t> activeSyncGeneration_;
  std::uint64_t syncRunGeneration_ = 0;
  runtime::TaskHandle currentSyncTask_;
  std::optional<runtime::Instant> syncStartedAt_;
  bool isBootstrapBuildInProgress_ = false;
  std::optional<SyncRunTrigger> currentSyncTrigger_;
  bool hasRemovedAbandonedFiles_ = false;
  // The lock of the run whose gates just passed, handed to its task by launchRunTask().
  std::shared_ptr<const SyncRunLock::Hold> runLock_;
};

}  // namespace pandrel::syncrun
