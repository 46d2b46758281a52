/*
 * Builds the user-facing text of an upload stage and reduces history values to hashes that fit
 * their field-by-field equality. The public hash functions each start a fresh hasher, and the row
 * hash feeds its nested diagnostics through the same helpers that hash them alone.
 */
#include "sync/sync_run_records.h"

#include <algorithm>

namespace pandrel::syncrun {

std::string SyncUploadStage::displayLabel() const {
  if (label && !label->empty()) return *label;
  switch (kind) {
    case SyncUploadStageKind::presigning:
      return "Preparing sync";
    case SyncUploadStageKind::committing:
      return "Finalizing sync";
    // Leaves the switch instead of returning, so the part text below also serves as the result for
    // a kind outside the enum.
    case SyncUploadStageKind::uploading:
      break;
  }
  return "Uploading part " + std::to_string(sequence + 1) + "/" +
         std::to_string(std::max<std::int64_t>(totalChunks, 1));
}

namespace {

void feed(engine::RecordHasher& hasher, const SyncHistoryTimingDiagnostics& v) {
  for (const std::uint64_t field : {v.addressbookMs, v.conversationsMs, v.messagesMs, v.serializationMs, v.uploadMs,
                                    v.totalMs}) {
    hasher.feed(field);
  }
}

void feed(engine::RecordHasher& hasher, const SyncHistoryBootstrapDiagnostics& v) {
  // The two signed counts are fed singly because a braced list needs one element type.
  hasher.feed(v.totalRecordCount);
  hasher.feed(v.uploadedPageCount);
  for (const std::uint64_t field :
       {v.snapshotRecordCount, v.rawPayloadBytes, v.uploadPayloadBytes, v.bundleBuildMs, v.uploadMs}) {
    hasher.feed(field);
  }
}

template <typename T>
void feedOptional(engine::RecordHasher& hasher, const std::optional<T>& value) {
  // The presence flag goes in first, so an absent value and a present one full of zeros feed
  // different input.
  hasher.feed(value.has_value());
  if (value) feed(hasher, *value);
}

}  // namespace

std::size_t hashValue(const SyncHistoryTimingDiagnostics& value) {
  engine::RecordHasher hasher;
  feed(hasher, value);
  return hasher.value();
}

std::size_t hashValue(const SyncHistoryBootstrapDiagnostics& value) {
  engine::RecordHasher hasher;
  feed(hasher, value);
  return hasher.value();
}

// A field added to the row joins its defaulted equality at once, but joins the hash only when fed
// here.
std::size_t hashValue(const SyncHistoryEntry& v) {
  engine::RecordHasher hasher;
  hasher.feed(static_cast<std::int64_t>(v.timestamp.time_since_epoch().count()));
  hasher.feed(static_cast<std::uint32_t>(v.status));
  hasher.feed(static_cast<std::uint32_t>(v.trigger));
  hasher.feed(v.conversations);
  hasher.feed(v.messages);
  hasher.feed(v.payloadBytes);
  hasher.feed(v.durationMs);
  hasher.feed(v.errorMessage);
  feedOptional(hasher, v.timingDiagnostics);
  feedOptional(hasher, v.bootstrapDiagnostics);
  hasher.feed(v.traceId);
  return hasher.value();
}

}  // namespace pandrel::syncrun
