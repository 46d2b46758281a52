// The body of one sync run (the controller's RunBody): it publishes "Checking sync state", adopts a
// sync key that pairing left pending, reads the service's latest sequence as the snapshot's
// baseline, and only then hands the work to the export, which builds the bundle through the engine
// and uploads it. Success goes to applyUploadResult(), every failure to handleRunError(), both
// through performIfCurrent(), so a cancelled or superseded run touches nothing.
//
// The export and the two baseline steps are given as functions, by default the export
// coordinator's (sync_export_coordinator.h); tests script them.
//
// Threads: the body runs on the run's task (a pool thread). The five progress callbacks it gives the
// export may be called from any thread; each only queues its handler on the controller's queue.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "engine/records.h"
#include "sync/sync_performance_transaction.h"
#include "sync/sync_run_controller.h"
#include "sync/sync_run_records.h"

namespace pandrel::syncrun {

// The progress callbacks the body gives the export, each reaching the controller weakly.
struct SyncRunProgressCallbacks {
  std::function<void(const SyncUploadStage&)> onStage;
  std::function<void(const engine::SyncBootstrapBuildProgress&)> onBuildProgress;
  std::function<void(const SyncUploadPlanSnapshot&)> onPlan;
  std::function<void(const SyncUploadByteProgress&)> onPartBytes;
  std::function<void(std::int64_t committed, std::int64_t total)> onPartsCommitted;
};

// What the export needs of the run.
struct SyncRunExportContext {
  std::string userId;
  std::string chatDbPath;
  std::string addressBookPath;
  // Throws runtime::CancellationError once the run is no longer current.
  std::function<void()> validateCurrentRun;
};

struct SyncRunBodyDependencies {
  // Builds and uploads the snapshot; throws the run's error. Runs on the run's task. Default:
  // SyncExportCoordinator's exportBundle() over its standard services.
  std::function<SyncUploadExecutionResult(const SyncRunExportContext& context, std::int64_t sequenceBaseline,
                                          SyncPerformanceTransaction& transaction,
                                          const SyncRunProgressCallbacks& callbacks)>
      exportSnapshot;
  // Moves a sync key left pending by pairing into place; never throws. Default: the coordinator's.
  std::function<void(const std::string& userId)> adoptPendingSyncKey;
  // The error a failed baseline fetch ends the run with. Default: the coordinator's.
  std::function<std::exception_ptr(const std::exception_ptr& error)> mapBaselineFetchError;
  // The service's latest sequence. Default: the sync-state client over the shared URL session with
  // the server configuration's base URL and the sync API's transient retries.
  std::function<std::int64_t(std::stop_token stop)> fetchLatestSequence;
  // Default: SyncPerformanceRecorder::process().
  std::shared_ptr<SyncPerformanceRecorder> recorder;
};

// The run body over `dependencies`.
SyncRunController::RunBody makeRunSync(SyncRunBodyDependencies dependencies);

// The run report of a successful run (every count capped at the largest signed 64-bit value).
journeys::SyncRunReport successRunReport(const SyncUploadExecutionResult& result, const std::string& token,
                                         SyncRunTrigger trigger, std::optional<std::int64_t> elapsedMs);

// Starts a utility task that counts the messages of the database locateMessagesDatabase() finds (or
// the engine's effective path) and has the anonymous scoring service rank the count for this month's
// all-time scope; returns at once. A failed ranking logs "onboarding_metric_score_failed"; an
// unreadable count ends the task quietly.
void scoreAllTimeMessages(const std::string& userId);

}  // namespace pandrel::syncrun
