/*
 * Gathers upload progress and decides when it is shown. Reports are first stored in the pending
 * fields; throttleDecision() then either flushes them or leaves them to one delayed flush, and
 * flushPendingProgress() empties the fields, updates the counters and posts a single publication
 * to the main queue. Stage changes outside uploading, the start of an upload and the clearing
 * steps build their own publications, after first flushing or discarding what is pending so that
 * older values cannot arrive later.
 */
#include "sync/upload_progress_publisher.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "runtime/main_queue.h"

namespace pandrel::syncrun {

namespace {

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();

// Sums that stop at the ends of the 64-bit range instead of wrapping.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // Two 64-bit values can overflow only when they have the same sign, so the sign of b alone tells
  // which end was passed.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMaxInt64 : kMinInt64;
  return sum;
}

std::int64_t clampToInt64(std::uint64_t value) {
  // The comparison is made unsigned, before the cast, because a value above the signed maximum
  // would not survive the conversion.
  return value > static_cast<std::uint64_t>(kMaxInt64) ? kMaxInt64 : static_cast<std::int64_t>(value);
}

ChunkProgress chunkCount(std::int64_t uploaded, std::int64_t total) {
  return ChunkProgress{uploaded, total, ChunkProgress::Phase::downloading, std::nullopt, std::nullopt};
}

}  // namespace

std::shared_ptr<UploadProgressPublisher> UploadProgressPublisher::create(std::shared_ptr<runtime::Queue> queue,
                                                                         double publishIntervalSeconds,
                                                                         PublishAction publish) {
  // The constructor is private, out of reach of std::make_shared, hence the plain new. The object
  // must be owned by a shared_ptr, since the flush and the delivery rely on weak_from_this() and
  // shared_from_this().
  return std::shared_ptr<UploadProgressPublisher>(
      new UploadProgressPublisher(std::move(queue), publishIntervalSeconds, std::move(publish)));
}

UploadProgressPublisher::UploadProgressPublisher(std::shared_ptr<runtime::Queue> queue, double publishIntervalSeconds,
                                                 PublishAction publish)
    : queue_(std::move(queue)),
      publishInterval_(runtime::durationFromSeconds(publishIntervalSeconds)),
      publish_(std::move(publish)) {}

std::string UploadProgressPublisher::stageLabel(std::string_view buildPhase) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kLabels = {{
      {"collecting", "Reading your messages"},
      {"collected", "Preparing encrypted sync"},
      {"sanitizing", "Preparing encrypted sync"},
      {"planning_pages", "Planning sync pages"},
      {"serializing_pages", "Building sync pages"},
      {"encrypting_pages", "Encrypting sync pages"},
      {"building_parts", "Building encrypted sync"},
      {"bundle_ready", "Preparing upload"},
  }};
  for (const auto& [phase, label] : kLabels) {
    if (phase == buildPhase) return std::string(label);
  }
  return "Building full sync bundle";
}

// Callers store their report before calling this, because the flush may happen right here. With an
// interval of 1 s and a last publication 0.3 s ago, a flush is scheduled 0.7 s ahead; with no last
// publication, or one at least 1 s old, it runs at once.
void UploadProgressPublisher::throttleDecision() {
  const runtime::Instant at = now();
  if (lastUploadProgressPublishAt_) {
    const runtime::Duration elapsed = at - *lastUploadProgressPublishAt_;
    if (elapsed < publishInterval_) {
      scheduleFlush(publishInterval_ - elapsed);
      return;
    }
  }
  flushPendingProgress(at);
}

void UploadProgressPublisher::scheduleFlush(runtime::Duration delay) {
  if (flushWorkItem_.valid()) return;  // the waiting flush takes whatever is pending when it runs
  const std::weak_ptr<UploadProgressPublisher> weak = weak_from_this();
  flushWorkItem_ = queue_->after(std::max(delay, runtime::Duration::zero()), [weak] {
    const auto self = weak.lock();
    if (!self) return;
    // The handle is emptied first, so that the cancelFlush() inside flushPendingProgress() does
    // not act on the work item now running.
    self->flushWorkItem_ = runtime::CancelHandle();
    self->flushPendingProgress(self->now());
  });
}

void UploadProgressPublisher::cancelFlush() {
  flushWorkItem_.cancel();
  flushWorkItem_ = runtime::CancelHandle();
}

void UploadProgressPublisher::flushPendingProgress(runtime::Instant at) {
  cancelFlush();
  // Returning before the time is recorded keeps an empty flush from starting a new throttle
  // interval.
  if (!pendingChunkProgress_ && !pendingUploadStage_ && !pendingChunkByteProgress_) return;
  const std::optional<ChunkProgress> chunk = std::exchange(pendingChunkProgress_, std::nullopt);
  const std::optional<SyncUploadStage> stage = std::exchange(pendingUploadStage_, std::nullopt);
  const std::optional<SyncUploadByteProgress> bytes = std::exchange(pendingChunkByteProgress_, std::nullopt);
  const std::int64_t accumulated = std::exchange(pendingChunkByteProgressTotalBytes_, 0);
  lastUploadProgressPublishAt_ = at;

  UploadProgressPublication publication;
  if (chunk) publication.chunkProgress = UploadProgressValue<ChunkProgress>::set(*chunk);
  if (stage) {
    // Tracked before the byte report is applied, because applyByteProgress() matches the report
    // against the current part and then clears it.
    trackChunkTiming(*stage);
    publication.uploadStage = UploadProgressValue<SyncUploadStage>::set(*stage);
    if (bytes) applyByteProgress(*bytes, accumulated);
    publication.uploadTelemetry = currentTelemetryValue();
  } else if (bytes) {
    applyByteProgress(*bytes, accumulated);
    publication.uploadTelemetry = currentTelemetryValue();
  }
  deliverPublication(publication);
}

void UploadProgressPublisher::recordChunkProgress(std::int64_t uploaded, std::int64_t total) {
  pendingChunkProgress_ = chunkCount(uploaded, total);
  // The test for a total of at least 1 keeps 0 of 0 from counting as complete; it takes the
  // throttled path instead.
  if (total >= 1 && uploaded >= total) {
    flushPendingProgress(now());
  } else {
    throttleDecision();
  }
}

void UploadProgressPublisher::recordByteProgress(std::int64_t sequence, std::int64_t bytesSent,
                                                 std::int64_t totalBytes) {
  pendingChunkByteProgress_ = SyncUploadByteProgress{sequence, bytesSent, totalBytes};
  // Only the latest report is kept, so sizes are summed apart from it: parts of 4 and 6 bytes
  // waiting together leave the report of 6 and a sum of 10.
  pendingChunkByteProgressTotalBytes_ = saturatingAdd(pendingChunkByteProgressTotalBytes_, totalBytes);
  throttleDecision();
}

void UploadProgressPublisher::publishStage(const SyncUploadStage& stage) {
  if (stage.kind == SyncUploadStageKind::uploading) {
    pendingUploadStage_ = stage;
    // sequence + 1 >= totalChunks, written so that it cannot overflow.
    if (stage.totalChunks > 0 && stage.sequence >= stage.totalChunks - 1) {
      flushPendingProgress(now());
    } else {
      throttleDecision();
    }
    return;
  }
  // Sends waiting reports ahead of this stage; left pending, an older uploading stage would be
  // published after it and replace it.
  flushPendingProgress(now());
  trackChunkTiming(stage);
  // Published at once, outside the throttle: the time of the last throttled publication stays.
  deliverPublication({UploadProgressValue<ChunkProgress>::unchanged(), UploadProgressValue<SyncUploadStage>::set(stage),
                      currentTelemetryValue()});
}

void UploadProgressPublisher::publishBuildProgress(const engine::SyncBootstrapBuildProgress& progress) {
  const std::int64_t completed = clampToInt64(progress.completed);
  const std::int64_t total = clampToInt64(progress.total);
  // This count may be throttled, but publishStage() below flushes it straight away, because a
  // presigning stage does not wait.
  if (progress.total != 0) recordChunkProgress(completed, total);
  // The completed count becomes a sequence from 0: 3 of 8 gives sequence 2 of 8, and 0 of 0 gives
  // sequence 0 of 1.
  publishStage(SyncUploadStage{SyncUploadStageKind::presigning, completed == 0 ? 0 : completed - 1,
                               total == 0 ? 1 : total, stageLabel(progress.phase)});
}

void UploadProgressPublisher::beginUpload(std::int64_t uploadedChunks, std::int64_t totalChunks,
                                          std::int64_t totalBytes, std::int64_t uploadedBytes) {
  // Must come before the counters are set: bytes still pending from earlier reports would
  // otherwise be added to the new upload's figures by a later flush.
  cancelPendingPublication();
  uploadTotalBytes_ = totalBytes;
  uploadUploadedBytes_ = uploadedBytes;
  uploadStartedAt_ = queue_->clock().date();
  uploadCurrentChunkSequence_.reset();
  uploadCurrentChunkStartedAt_.reset();
  uploadLastChunkDuration_.reset();
  uploadLastChunkBytes_ = 0;
  deliverPublication({UploadProgressValue<ChunkProgress>::set(chunkCount(uploadedChunks, totalChunks)),
                      UploadProgressValue<SyncUploadStage>::unchanged(), currentTelemetryValue()});
}

void UploadProgressPublisher::clearStage() {
  // Drops a waiting uploading stage that would otherwise bring the stage back after the clear. The
  // byte totals and the last part's timing are kept.
  cancelPendingPublication();
  uploadCurrentChunkSequence_.reset();
  uploadCurrentChunkStartedAt_.reset();
  deliverPublication({UploadProgressValue<ChunkProgress>::unchanged(), UploadProgressValue<SyncUploadStage>::clear(),
                      currentTelemetryValue()});
}

// Clears the figures explicitly; with the total at 0, currentTelemetryValue() also yields a clear
// until beginUpload() sets a new total.
void UploadProgressPublisher::resetTelemetry() {
  cancelPendingPublication();
  uploadTotalBytes_ = 0;
  uploadUploadedBytes_ = 0;
  uploadStartedAt_.reset();
  uploadCurrentChunkSequence_.reset();
  uploadCurrentChunkStartedAt_.reset();
  uploadLastChunkDuration_.reset();
  uploadLastChunkBytes_ = 0;
  deliverPublication({UploadProgressValue<ChunkProgress>::unchanged(), UploadProgressValue<SyncUploadStage>::unchanged(),
                      UploadProgressValue<SyncUploadTelemetrySnapshot>::clear()});
}

void UploadProgressPublisher::cancelPendingPublication() {
  cancelFlush();
  pendingChunkProgress_.reset();
  pendingUploadStage_.reset();
  pendingChunkByteProgress_.reset();
  pendingChunkByteProgressTotalBytes_ = 0;
  // Without a last time, throttleDecision() has no interval to wait out.
  lastUploadProgressPublishAt_.reset();
}

UploadProgressValue<SyncUploadTelemetrySnapshot> UploadProgressPublisher::currentTelemetryValue() const {
  // Besides hiding figures when there is no total, this keeps the upper bound of std::clamp below
  // from falling under its lower bound, which would be undefined behaviour.
  if (uploadTotalBytes_ < 1) return UploadProgressValue<SyncUploadTelemetrySnapshot>::clear();
  return UploadProgressValue<SyncUploadTelemetrySnapshot>::set(SyncUploadTelemetrySnapshot{
      uploadTotalBytes_, std::clamp<std::int64_t>(uploadUploadedBytes_, 0, uploadTotalBytes_), uploadStartedAt_,
      uploadLastChunkDuration_, uploadLastChunkBytes_});
}

void UploadProgressPublisher::trackChunkTiming(const SyncUploadStage& stage) {
  if (stage.kind == SyncUploadStageKind::uploading) {
    // A repeated stage for the same part keeps the original start time, so the measured duration
    // is not cut short. An empty current sequence compares unequal and starts the timing.
    if (uploadCurrentChunkSequence_ == stage.sequence) return;
    uploadCurrentChunkSequence_ = stage.sequence;
    uploadCurrentChunkStartedAt_ = now();
  } else {
    uploadCurrentChunkSequence_.reset();
    uploadCurrentChunkStartedAt_.reset();
  }
}

void UploadProgressPublisher::applyByteProgress(const SyncUploadByteProgress& report, std::int64_t accumulatedBytes) {
  // Capped at the total: 90 of 100 bytes plus 20 more gives 100, not 110.
  uploadUploadedBytes_ = std::min(saturatingAdd(uploadUploadedBytes_, accumulatedBytes), uploadTotalBytes_);
  if (uploadCurrentChunkSequence_ == report.sequence && uploadCurrentChunkStartedAt_) {
    const double duration = runtime::secondsOf(now() - *uploadCurrentChunkStartedAt_);
    // If no time has passed on the clock, the figures of the previously timed part stay.
    if (duration > 0) {
      uploadLastChunkDuration_ = duration;
      uploadLastChunkBytes_ = report.totalBytes;
    }
  }
  // Cleared even when the sequence did not match, so timing resumes only with the next uploading
  // stage that is tracked.
  uploadCurrentChunkSequence_.reset();
  uploadCurrentChunkStartedAt_.reset();
}

void UploadProgressPublisher::deliverPublication(const UploadProgressPublication& publication) {
  if (publication.isEmpty()) return;
  // The publication is copied into the work because the caller's reference may be gone by the time
  // the main queue runs it.
  runtime::mainQueue().async([self = shared_from_this(), publication] { self->publish_(publication); });
}

}  // namespace pandrel::syncrun
