// The observable state of sync runs for the whole application: whether a run is in flight, when the
// last run succeeded, the last error text, the live progress of the current run, the recent history,
// whether the user must sign in again, whether an update relaunch has to wait, and the last finalized
// snapshot. Nothing is persisted: every launch starts empty and the history lives only in memory.
//
// Threads. Every state change happens on the main queue (runtime/main_queue.h). The writers may be
// called from any thread: each queues one main-queue block and returns, and blocks queued from one
// thread apply in the order of the calls. The readers (properties, outcome(), the activity signal)
// are for the main queue. uploadProgressPublisher() is for the sync run controller's queue only,
// which serialises its lazy creation.
//
// Observation. Each property is a runtime::Observable: its stream first gives the current value,
// then every assignment, also one that repeats the value (the store never compares). objectWillChange
// fires just before any property is assigned.
//
// Ownership. The store owns its publisher; the publisher reaches the store only weakly, so a
// publication still in flight when the store is released is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/records.h"
#include "runtime/clock.h"
#include "runtime/observable.h"
#include "runtime/outcome.h"
#include "runtime/queue.h"
#include "sync/sync_run_records.h"
#include "sync/upload_progress_publisher.h"

namespace pandrel::syncrun {

// What outcome(since:) says about the run a screen follows.
struct SyncProgressOutcome {
  enum class Kind { none, running, succeeded, failed };
  Kind kind = Kind::none;
  std::string errorText;  // for `failed`

  static SyncProgressOutcome none() { return {Kind::none, {}}; }
  static SyncProgressOutcome running() { return {Kind::running, {}}; }
  static SyncProgressOutcome succeeded() { return {Kind::succeeded, {}}; }
  static SyncProgressOutcome failed(std::string text) { return {Kind::failed, std::move(text)}; }
  friend bool operator==(const SyncProgressOutcome&, const SyncProgressOutcome&) = default;
};

class SyncProgressStore : public std::enable_shared_from_this<SyncProgressStore> {
 public:
  static constexpr std::size_t kHistoryLimit = 15;
  static constexpr double kPublishIntervalSeconds = 0.25;
  static constexpr runtime::Duration kActivityThrottle = std::chrono::milliseconds(120);

  // The empty state; `queue` is the sync run controller's queue, given to the publisher.
  static std::shared_ptr<SyncProgressStore> create(std::shared_ptr<runtime::Queue> queue);

  SyncProgressStore(const SyncProgressStore&) = delete;
  SyncProgressStore& operator=(const SyncProgressStore&) = delete;

  // ---- Properties (main queue) ----
  const runtime::Observable<std::optional<runtime::Date>>& lastSyncedAt() const { return lastSyncedAt_; }
  const runtime::Observable<bool>& isSyncing() const { return isSyncing_; }
  const runtime::Observable<std::optional<std::string>>& lastError() const { return lastError_; }
  const runtime::Observable<std::optional<ChunkProgress>>& chunkProgress() const { return chunkProgress_; }
  const runtime::Observable<std::optional<SyncUploadStage>>& uploadStage() const { return uploadStage_; }
  const runtime::Observable<std::optional<SyncUploadTelemetrySnapshot>>& uploadTelemetry() const {
    return uploadTelemetry_;
  }
  const runtime::Observable<std::vector<SyncHistoryEntry>>& syncHistory() const { return syncHistory_; }  // newest first
  const runtime::Observable<bool>& requiresReauthentication() const { return requiresReauthentication_; }
  const runtime::Observable<bool>& isBusyForUpdateRestart() const { return isBusyForUpdateRestart_; }
  const runtime::Observable<std::optional<std::string>>& lastBootstrapSnapshotId() const {
    return lastBootstrapSnapshotId_;
  }
  // Fires just before any property is assigned.
  runtime::Publisher<runtime::Unit> objectWillChange() const { return willChange_.publisher(); }

  // ---- Writers (any thread; applied later on the main queue; fields not named stay) ----
  // isSyncing true; lastError, uploadStage and lastBootstrapSnapshotId absent.
  void markSyncStarted();
  // isSyncing false.
  void markSyncFinished();
  void setLastError(std::optional<std::string> text);
  void setLastBootstrapSnapshotId(std::optional<std::string> snapshotId);
  void setBusyForUpdateRestart(bool busy);
  // lastSyncedAt = at; lastError absent.
  void recordSuccess(runtime::Date at);
  // One history row at the front, stamped with the main queue's date when applied; 15 rows at most.
  // The summary's two counts are saturated at 4294967295; its success, status code and calls are not
  // recorded.
  void appendHistoryEntry(SyncHistoryEntry::Status status, SyncRunTrigger trigger, const engine::UploadSummary& summary,
                          std::optional<SyncHistoryBootstrapDiagnostics> bootstrapDiagnostics,
                          std::optional<std::string> traceId);
  // lastError absent; requiresReauthentication false.
  void clearErrorState();
  // isSyncing false; chunkProgress, uploadTelemetry, lastError, lastSyncedAt absent; history empty;
  // requiresReauthentication false.
  void resetForSignOut();
  // isSyncing false; chunkProgress absent; lastError = message; lastSyncedAt absent; history empty;
  // requiresReauthentication true.
  void requireReauthentication(std::string message);

  // ---- Main queue ----
  // Applies chunkProgress, then uploadStage, then uploadTelemetry by their markers; each assignment
  // is a change of its own.
  void applyUploadProgress(const UploadProgressPublication& publication);
  // running while a run is in flight; failed with the last error; succeeded when the last success is
  // at most 2 s before `since` or later; else none (also without `since`).
  SyncProgressOutcome outcome(std::optional<runtime::Date> since) const;
  // A new stream of value-less signals: any change of isSyncing, lastError, lastSyncedAt,
  // chunkProgress, uploadTelemetry or uploadStage, delivered on the main queue at most once per
  // 120 ms (the latest of a burst). A new subscriber gets a first signal soon after subscribing.
  runtime::Publisher<runtime::Unit> uploadActivityPublisher() const;

  // ---- The controller's queue ----
  // The store's publisher (created on first use, 0.25 s interval), delivering into this store.
  UploadProgressPublisher& uploadProgressPublisher();

 private:
  explicit SyncProgressStore(std::shared_ptr<runtime::Queue> queue);

  // Runs `change` on the main queue with the store kept alive until it has run.
  void onMain(std::function<void(SyncProgressStore&)> change);
  template <typename T, typename V>
  void assign(runtime::Observable<T>& property, V&& value) {
    willChange_.send(runtime::Unit{});
    property.set(T(std::forward<V>(value)));
  }

  std::shared_ptr<runtime::Queue> queue_;
  std::shared_ptr<UploadProgressPublisher> publisher_;
  runtime::Subject<runtime::Unit> willChange_;

  runtime::Observable<std::optional<runtime::Date>> lastSyncedAt_{std::nullopt};
  runtime::Observable<bool> isSyncing_{false};
  runtime::Observable<std::optional<std::string>> lastError_{std::nullopt};
  runtime::Observable<std::optional<ChunkProgress>> chunkProgress_{std::nullopt};
  runtime::Observable<std::optional<SyncUploadStage>> uploadStage_{std::nullopt};
  runtime::Observable<std::optional<SyncUploadTelemetrySnapshot>> uploadTelemetry_{std::nullopt};
  runtime::Observable<std::vector<SyncHistoryEntry>> syncHistory_{{}};
  runtime::Observable<bool> requiresReauthentication_{false};
  runtime::Observable<bool> isBusyForUpdateRestart_{false};
  runtime::Observable<std::optional<std::string>> lastBootstrapSnapshotId_{std::nullopt};
};

}  // namespace pandrel::syncrun
