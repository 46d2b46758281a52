/*
 * Drives one full export in a fixed order: read the secrets, clear old sessions, build into a
 * private folder, check the result, stage it as a session, upload it. A folder guard and two catch
 * blocks undo what earlier steps created when a later one throws. Cancellation crosses threads
 * through a small shared flag that the run's stop token sets and the build's reporter reads. The
 * engine, session store, upload and clock come from a replaceable set of services, while the
 * keychain is reached directly. Low-level failures are translated into the error types that a run
 * reports.
 */
#include "sync/sync_export_coordinator.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <stop_token>
#include <system_error>

#include "core/connect/http_client.h"
#include "core/error_bridge.h"
#include "core/keychain_error.h"
#include "core/keychain_helper.h"
#include "core/log.h"
#include "runtime/task.h"
#include "sync/protected_data_access.h"
#include "sync/upload_error.h"
#include "sync/sync_state_client.h"
#include "sync/sync_v5_snapshot_upload_executor.h"
#include "sync/uuid_text.h"

namespace pandrel::syncrun {

namespace {

namespace fs = std::filesystem;
using UploadError = SyncRecordUploadService::UploadError;

// The logger is built on the first call and then kept. Initialization of a function-local static
// is thread-safe, so first calls from several threads may race here.
Logger& sessionLog() {
  static Logger logger = PandrelLog::logger(PandrelLogCategory::syncSession);
  return logger;
}

// The engine's callback object: progress to the handler, cancellation from the signal.
class ProgressClosureReporter final : public engine::SyncBootstrapBuildProgressReporter {
 public:
  ProgressClosureReporter(std::function<void(const engine::SyncBootstrapBuildProgress&)> onProgress,
                          std::shared_ptr<SyncBootstrapBuildCancellationSignal> signal)
      : onProgressHandler_(std::move(onProgress)), cancellationSignal_(std::move(signal)) {}
  void on_progress(const engine::SyncBootstrapBuildProgress& progress) override {
    // exportBundle's handler defaults to an empty std::function, and calling one would throw
    // std::bad_function_call.
    if (onProgressHandler_) onProgressHandler_(progress);
  }
  // Asked by the build on its own thread. The signal is used without a null check, so the
  // constructor must be given one.
  bool should_cancel() override { return cancellationSignal_->cancelled(); }

 private:
  std::function<void(const engine::SyncBootstrapBuildProgress&)> onProgressHandler_;
  std::shared_ptr<SyncBootstrapBuildCancellationSignal> cancellationSignal_;
};

// A keychain read failure as the export throws it.
[[noreturn]] void throwKeychainFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const KeychainError& keychain) {
    // Throws inside this handler leave the function: the catch (...) beside it belongs to the same
    // try and does not see them. That block swallows other error types so that they reach the
    // general case at the end, where keychain errors of the remaining kinds also arrive.
    if (keychain.kind() == KeychainError::Kind::interactionNotAllowed) {
      throw UploadError::keychainLocked(std::string(kKeychainLockedSyncMessage));
    }
    // A missing device id and a missing sync key both arrive as noData, and both ask the user to
    // pair again.
    if (keychain.kind() == KeychainError::Kind::noData) throw UploadError::authenticationRequired();
  } catch (...) {
  }
  // Status -1 marks a failure with no HTTP response behind it; the text is taken from the original
  // error.
  throw UploadError::httpError(-1, core::bridgeError(error).description);
}

// Called from a destructor, possibly while an exception unwinds, so filesystem errors go into the
// ignored code instead of being thrown. A folder that is already gone is not an error.
void removeFolder(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace

// Runs on whichever thread requests the stop, while the build may be reading the flag on another,
// hence the lock. A second call changes nothing.
void SyncBootstrapBuildCancellationSignal::cancel() {
  std::lock_guard guard(lock_);
  cancelled_ = true;
}

bool SyncBootstrapBuildCancellationSignal::cancelled() const {
  std::lock_guard guard(lock_);
  return cancelled_;
}

// The engine service and the upload executor are looked up when their lambda runs; the session
// store and the clock are taken here, once.
SyncExportCoordinator::Services SyncExportCoordinator::Services::standard() {
  Services services;
  services.buildBundle = [](const engine::BundleArguments& arguments,
                            std::shared_ptr<engine::SyncBootstrapBuildProgressReporter> reporter) {
    return ProtectedDataAccessService::shared().prepareSyncBootstrapBundle(arguments, std::move(reporter));
  };
  services.sessionStore = SyncBootstrapSessionStore::shared();
  services.uploadSession = [](const engine::PreparedSyncBootstrapBundle& bundle, const SyncBootstrapSession& session,
                              std::int64_t baseSeq, std::int64_t coversThroughSeq,
                              const SyncUploadCallbacks& callbacks) {
    return uploadBootstrapSession(SyncV5SnapshotUploadExecutor::shared(), bundle, session, baseSeq, coversThroughSeq,
                                  callbacks);
  };
  services.clock = runtime::Clock::system();
  return services;
}

SyncUploadExecutionResult SyncExportCoordinator::exportBundle(
    const Context& context, std::int64_t sequenceBaseline, SyncPerformanceTransaction& transaction,
    const SyncUploadCallbacks& callbacks,
    const std::function<void(const engine::SyncBootstrapBuildProgress&)>& onBuildProgress) const {
  // Taken before any data is read, because it becomes the result's syncedAt: the result is dated
  // by the start of the export, not by the end of the upload.
  const runtime::Date exportStart = services_.clock->date();

  std::string deviceId;
  crypto::SecretBytes syncKey;
  // Both secrets are read before anything is created or cleared, so a locked keychain ends the
  // export with earlier sessions and folders untouched.
  try {
    deviceId = KeychainHelper::loadDeviceId();
    syncKey = crypto::SecretBytes(KeychainHelper::loadSyncKey(context.userId).bytes());
  } catch (...) {
    throwKeychainFailure(std::current_exception());
  }

  SyncBootstrapSessionStore& store = *services_.sessionStore;
  store.queue().sync([&] { store.removeSessions(context.userId); });
  const fs::path staging = makeBootstrapStagingDirectory(context.userId);
  // Declared right after the folder is made, so its destructor covers a normal return and every
  // throw from here on. The folder therefore outlives the staging of the session, which needs the
  // part files in it.
  struct StagingRemoval {
    fs::path folder;
    ~StagingRemoval() { removeFolder(folder); }
  } stagingRemoval{staging};

  // The fresh id names this build to the engine and is also the key by which this run's session is
  // removed later.
  const std::string batchId = std::string(kBootstrapBatchIdPrefix) + newUUIDText();
  if (callbacks.onStage) {
    callbacks.onStage(SyncUploadStage{SyncUploadStageKind::presigning, 0, 1, std::string(kBuildingBundleStageLabel)});
  }

  // The engine builds on the pool; the run's stop token reaches it through the signal.
  auto signal = std::make_shared<SyncBootstrapBuildCancellationSignal>();
  engine::PreparedSyncBootstrapBundle bundle;
  {
    // The token is fetched on the run's own task, since the build runs in a separate one. If the
    // stop was already requested, the stop_callback constructor invokes the lambda at once, so an
    // early cancel is not lost.
    const std::stop_token runToken = runtime::this_task::stopToken();
    std::stop_callback onRunCancelled(runToken, [signal] { signal->cancel(); });
    engine::BundleArguments arguments{context.chatDbPath, context.addressBookPath, context.userId, deviceId,
                                      std::move(syncKey), batchId, sequenceBaseline, staging.string()};
    auto reporter = std::make_shared<ProgressClosureReporter>(onBuildProgress, signal);
    // arguments is captured by reference, so get() must not return before the build has ended; the
    // block destroys arguments, and the key in it, right afterwards.
    bundle = runtime::spawn([&arguments, reporter, build = services_.buildBundle] {
               return build(arguments, reporter);
             }).get();
  }
  // Comes before the success check: a cancelled build returns an unsuccessful bundle, which would
  // otherwise surface as an export failure. The second check catches a stop that arrived after the
  // callback was unregistered at the end of the block.
  if (signal->cancelled()) throw runtime::CancellationError();
  runtime::this_task::checkCancellation();

  // Recorded before the success check so that a failed build still leaves its counts on the
  // current stage.
  transaction.setData({{"message_count", bundle.uploadSummary.messagesSent},
                       {"payload_bytes", bundle.uploadPayloadBytes}});
  if (!bundle.uploadSummary.success) {
    throw ExportError::exportFailed(bundle.uploadSummary.errorMessage.value_or(std::string(kExportDefaultFailureMessage)));
  }
  sessionLog().notice(
      "sync_bootstrap_bundle_prepared records=%{public}llu raw_bytes=%{public}llu upload_bytes=%{public}llu "
      "elapsed_ms=%{public}llu",
      static_cast<unsigned long long>(bundle.recordCount), static_cast<unsigned long long>(bundle.rawPayloadBytes),
      static_cast<unsigned long long>(bundle.uploadPayloadBytes), static_cast<unsigned long long>(bundle.bundleBuildMs));
  // Keeps the count within a signed 64-bit integer: 2^63 - 1 passes, 2^63 is refused.
  if (bundle.recordCount > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw ExportError::invalidPayload(std::string(kRecordCountFailureMessage));
  }

  // Last chance to give up before a session exists; a throw here leaves just the staging folder to
  // clean up.
  runtime::this_task::checkCancellation();
  if (context.validateCurrentRun) context.validateCurrentRun();

  const auto removeSession = [&] { store.removeSession(context.userId, batchId); };
  SyncBootstrapSession session;
  try {
    // Staging can fail halfway, so the handler removes whatever was stored under this batch id and
    // rethrows the original error.
    session = store.queue().sync([&] { return store.stageSession(bundle, context.userId, kBootstrapPreferredPartSizeBytes); });
  } catch (...) {
    removeSession();
    throw;
  }

  transaction.beginStage(SyncPerformanceTransaction::Stage::uploadParts, {{"payload_bytes", bundle.uploadPayloadBytes}});
  const runtime::Instant uploadStart = services_.clock->now();
  SyncUploadCallbacks upload = callbacks;
  // Wraps the caller's handler to keep the transaction in step. The first committing report begins
  // finalize; a repeated one finds it active and must not begin it again. Each report is still
  // passed on. The transaction is captured by reference, so the callback must not be kept beyond
  // this call.
  upload.onStage = [&transaction, onStage = callbacks.onStage](const SyncUploadStage& stage) {
    if (stage.kind == SyncUploadStageKind::committing) {
      if (transaction.activeStage() == SyncPerformanceTransaction::Stage::finalize) {
        transaction.setData({});
      } else {
        transaction.beginStage(SyncPerformanceTransaction::Stage::finalize);
      }
    }
    if (onStage) onStage(stage);
  };
  SessionUploadResult uploaded;
  try {
    uploaded = services_.uploadSession(bundle, session, sequenceBaseline, sequenceBaseline + 1, upload);
  } catch (...) {
    removeSession();
    throw;
  }

  const double seconds = std::chrono::duration<double>(services_.clock->now() - uploadStart).count();
  // A negative duration is raised to zero first, since casting it to an unsigned type would give a
  // huge number. 1.2346 s becomes 1235 ms.
  const auto uploadMs = static_cast<std::uint64_t>(std::llround(std::max(seconds, 0.0) * 1000));

  const SyncPerformanceData partCount{{"part_count", static_cast<std::uint64_t>(uploaded.uploadedPartCount)}};
  // An upload that reported committing has already begun finalize, so the part count is added to
  // it; otherwise the stage begins here, and finalize exists either way.
  if (transaction.activeStage() == SyncPerformanceTransaction::Stage::finalize) {
    transaction.setData(partCount);
  } else {
    transaction.beginStage(SyncPerformanceTransaction::Stage::finalize, partCount);
  }

  SyncUploadExecutionResult result;
  result.summary = bundle.uploadSummary;
  result.syncedAt = exportStart;
  result.totalRecordCount = uploaded.totalRecordCount;
  result.uploadedPageCount = uploaded.uploadedPartCount;
  result.bootstrapDiagnostics =
      SyncHistoryBootstrapDiagnostics{uploaded.totalRecordCount, uploaded.uploadedPartCount, bundle.snapshotRecordCount,
                                      bundle.rawPayloadBytes,    bundle.uploadPayloadBytes,  bundle.bundleBuildMs,
                                      uploadMs};
  result.bootstrapSnapshotId = uploaded.snapshotId;
  result.uploadMs = uploadMs;
  // This field carries the raw size; the size of the prepared upload is in the diagnostics beside
  // it.
  result.uploadedPayloadBytes = bundle.rawPayloadBytes;
  removeSession();
  return result;
}

// Saves the key before deleting the pending copy, so an interruption between the two leaves a key
// that can be adopted again instead of none.
void SyncExportCoordinator::adoptPendingSyncKey(const std::string& userId) {
  try {
    const crypto::SymmetricKey pending = KeychainHelper::loadPendingSyncKey(userId);
    KeychainHelper::saveSyncKey(pending, userId);
  } catch (const KeychainError& error) {
    if (error.kind() == KeychainError::Kind::noData) return;
    sessionLog().error("sync_key_adoption_deferred action=retry_next_run error=%{private}s",
                       error.errorDescription());
    return;
  } catch (...) {
    sessionLog().error("sync_key_adoption_deferred action=retry_next_run error=%{private}s",
                       core::bridgeError(std::current_exception()).description);
    return;
  }
  try {
    KeychainHelper::deletePendingSyncKey(userId);
  } catch (...) {
    // The adopted key is in place; a pending copy left behind is adopted again next time.
  }
  sessionLog().notice("sync_key_adopted source=pending_exchange");
}

// Returns the mapped error instead of throwing it. Whatever has no specific mapping ends as
// exportFailed, with the original description appended to the baseline prefix.
std::exception_ptr SyncExportCoordinator::mapBaselineFetchError(const std::exception_ptr& error) {
  const std::string message = std::string(kBaselineFailurePrefix) + core::bridgeError(error).description;
  const auto failed = [&] { return std::make_exception_ptr(ExportError::exportFailed(message)); };
  try {
    std::rethrow_exception(error);
  } catch (const sync::SyncStateClientError& e) {
    using Kind = sync::SyncStateClientError::Kind;
    switch (e.kind()) {
      case Kind::httpStatus:
        return e.status() == 401 ? std::make_exception_ptr(UploadError::authenticationRequired()) : failed();
      case Kind::network: {
        const std::exception_ptr underlying = e.underlying() ? *e.underlying() : nullptr;
        const core::BridgedError form = core::bridgeError(underlying);
        // The token provider's failure comes wrapped as a network error, so it has to be
        // recognized by domain before the URL case below.
        if (form.domain == "AccessTokenProvider") {
          return std::make_exception_ptr(UploadError::keychainLocked(std::string(kKeychainLockedSyncMessage)));
        }
        // A real connection error is handed back as the same exception object, without the prefix,
        // so its type and code survive.
        if (form.domain == core::kURLErrorDomain) return underlying;
        return failed();
      }
      case Kind::api: {
        const core::SharedErrorPayload& payload = *e.apiPayload();
        using Code = core::AppErrorCode;
        // These four codes mean that the sign-in is no longer accepted, whatever the HTTP status:
        // a revoked device sent with 403 maps the same way as a plain 401.
        if (payload.code == Code::authUnauthorized || payload.code == Code::authInvalidToken ||
            payload.code == Code::authDeviceNotFound || payload.code == Code::authDeviceRevoked) {
          return std::make_exception_ptr(UploadError::authenticationRequired());
        }
        return std::make_exception_ptr(UploadError::httpError(payload.status, payload.detail.value_or(payload.message)));
      }
      case Kind::notAuthenticated:
        return std::make_exception_ptr(UploadError::authenticationRequired());
      case Kind::refreshFailed:
        return std::make_exception_ptr(UploadError::accessTokenRefreshFailed());
      case Kind::invalidResponse:
        return failed();
    }
  } catch (...) {
  }
  return failed();
}

}  // namespace pandrel::syncrun
