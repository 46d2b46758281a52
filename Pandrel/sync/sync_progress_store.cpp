/*
 * Implements the store whose properties the screens watch. A writer wraps its change in a block
 * and onMain() queues it, so the properties change on the main queue and blocks never interleave
 * there. Inside a block every change goes through assign(), which announces it before setting the
 * property. Upload progress takes another path: the publisher created here calls
 * applyUploadProgress(), which assigns at once and so must already run on the main queue.
 * outcome() and uploadActivityPublisher() derive a verdict and a signal from the same properties.
 */
#include "sync/sync_progress_store.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "runtime/main_queue.h"

namespace pandrel::syncrun {

namespace {

// The comparison is made in 64 bits, before the cast. A plain cast would wrap, turning 5000000000
// into 705032704; here it becomes 4294967295.
std::uint32_t saturatedCount(std::uint64_t value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::min(value, kMax));
}

}  // namespace

// Uses new because the constructor is private and std::make_shared could not reach it. The store
// has to live in a shared_ptr, since onMain() and uploadProgressPublisher() take pointers to it
// from its own control block.
std::shared_ptr<SyncProgressStore> SyncProgressStore::create(std::shared_ptr<runtime::Queue> queue) {
  return std::shared_ptr<SyncProgressStore>(new SyncProgressStore(std::move(queue)));
}

SyncProgressStore::SyncProgressStore(std::shared_ptr<runtime::Queue> queue) : queue_(std::move(queue)) {}

// The block runs after the caller has returned, so a change must capture what it needs by value.
// shared_from_this() throws std::bad_weak_ptr when no shared_ptr owns the store, which rules out
// calls from the constructor.
void SyncProgressStore::onMain(std::function<void(SyncProgressStore&)> change) {
  runtime::mainQueue().async([self = shared_from_this(), change = std::move(change)] { change(*self); });
}

void SyncProgressStore::markSyncStarted() {
  onMain([](SyncProgressStore& s) {
    // isSyncing goes first, so observers told of the three resets already see a run in flight.
    // Chunk progress and telemetry of the previous run stay until something else replaces them.
    s.assign(s.isSyncing_, true);
    s.assign(s.lastError_, std::nullopt);
    s.assign(s.uploadStage_, std::nullopt);
    s.assign(s.lastBootstrapSnapshotId_, std::nullopt);
  });
}

void SyncProgressStore::markSyncFinished() {
  // lastError is left alone: an error set during the run is hidden by `running` in outcome() and
  // shows as `failed` from here on.
  onMain([](SyncProgressStore& s) { s.assign(s.isSyncing_, false); });
}

void SyncProgressStore::setLastError(std::optional<std::string> text) {
  onMain([text = std::move(text)](SyncProgressStore& s) { s.assign(s.lastError_, text); });
}

void SyncProgressStore::setLastBootstrapSnapshotId(std::optional<std::string> snapshotId) {
  onMain([snapshotId = std::move(snapshotId)](SyncProgressStore& s) { s.assign(s.lastBootstrapSnapshotId_, snapshotId); });
}

void SyncProgressStore::setBusyForUpdateRestart(bool busy) {
  onMain([busy](SyncProgressStore& s) { s.assign(s.isBusyForUpdateRestart_, busy); });
}

void SyncProgressStore::recordSuccess(runtime::Date at) {
  // Both assignments share one block because outcome() looks at the error first; an old error left
  // in place would hide the new success.
  onMain([at](SyncProgressStore& s) {
    s.assign(s.lastSyncedAt_, at);
    s.assign(s.lastError_, std::nullopt);
  });
}

void SyncProgressStore::appendHistoryEntry(SyncHistoryEntry::Status status, SyncRunTrigger trigger,
                                           const engine::UploadSummary& summary,
                                           std::optional<SyncHistoryBootstrapDiagnostics> bootstrapDiagnostics,
                                           std::optional<std::string> traceId) {
  // The summary is a reference parameter and may be gone when the block runs, so the capture
  // copies it.
  onMain([status, trigger, summary, bootstrapDiagnostics = std::move(bootstrapDiagnostics),
          traceId = std::move(traceId)](SyncProgressStore& s) {
    SyncHistoryEntry entry;
    entry.timestamp = runtime::mainQueue().clock().date();
    entry.status = status;
    entry.trigger = trigger;
    entry.conversations = saturatedCount(summary.conversationsSent);
    entry.messages = saturatedCount(summary.messagesSent);
    entry.payloadBytes = summary.payloadBytes;
    // A total beyond the signed range cannot be a real duration; it is held at the largest one.
    entry.durationMs = static_cast<std::int64_t>(
        std::min<std::uint64_t>(summary.totalMs, std::numeric_limits<std::int64_t>::max()));
    entry.errorMessage = summary.errorMessage;
    // Filled by position, so this order must follow the fields of the struct.
    entry.timingDiagnostics = SyncHistoryTimingDiagnostics{summary.addressbookMs, summary.conversationsMs,
                                                           summary.messagesMs,    summary.serializationMs,
                                                           summary.uploadMs,      summary.totalMs};
    entry.bootstrapDiagnostics = bootstrapDiagnostics;
    entry.traceId = traceId;

    // The edit is made on a copy and assigned once, so observers get one change per row and never
    // see a list over the limit.
    std::vector<SyncHistoryEntry> history = s.syncHistory_.get();
    history.insert(history.begin(), std::move(entry));
    // The newest row is at the front, so cutting the tail drops the oldest: with 15 rows present,
    // the insert makes 16 and the last one goes.
    if (history.size() > kHistoryLimit) history.resize(kHistoryLimit);
    s.assign(s.syncHistory_, std::move(history));
  });
}

void SyncProgressStore::clearErrorState() {
  onMain([](SyncProgressStore& s) {
    s.assign(s.lastError_, std::nullopt);
    s.assign(s.requiresReauthentication_, false);
  });
}

void SyncProgressStore::resetForSignOut() {
  onMain([](SyncProgressStore& s) {
    s.assign(s.isSyncing_, false);
    s.assign(s.chunkProgress_, std::nullopt);
    s.assign(s.uploadTelemetry_, std::nullopt);
    s.assign(s.lastError_, std::nullopt);
    s.assign(s.lastSyncedAt_, std::nullopt);
    // The type is spelled out because assign() deduces its value parameter, and a bare {} gives it
    // nothing to deduce from.
    s.assign(s.syncHistory_, std::vector<SyncHistoryEntry>{});
    s.assign(s.requiresReauthentication_, false);
  });
}

void SyncProgressStore::requireReauthentication(std::string message) {
  onMain([message = std::move(message)](SyncProgressStore& s) {
    s.assign(s.isSyncing_, false);
    s.assign(s.chunkProgress_, std::nullopt);
    // With isSyncing already false, this text is what outcome() reports as the failure.
    s.assign(s.lastError_, message);
    s.assign(s.lastSyncedAt_, std::nullopt);
    s.assign(s.syncHistory_, std::vector<SyncHistoryEntry>{});
    s.assign(s.requiresReauthentication_, true);
  });
}

void SyncProgressStore::applyUploadProgress(const UploadProgressPublication& publication) {
  publication.chunkProgress.applyTo([this](std::optional<ChunkProgress> v) { assign(chunkProgress_, std::move(v)); });
  publication.uploadStage.applyTo([this](std::optional<SyncUploadStage> v) { assign(uploadStage_, std::move(v)); });
  publication.uploadTelemetry.applyTo(
      [this](std::optional<SyncUploadTelemetrySnapshot> v) { assign(uploadTelemetry_, std::move(v)); });
}

SyncProgressOutcome SyncProgressStore::outcome(std::optional<runtime::Date> since) const {
  // The order of the checks sets the priority: a run in flight hides an old error, and an error
  // hides any success.
  if (isSyncing_.get()) return SyncProgressOutcome::running();
  if (std::optional<std::string> error = lastError_.get()) return SyncProgressOutcome::failed(std::move(*error));
  if (!since) return SyncProgressOutcome::none();
  const std::optional<runtime::Date> syncedAt = lastSyncedAt_.get();
  if (!syncedAt) return SyncProgressOutcome::none();
  // The difference is negative when the success came before `since`. A success 2.0 s earlier gives
  // -2.0 and still counts; 2.5 s earlier gives -2.5 and does not.
  if (runtime::secondsOf(*syncedAt - *since) >= -2.0) return SyncProgressOutcome::succeeded();
  return SyncProgressOutcome::none();
}

runtime::Publisher<runtime::Unit> SyncProgressStore::uploadActivityPublisher() const {
  runtime::Queue& main = runtime::mainQueue();
  // Each property stream opens with its current value, which is where a new subscriber's first
  // signal comes from. The hop to the main queue comes before the throttle, so a burst is thinned
  // there, and keeping the latest means its last change is still signalled.
  return runtime::merge<runtime::Unit>({isSyncing_.publisher().signal(), lastError_.publisher().signal(),
                                        lastSyncedAt_.publisher().signal(), chunkProgress_.publisher().signal(),
                                        uploadTelemetry_.publisher().signal(), uploadStage_.publisher().signal()})
      .receiveOn(main)
      .throttle(kActivityThrottle, main, /*latest=*/true);
}

UploadProgressPublisher& SyncProgressStore::uploadProgressPublisher() {
  if (!publisher_) {
    // The store owns the publisher, so a strong pointer in the handler would form a cycle and
    // neither would ever be freed.
    const std::weak_ptr<SyncProgressStore> weak = weak_from_this();
    publisher_ = UploadProgressPublisher::create(queue_, kPublishIntervalSeconds,
                                                 [weak](const UploadProgressPublication& publication) {
                                                   // The locked pointer keeps the store alive for the
                                                   // whole call; once the store is gone the publication
                                                   // is ignored.
                                                   if (const auto store = weak.lock()) {
                                                     store->applyUploadProgress(publication);
                                                   }
                                                 });
  }
  return *publisher_;
}

}  // namespace pandrel::syncrun
