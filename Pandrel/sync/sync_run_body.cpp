/*
 * Carries one sync from the baseline fetch to the recorded outcome, and turns a finished upload
 * into history, logs and reports. makeRunSync() fills in missing steps and returns a closure over
 * runSync(), which works on the run's task and never touches controller state directly. Progress,
 * failure and success go through performIfCurrent() to the handlers in the second half, which run
 * on the controller's queue and share progress_ and lastUploadStageKind_ there. The baseline must
 * be known and the run checked again before the export starts. Scoring of the message count stands
 * apart, in a detached task of its own.
 */
#include "sync/sync_run_body.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "analytics/anonymous_metric_caches.h"
#include "analytics/anonymous_metric_scopes.h"
#include "analytics/anonymous_metric_scoring.h"
#include "core/connect_unary_http_client.h"
#include "core/error_bridge.h"
#include "core/log_hash.h"
#include "core/raw_value_enum.h"
#include "core/server_configuration.h"
#include "core/transient_request_retry.h"
#include "journeys/journey_correlation.h"
#include "runtime/settings_store.h"
#include "runtime/task.h"
#include "engine/operations.h"
#include "sync/protected_data_access.h"
#include "sync/sync_export_coordinator.h"
#include "sync/sync_state_client.h"

namespace pandrel::syncrun {

namespace {

// Clamps before the cast, since a value above the signed range would otherwise turn negative: 2^63
// becomes 9223372036854775807, while 4000 stays 4000.
std::int64_t capped(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// The client is built anew for each fetch, so a base URL changed between runs is picked up by the
// next one. The stop token lets a cancelled run give up the request.
std::int64_t fetchLatestSequenceFromService(std::stop_token stop) {
  const sync::SyncStateClient client(core::ServerConfiguration::baseURL(), core::sharedURLSession(), std::nullopt,
                                     std::nullopt, core::TransientRequestRetryPolicy::syncAPI());
  return client.fetchSyncV5Status(std::move(stop)).latestSeq();
}

// Queues `handler` on the controller's queue while the run is current; nothing once the controller
// is gone.
template <typename Handler>
void whileCurrent(const std::weak_ptr<SyncRunController>& weak, const SyncExecutionContext& context, Handler handler) {
  // lock() holds a strong reference for the length of the call, so the controller cannot be
  // destroyed between the check and performIfCurrent().
  if (auto controller = weak.lock()) controller->performIfCurrent(context, std::move(handler));
}

// Each callback owns copies of the weak pointer and the context, so it stays valid whatever thread
// calls it and whenever. The inner lambdas copy the payload too: the handler runs later on the
// queue, when the reference the export passed may be gone.
SyncRunProgressCallbacks makeCallbacks(const std::weak_ptr<SyncRunController>& weak, const SyncExecutionContext& context) {
  SyncRunProgressCallbacks callbacks;
  callbacks.onStage = [weak, context](const SyncUploadStage& stage) {
    whileCurrent(weak, context, [stage](SyncRunController& c) { c.handleStageUpdate(stage); });
  };
  callbacks.onBuildProgress = [weak, context](const engine::SyncBootstrapBuildProgress& progress) {
    whileCurrent(weak, context, [progress](SyncRunController& c) { c.handleBuildProgress(progress); });
  };
  callbacks.onPlan = [weak, context](const SyncUploadPlanSnapshot& plan) {
    whileCurrent(weak, context, [plan](SyncRunController& c) { c.handleUploadPlan(plan); });
  };
  callbacks.onPartBytes = [weak, context](const SyncUploadByteProgress& bytes) {
    whileCurrent(weak, context, [bytes](SyncRunController& c) { c.handlePartBytes(bytes); });
  };
  callbacks.onPartsCommitted = [weak, context](std::int64_t committed, std::int64_t total) {
    whileCurrent(weak, context,
                 [committed, total](SyncRunController& c) { c.handlePartsCommitted(committed, total); });
  };
  return callbacks;
}

// The exception_ptr keeps the error alive until the queue gets to it, after the catch block that
// took it has ended. Only the trigger is copied out of the context, as the handler needs nothing
// else of it.
void failWith(SyncRunController& controller, const SyncExecutionContext& context, std::exception_ptr error) {
  controller.performIfCurrent(context, [error, trigger = context.trigger](SyncRunController& c) {
    c.handleRunError(error, trigger);
  });
}

// Past the first cancellation check, each way out hands performIfCurrent() one final handler:
// handleRunError() through failWith(), or applyUploadResult(). Keep that pairing when adding an
// exit, or a run that is still current would have no outcome.
void runSync(const SyncRunBodyDependencies& deps, SyncRunController& controller, const SyncExecutionContext& context) {
  // A run cancelled before it began has been completed by whoever cancelled it.
  if (runtime::this_task::isCancelled()) return;
  controller.performIfCurrent(context, [](SyncRunController& c) {
    c.handleStageUpdate(SyncUploadStage{SyncUploadStageKind::presigning, 0, 1, std::string("Checking sync state")});
  });

  const std::weak_ptr<SyncRunController> weak = controller.weak_from_this();
  // The validator is tied to this run's token and generation, so it can tell this run from a later
  // one for the same user.
  const SyncRunExportContext exportContext{context.userId, context.chatDbURL.string(), context.addressBookPath,
                                           controller.makeSyncRunValidator(context.syncToken, context.syncGeneration)};
  const SyncRunProgressCallbacks callbacks = makeCallbacks(weak, context);

  // Runs before the fetch and the export, so a key adopted here is in place by the time the bundle
  // is built. It stands outside the try blocks and relies on the step's promise not to throw.
  deps.adoptPendingSyncKey(context.userId);

  std::int64_t latestSeq = 0;
  try {
    latestSeq = deps.fetchLatestSequence(runtime::this_task::stopToken());
    // The snapshot covers through one past the baseline, which must exist.
    if (latestSeq < 0 || latestSeq == std::numeric_limits<std::int64_t>::max()) {
      // Thrown inside the try so that an unusable number takes the same route through
      // mapBaselineFetchError() as a failed request. A baseline of 41 needs 42 to exist; at the
      // signed maximum, adding one would overflow.
      throw sync::SyncStateClientError::invalidResponse();
    }
  } catch (...) {
    failWith(controller, context, deps.mapBaselineFetchError(std::current_exception()));
    return;
  }
  PandrelLog::logger(PandrelLogCategory::syncSession)
      .info("sync_seq_baseline_seeded_from_server latest_seq=%{public}ld", static_cast<long>(latestSeq));

  // The fetch may have taken a while, so the run is checked again before costly work begins. The
  // first call notices a stop request on the task, the second a run that is no longer current.
  // These errors skip the baseline mapper, since the fetch itself did not fail.
  try {
    runtime::this_task::checkCancellation();
    exportContext.validateCurrentRun();
  } catch (...) {
    failWith(controller, context, std::current_exception());
    return;
  }

  // Created only now, so a run that ends before the export has no transaction to finish. From the
  // export on, both outcomes call finish() once.
  SyncPerformanceTransaction transaction(deps.recorder);
  if (const auto session = journeys::JourneyOperationContext::session()) {
    // Identifiers are hashed before they become tags, so the recorder gets no raw session or
    // operation id.
    transaction.setTag("journey_session", LogHash::hash(session->sessionId));
  }
  if (const auto operationId = journeys::JourneyOperationContext::operationId()) {
    transaction.setTag("operation_id", LogHash::hash(*operationId));
  }
  transaction.beginStage(SyncPerformanceTransaction::Stage::prepare);

  // Declared outside the try so that the success steps below stay out of it: an error thrown there
  // must not be handled as a failed export.
  SyncUploadExecutionResult result;
  try {
    result = deps.exportSnapshot(exportContext, latestSeq, transaction, callbacks);
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // Finished here on the task and not in the queued handler, because performIfCurrent() drops
    // the handler of a superseded run and the transaction would then stay open.
    transaction.finish(finishStatus(error));
    failWith(controller, context, error);
    return;
  }
  transaction.finish(SyncPerformanceTransaction::FinishStatus::ok);
  // The handler runs after this function may have returned, so it owns the moved result and a copy
  // of the context.
  controller.performIfCurrent(context, [result = std::move(result), context](SyncRunController& c) {
    c.applyUploadResult(result, context);
  });
}

}  // namespace

// Fills only the members left empty, so a caller can replace a single step and keep the defaults
// for the rest. The returned closure owns the dependencies, and each run made with it shares the
// same recorder.
SyncRunController::RunBody makeRunSync(SyncRunBodyDependencies dependencies) {
  if (!dependencies.exportSnapshot) {
    dependencies.exportSnapshot = [](const SyncRunExportContext& context, std::int64_t sequenceBaseline,
                                     SyncPerformanceTransaction& transaction,
                                     const SyncRunProgressCallbacks& callbacks) {
      const SyncExportCoordinator coordinator;
      // The build callback is passed separately because SyncUploadCallbacks holds only the four
      // upload callbacks, given here by position: stage, plan, part bytes, parts committed.
      return coordinator.exportBundle(
          SyncExportCoordinator::Context{context.userId, context.chatDbPath, context.addressBookPath,
                                         context.validateCurrentRun},
          sequenceBaseline, transaction,
          SyncUploadCallbacks{callbacks.onStage, callbacks.onPlan, callbacks.onPartBytes, callbacks.onPartsCommitted},
          callbacks.onBuildProgress);
    };
  }
  if (!dependencies.adoptPendingSyncKey) dependencies.adoptPendingSyncKey = SyncExportCoordinator::adoptPendingSyncKey;
  if (!dependencies.mapBaselineFetchError) {
    dependencies.mapBaselineFetchError = SyncExportCoordinator::mapBaselineFetchError;
  }
  if (!dependencies.fetchLatestSequence) dependencies.fetchLatestSequence = fetchLatestSequenceFromService;
  if (!dependencies.recorder) dependencies.recorder = SyncPerformanceRecorder::process();
  return [deps = std::move(dependencies)](SyncRunController& controller, const SyncExecutionContext& context) {
    runSync(deps, controller, context);
  };
}

journeys::SyncRunReport successRunReport(const SyncUploadExecutionResult& result, const std::string& token,
                                         SyncRunTrigger trigger, std::optional<std::int64_t> elapsedMs) {
  const engine::UploadSummary& summary = result.summary;
  const SyncHistoryBootstrapDiagnostics& diagnostics = result.bootstrapDiagnostics;
  journeys::SyncRunReport::Input input;
  input.platform = journeys::SyncFailurePlatform::macos;
  input.appBuild = currentAppBuild();
  input.osVersion = currentOSVersionString();
  input.trigger = std::string(pandrel::rawValue(trigger));
  input.outcome = journeys::SyncRunReport::Outcome::success;
  input.mode = journeys::SyncRunReport::Mode::full;
  input.traceId = token;
  input.conversations = capped(summary.conversationsSent);
  input.messages = capped(summary.messagesSent);
  input.payloadBytes = capped(result.uploadedPayloadBytes);
  // The measured time wins when there is one. Otherwise the total is the engine's time plus the
  // upload's: 900 and 250 give 1150.
  if (elapsedMs) {
    input.totalMs = *elapsedMs;
  } else {
    const std::uint64_t sum = summary.totalMs + diagnostics.uploadMs;
    // Unsigned addition wraps, and a sum smaller than one of its operands shows that it did. Such
    // a sum is replaced by the unsigned maximum, which capped() then brings down to the signed
    // one.
    input.totalMs = capped(sum < summary.totalMs ? std::numeric_limits<std::uint64_t>::max() : sum);
  }
  // The arguments go by position and come from two sources: the first four from the engine's
  // summary, the upload and bundle build times from the bootstrap diagnostics.
  input.timings = journeys::SyncRunReport::Timings(capped(summary.addressbookMs), capped(summary.conversationsMs),
                                                   capped(summary.messagesMs), capped(summary.serializationMs),
                                                   capped(diagnostics.uploadMs), capped(diagnostics.bundleBuildMs),
                                                   std::nullopt);
  input.recordCount = diagnostics.totalRecordCount;
  input.partCount = diagnostics.uploadedPageCount;
  return journeys::SyncRunReport(std::move(input));
}

// ---- The controller's handlers of the body's callbacks and its success path (on queue) ----

void SyncRunController::handleStageUpdate(const SyncUploadStage& stage) {
  // The remembered kind has to follow each published stage. handlePartsCommitted() and
  // applyUploadResult() publish without this handler, so they set it themselves.
  lastUploadStageKind_ = stage.kind;
  progress_->uploadProgressPublisher().publishStage(stage);
}

void SyncRunController::handleBuildProgress(const engine::SyncBootstrapBuildProgress& progress) {
  // Any phase other than "bundle_ready" counts as building, including one added later; among these
  // handlers only that phase clears the flag.
  isBootstrapBuildInProgress_ = progress.phase != "bundle_ready";
  progress_->uploadProgressPublisher().publishBuildProgress(progress);
}

void SyncRunController::handleUploadPlan(const SyncUploadPlanSnapshot& plan) {
  // Mind the order: the byte total comes before the committed bytes, the reverse of the two chunk
  // counts. A plan may start with chunks already committed.
  progress_->uploadProgressPublisher().beginUpload(plan.committedChunks, plan.totalChunks, plan.totalCiphertextBytes,
                                                   plan.committedCiphertextBytes);
}

void SyncRunController::handlePartBytes(const SyncUploadByteProgress& bytes) {
  progress_->uploadProgressPublisher().recordByteProgress(bytes.sequence, bytes.bytesSent, bytes.totalBytes);
}

void SyncRunController::handlePartsCommitted(std::int64_t committed, std::int64_t total) {
  UploadProgressPublisher& publisher = progress_->uploadProgressPublisher();
  publisher.recordChunkProgress(committed, total);
  lastUploadStageKind_ = SyncUploadStageKind::uploading;
  // The stage takes a zero-based position, so 3 of 3 committed is published as 2 of 3. The limits
  // turn 0 of 0 into 0 of 1, avoiding a negative position and an empty total.
  publisher.publishStage(
      SyncUploadStage{SyncUploadStageKind::uploading, std::max<std::int64_t>(committed - 1, 0),
                      std::max<std::int64_t>(total, 1), std::nullopt});
}

void SyncRunController::applyUploadResult(const SyncUploadExecutionResult& result, const SyncExecutionContext& context) {
  // A result without a snapshot id leaves the stored one as it was.
  if (result.bootstrapSnapshotId) progress_->setLastBootstrapSnapshotId(result.bootstrapSnapshotId);
  lastUploadStageKind_ = SyncUploadStageKind::committing;
  progress_->uploadProgressPublisher().publishStage(
      SyncUploadStage{SyncUploadStageKind::committing, std::max<std::int64_t>(result.uploadedPageCount - 1, 0),
                      std::max<std::int64_t>(result.uploadedPageCount, 1), std::nullopt});
  finishSuccessfulRun(result, context.syncToken, context.trigger);
}

void SyncRunController::finishSuccessfulRun(const SyncUploadExecutionResult& result, const std::string& token,
                                            SyncRunTrigger trigger) {
  // Read before completeSync() ends the run, so the report's duration does not depend on what
  // completion does to the run's timing.
  const std::optional<std::int64_t> elapsed = elapsedMilliseconds();
  completeSync("success");
  // elapsed_ms here is the engine's own total, not the measured time used in the report, so the
  // two can differ for the same run.
  logger_.notice(
      "sync_upload_completed trace_id=%{public}s trigger=%{public}s messages=%{public}llu conversations=%{public}llu "
      "elapsed_ms=%{public}llu",
      token, pandrel::rawValue(trigger), static_cast<unsigned long long>(result.summary.messagesSent),
      static_cast<unsigned long long>(result.summary.conversationsSent),
      static_cast<unsigned long long>(result.summary.totalMs));
  // The time of success comes from the result and not from the clock at this point.
  progress_->recordSuccess(result.syncedAt);
  progress_->appendHistoryEntry(SyncHistoryEntry::Status::success, trigger, result.summary,
                                result.bootstrapDiagnostics, token);
  const journeys::SyncRunReport report = successRunReport(result, token, trigger, elapsed);
  reporting_.run(report);
  reporting_.syncCompleted(report);
  // The user is read from the controller's current state, so no score is requested when none is
  // set.
  if (trigger == SyncRunTrigger::onboarding && currentUserId_) reporting_.scoreAllTimeMessages(*currentUserId_);
}

}  // namespace pandrel::syncrun

namespace pandrel::syncrun {

void scoreAllTimeMessages(const std::string& userId) {
  if (userId.empty()) return;
  // Worked out before the task starts, so a count that finishes after the month has turned still
  // goes to the month of the call.
  const std::string scope = analytics::AnonymousMetricScopes::allTimeMessagesScope(runtime::Clock::system()->date());
  runtime::detached([userId, scope] {
    std::string path;
    if (const auto located = locateMessagesDatabase()) {
      path = located->string();
    } else {
      path = engine::getEffectiveChatDbPath();
    }
    if (path.empty()) return;
    const std::optional<std::uint64_t> count = engine::getAnonymousMetricMessageCountForPath(path);
    // Only a missing count ends the task; a count of zero is still sent to be scored.
    if (!count) return;
    // Nothing waits for the detached task, so a scoring error has no caller to reach and is logged
    // here instead.
    try {
      runtime::SettingsStore& defaults = runtime::SettingsStore::standard();
      const analytics::AnonymousMetricScoringService service(core::ServerConfiguration::baseURL(),
                                                             analytics::AnonymousMetricScoreCache(defaults),
                                                             analytics::AnonymousMetricContributionKeyStore(defaults));
      service.scoreIfNeeded(userId, scope, analytics::AnonymousMetricKind::allTimeMessages, capped(*count),
                            std::nullopt, runtime::Clock::system()->date(), runtime::this_task::stopToken());
    } catch (...) {
      PandrelLog::logger(PandrelLogCategory::syncSession)
          .error("onboarding_metric_score_failed error=%{private}s",
                 core::bridgeError(std::current_exception()).description);
    }
  });
}

}  // namespace pandrel::syncrun
