// The export of one sync run: from the user's local history to an uploaded snapshot.
//
// exportBundle() reads the device id and the sync key from the keychain, clears the user's earlier
// upload sessions, makes a fresh engine staging folder, has the engine build the sealed bundle on
// the pool (with progress, and a cancellation signal the run's stop token sets), checks the
// result, stages its part files as an upload session and hands the session to the session upload
// service. It moves the run's performance transaction through its stages and returns the run's
// SyncUploadExecutionResult. Every exit removes the run's staging folder; exits after staging also
// remove the upload session, so a finished export leaves nothing behind.
//
// The same type carries two steps the run body takes before the export: adopting a sync key left
// pending by pairing, and turning a failed fetch of the server's sync baseline into the run's error.
//
// Log lines go to the "sync-session" category.
//
// Threads: exportBundle() runs on the run's task (any thread but the engine's pool worker) and
// blocks until the upload ends; `onBuildProgress` is called on the pool thread that builds.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/operations.h"
#include "runtime/clock.h"
#include "sync/session_upload_service.h"
#include "sync/sync_bootstrap_session_store.h"
#include "sync/sync_performance_transaction.h"
#include "sync/sync_upload_callbacks.h"

namespace pandrel::syncrun {

inline constexpr std::string_view kBootstrapBatchIdPrefix = "v1-bootstrap-";
inline constexpr std::string_view kBuildingBundleStageLabel = "Building full sync bundle";
inline constexpr std::int64_t kBootstrapPreferredPartSizeBytes = 5242880;
inline constexpr std::string_view kExportDefaultFailureMessage = "Failed to prepare sync bootstrap bundle";
inline constexpr std::string_view kRecordCountFailureMessage = "Bootstrap record count exceeds platform limits";
inline constexpr std::string_view kKeychainLockedSyncMessage = "Keychain locked; unlock to continue syncing.";
inline constexpr std::string_view kBaselineFailurePrefix =
    "Could not fetch the server sync baseline before a full export: ";

// Set once, never cleared; read by the engine's cancellation query. Any thread.
class SyncBootstrapBuildCancellationSignal {
 public:
  void cancel();
  bool cancelled() const;

 private:
  mutable std::mutex lock_;
  bool cancelled_ = false;
};

class SyncExportCoordinator {
 public:
  // The input of one export.
  struct Context {
    std::string userId;
    std::string chatDbPath;
    std::string addressBookPath;
    // Throws when the run is no longer the controller's current run.
    std::function<void()> validateCurrentRun;
  };

  // An error whose what() is its message.
  class ExportError : public std::runtime_error {
   public:
    enum class Kind { exportFailed, invalidPayload };
    ExportError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    static ExportError exportFailed(const std::string& message) { return {Kind::exportFailed, message}; }
    static ExportError invalidPayload(const std::string& message) { return {Kind::invalidPayload, message}; }
    Kind kind() const { return kind_; }
    std::string message() const { return what(); }

   private:
    Kind kind_;
  };

  using BuildBundle = std::function<engine::PreparedSyncBootstrapBundle(
      const engine::BundleArguments&, std::shared_ptr<engine::SyncBootstrapBuildProgressReporter>)>;
  // The session upload service: bundle, staged session, base sequence, covered-through sequence.
  using UploadSession = std::function<SessionUploadResult(const engine::PreparedSyncBootstrapBundle&,
                                                          const SyncBootstrapSession&, std::int64_t, std::int64_t,
                                                          const SyncUploadCallbacks&)>;

  // What the export calls. standard(): the engine through ProtectedDataAccessService::shared(), the
  // process's session store, the session upload service and the system clock.
  struct Services {
    BuildBundle buildBundle;
    std::shared_ptr<SyncBootstrapSessionStore> sessionStore;
    UploadSession uploadSession;
    std::shared_ptr<runtime::Clock> clock;
    static Services standard();
  };

  explicit SyncExportCoordinator(Services services = Services::standard()) : services_(std::move(services)) {}

  // The export (see the top of this file). `sequenceBaseline` is the server's latest sequence
  // number (below the largest Int64); it seeds the build and is the snapshot's base sequence, with
  // `sequenceBaseline` + 1 as the sequence it covers through. `transaction` is in its prepare stage.
  // `callbacks` go to the upload; its onStage also gets the export's own stages.
  SyncUploadExecutionResult exportBundle(
      const Context& context, std::int64_t sequenceBaseline, SyncPerformanceTransaction& transaction,
      const SyncUploadCallbacks& callbacks = {},
      const std::function<void(const engine::SyncBootstrapBuildProgress&)>& onBuildProgress = {}) const;

  // Moves the user's pending sync key (left by pairing) to the sync key. Never throws: no pending key
  // does nothing; any other failure is logged and the pending key left for the next run.
  static void adoptPendingSyncKey(const std::string& userId);

  // The error the run throws for a failed fetch of the server's sync baseline.
  static std::exception_ptr mapBaselineFetchError(const std::exception_ptr& error);

 private:
  Services services_;
};

}  // namespace pandrel::syncrun
