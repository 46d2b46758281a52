// The session upload service: uploads one staged bootstrap bundle as a V5 snapshot.
//
// uploadBootstrapSession() reports the "Preparing upload" stage, refuses a payload above 4 GiB,
// turns every staged part into a PreparedSnapshotPart (in manifest order), starts the snapshot under
// the session's batch id (the client proposes it) with the user id as pair id, runs the executor and
// accepts only an active snapshot. A bundle with no payload SHA-256 uploads nothing. The staged
// session on disk is neither changed nor removed here.
//
// Threads: the caller's (the run's task); it blocks until the executor returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/records.h"
#include "sync/snapshot_upload_records.h"
#include "sync/sync_bootstrap_session_store.h"
#include "sync/sync_upload_callbacks.h"

namespace pandrel::syncrun {

class SyncV5SnapshotUploadExecutor;
struct PreparedSnapshotPart;

inline constexpr std::string_view kPreparingUploadStageLabel = "Preparing upload";
inline constexpr std::int64_t kMaxBootstrapPayloadBytes = 4294967296;

// What an upload reports back: parts uploaded, records, the snapshot id.
struct SessionUploadResult {
  std::int64_t uploadedPartCount = 0;
  std::int64_t totalRecordCount = 0;
  std::optional<std::string> snapshotId;
  friend bool operator==(const SessionUploadResult&, const SessionUploadResult&) = default;
};

// A staged part as the executor takes it: its file is `filename` inside the session's parts folder.
PreparedSnapshotPart preparedSnapshotPart(const SyncBootstrapSession& session, const SyncBootstrapSessionPart& part);

// The snapshot's start request: batch id as snapshot id, user id as pair id, kind full.
sync::SyncV5SnapshotStartRequest bootstrapStartRequest(const engine::PreparedSyncBootstrapBundle& bundle,
                                                       const SyncBootstrapSessionManifest& manifest,
                                                       std::int64_t baseSeq, std::int64_t coversThroughSeq);

// Errors: the executor's, unchanged; httpError(-1, "Bootstrap payload exceeds 4294967296 bytes");
// fullSyncRequired("Bootstrap snapshot is no longer active") for any status but active.
SessionUploadResult uploadBootstrapSession(const SyncV5SnapshotUploadExecutor& executor,
                                           const engine::PreparedSyncBootstrapBundle& bundle,
                                           const SyncBootstrapSession& session, std::int64_t baseSeq,
                                           std::int64_t coversThroughSeq, const SyncUploadCallbacks& callbacks = {});

}  // namespace pandrel::syncrun
