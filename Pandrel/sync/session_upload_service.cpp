// The session upload service: one staged bootstrap bundle uploaded as a V5 snapshot.
#include "sync/session_upload_service.h"

#include <limits>

#include "core/log.h"
#include "sync/upload_error.h"
#include "sync/sync_v5_snapshot_upload_executor.h"

namespace pandrel::syncrun {

namespace {
using UploadError = SyncRecordUploadService::UploadError;
}  // namespace

PreparedSnapshotPart preparedSnapshotPart(const SyncBootstrapSession& session, const SyncBootstrapSessionPart& part) {
  // Filled by position, so the order must match the struct's fields: neighbouring sizes swapped by
  // mistake could still compile.
  return PreparedSnapshotPart{part.partNumber,    part.sequence,     part.chunkId,   part.ivBase64,
                              part.authTagBase64, part.compressedSize, part.originalSize, part.sizeBytes,
                              part.sha256,        session.fileURL(part)};
}

sync::SyncV5SnapshotStartRequest bootstrapStartRequest(const engine::PreparedSyncBootstrapBundle& bundle,
                                                       const SyncBootstrapSessionManifest& manifest,
                                                       std::int64_t baseSeq, std::int64_t coversThroughSeq) {
  // Sizes, hash and record count come from the manifest, but the message count comes from the
  // bundle, so both must describe the same export.
  return sync::SyncV5SnapshotStartRequest(manifest.batchId, manifest.userId, sync::SyncV5SnapshotKind::full, baseSeq,
                                          coversThroughSeq, manifest.totalBytes, manifest.payloadSha256,
                                          manifest.preferredPartSizeBytes, manifest.recordCount,
                                          static_cast<std::int64_t>(bundle.uploadSummary.messagesSent),
                                          static_cast<std::int64_t>(manifest.parts.size()));
}

SessionUploadResult uploadBootstrapSession(const SyncV5SnapshotUploadExecutor& executor,
                                           const engine::PreparedSyncBootstrapBundle& bundle,
                                           const SyncBootstrapSession& session, std::int64_t baseSeq,
                                           std::int64_t coversThroughSeq, const SyncUploadCallbacks& callbacks) {
  // The export has already refused record counts above the largest signed value.
  const auto totalRecordCount = static_cast<std::int64_t>(bundle.recordCount);
  // Returns before any stage is reported or the executor is called. The counts are zero even if
  // the bundle states records, and the absent snapshot id marks that nothing was sent.
  if (bundle.payloadSha256.empty()) return SessionUploadResult{0, 0, std::nullopt};
  if (callbacks.onStage) {
    callbacks.onStage(SyncUploadStage{SyncUploadStageKind::presigning, 0, 1, std::string(kPreparingUploadStageLabel)});
  }
  const SyncBootstrapSessionManifest& manifest = session.manifest;
  // The limit itself is allowed: 4294967296 bytes pass, 4294967297 throw. Checked before the
  // executor runs, so an oversized payload never starts a snapshot.
  if (manifest.totalBytes > kMaxBootstrapPayloadBytes) {
    throw UploadError::httpError(-1, "Bootstrap payload exceeds " + std::to_string(kMaxBootstrapPayloadBytes) + " bytes");
  }
  static Logger log = PandrelLog::logger(PandrelLogCategory::syncUpload);
  // The batch id is marked private and hashed, so log lines of one snapshot can be matched without
  // showing the id; the sizes are public.
  log.notice("sync_bootstrap_prepared snapshot=%{private,mask.hash}s bytes=%{public}ld parts=%{public}ld",
             manifest.batchId, static_cast<long>(manifest.totalBytes), static_cast<long>(manifest.parts.size()));

  std::vector<PreparedSnapshotPart> parts;
  parts.reserve(manifest.parts.size());
  for (const SyncBootstrapSessionPart& part : manifest.parts) parts.push_back(preparedSnapshotPart(session, part));
  const auto status =
      executor.run(bootstrapStartRequest(bundle, manifest, baseSeq, coversThroughSeq), parts, callbacks);
  // A normal return from the executor is not enough: any other status becomes an error, so a
  // caller that gets a snapshot id from here knows the executor reported it active.
  if (status != sync::SyncV5SnapshotStatus::active) {
    throw UploadError::fullSyncRequired("Bootstrap snapshot is no longer active");
  }
  // The part count is that of the list handed to the executor.
  return SessionUploadResult{static_cast<std::int64_t>(parts.size()), totalRecordCount, manifest.batchId};
}

}  // namespace pandrel::syncrun
