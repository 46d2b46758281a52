// Turns a sync run's progress reports (the engine's build progress, parts done, bytes sent per part,
// stage changes) into UploadProgressPublications for the sync progress store.
//
// Frequent reports are coalesced: chunk counts, byte reports and `uploading` stages wait, the latest
// of each replacing the one before (byte sizes are summed), and one delayed flush publishes them at
// most once per `publishIntervalSeconds`. What the user must see without delay goes out at once: a
// complete chunk count, the last part's stage, every `presigning` and `committing` stage, the start of
// the upload and the completion steps. Along the way the publisher keeps the upload's byte counters
// and the timing of the part being sent, from which it builds the SyncUploadTelemetrySnapshot.
//
// Threads. Every operation must run on `queue` (the sync run controller's serial queue), where the
// delayed flush runs too: that confinement is what keeps the unlocked state safe. Publications reach
// `publish` through main-queue work (runtime/main_queue.h), in the order they were delivered; that
// work keeps the publisher alive until it has run, while the delayed flush holds it only weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/records.h"
#include "runtime/cancel_handle.h"
#include "runtime/clock.h"
#include "runtime/queue.h"
#include "sync/sync_run_records.h"

namespace pandrel::syncrun {

class UploadProgressPublisher : public std::enable_shared_from_this<UploadProgressPublisher> {
 public:
  using PublishAction = std::function<void(const UploadProgressPublication&)>;

  // A publisher whose delayed flushes run on `queue` (kept alive by the publisher) and whose
  // publications go to `publish` on the main queue. Nothing is pending and the first report publishes
  // at once.
  static std::shared_ptr<UploadProgressPublisher> create(std::shared_ptr<runtime::Queue> queue,
                                                         double publishIntervalSeconds, PublishAction publish);

  UploadProgressPublisher(const UploadProgressPublisher&) = delete;
  UploadProgressPublisher& operator=(const UploadProgressPublisher&) = delete;

  // Keeps the count; publishes at once when complete (total at least 1 and uploaded at least total),
  // else throttled.
  void recordChunkProgress(std::int64_t uploaded, std::int64_t total);
  // Keeps the report and adds `totalBytes` to the pending sum; throttled. `bytesSent` enters no figure.
  void recordByteProgress(std::int64_t sequence, std::int64_t bytesSent, std::int64_t totalBytes);
  // `uploading` stages are throttled, but the last part's goes out at once; other kinds go out at once
  // (after anything pending, in a publication of its own) and end the timing of a part.
  void publishStage(const SyncUploadStage& stage);
  // The engine's build progress: its count (unless the total is 0) and a `presigning` stage labelled
  // after the phase, both at once.
  void publishBuildProgress(const engine::SyncBootstrapBuildProgress& progress);
  // Starts the upload's counters and publishes the count and figures at once (anything pending is
  // discarded first).
  void beginUpload(std::int64_t uploadedChunks, std::int64_t totalChunks, std::int64_t totalBytes,
                   std::int64_t uploadedBytes);
  // Ends part timing; publishes a clear of the stage with the current figures.
  void clearStage();
  // Zeroes the counters; publishes a clear of the figures.
  void resetTelemetry();
  // Discards everything pending (never published) and lets the next report publish at once.
  void cancelPendingPublication();
  // Posts `publication` to the main queue for `publish`, unless it is empty.
  void deliverPublication(const UploadProgressPublication& publication);

  // The label shown for a build phase ("bundle_ready" -> "Preparing upload"; an unknown phase ->
  // "Building full sync bundle").
  static std::string stageLabel(std::string_view buildPhase);

  // State, for tests (read on `queue`).
  std::int64_t uploadTotalBytes() const { return uploadTotalBytes_; }
  std::int64_t uploadUploadedBytes() const { return uploadUploadedBytes_; }
  bool hasScheduledFlush() const { return flushWorkItem_.valid(); }

 private:
  UploadProgressPublisher(std::shared_ptr<runtime::Queue> queue, double publishIntervalSeconds, PublishAction publish);

  runtime::Instant now() const { return queue_->clock().now(); }
  void throttleDecision();
  void scheduleFlush(runtime::Duration delay);
  void flushPendingProgress(runtime::Instant now);
  UploadProgressValue<SyncUploadTelemetrySnapshot> currentTelemetryValue() const;
  void applyByteProgress(const SyncUploadByteProgress& report, std::int64_t accumulatedBytes);
  void trackChunkTiming(const SyncUploadStage& stage);
  void cancelFlush();

  // Configuration.
  std::shared_ptr<runtime::Queue> queue_;
  runtime::Duration publishInterval_;
  PublishAction publish_;

  // Upload counters.
  std::int64_t uploadTotalBytes_ = 0;
  std::int64_t uploadUploadedBytes_ = 0;
  std::optional<runtime::Date> uploadStartedAt_;
  std::optional<std::int64_t> uploadCurrentChunkSequence_;
  std::optional<runtime::Instant> uploadCurrentChunkStartedAt_;
  std::optional<double> uploadLastChunkDuration_;
  std::int64_t uploadLastChunkBytes_ = 0;

  // Pending, not yet published.
  std::optional<ChunkProgress> pendingChunkProgress_;
  std::optional<SyncUploadByteProgress> pendingChunkByteProgress_;
  std::int64_t pendingChunkByteProgressTotalBytes_ = 0;
  std::optional<SyncUploadStage> pendingUploadStage_;
  runtime::CancelHandle flushWorkItem_;  // at most one delayed flush
  std::optional<runtime::Instant> lastUploadProgressPublishAt_;  // none: the distant past
};

}  // namespace pandrel::syncrun
