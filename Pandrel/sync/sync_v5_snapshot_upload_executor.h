// The upload of one staged bootstrap snapshot through the v5 snapshot protocol.
//
// run() fetches an access token, starts (or resumes) the snapshot, leaves out the parts the server
// already holds, presigns all remaining parts in one call, uploads them with at most
// `maxConcurrentPartUploads` PUTs in flight and finalizes the snapshot with every part, sorted by
// sequence. It returns the status of the finalize answer, whatever it is; the caller decides what
// counts as success. It keeps no state between runs and never touches the staged files itself (the
// transport streams them).
//
// The upload window is a runtime::TaskGroup of part uploads and one collecting loop on the run's
// thread, the only place that moves the committed count and calls onPartsCommitted and onPartBytes.
// The first failure cancels the group (aborting the other PUTs), waits for it, and is thrown; no
// part is started, no callback made and no finalize sent after it.
//
// Log lines go to the transport's logger.
//
// Threads: run() blocks its calling thread (the run's task, whose stop token reaches the calls and
// the PUTs); the part uploads run on the pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sync/snapshot_upload_records.h"
#include "sync/sync_upload_callbacks.h"
#include "sync/sync_upload_transport.h"

namespace pandrel::syncrun {

// One sealed part of the snapshot, ready to upload.
struct PreparedSnapshotPart {
  std::int64_t partNumber = 0;
  std::int64_t sequence = 0;
  std::string chunkId;
  std::string ivBase64;
  std::string authTagBase64;
  std::int64_t compressedSize = 0;
  std::int64_t originalSize = 0;
  std::int64_t sizeBytes = 0;
  std::string sha256;
  std::filesystem::path fileURL;
  friend bool operator==(const PreparedSnapshotPart&, const PreparedSnapshotPart&) = default;
};

class SyncV5SnapshotUploadExecutor {
 public:
  using FetchAccessToken = std::function<crypto::SecretBytes()>;

  // Throws std::invalid_argument for a window below 1.
  SyncV5SnapshotUploadExecutor(FetchAccessToken fetchAccessToken, SyncUploadTransport transport,
                               std::int64_t maxConcurrentPartUploads,
                               std::optional<double> finalizeRequestTimeoutSeconds);

  // The process's executor, made once on first use: the upload path's token fetch with the sync
  // API retry policy, the shared transport, 6 part uploads at once, finalize time-out 180 s.
  static const SyncV5SnapshotUploadExecutor& shared();

  sync::SyncV5SnapshotStatus run(const sync::SyncV5SnapshotStartRequest& request,
                                 const std::vector<PreparedSnapshotPart>& parts,
                                 const SyncUploadCallbacks& callbacks = {}) const;

  const SyncUploadTransport& transport() const { return transport_; }
  std::int64_t maxConcurrentPartUploads() const { return maxConcurrentPartUploads_; }

 private:
  FetchAccessToken fetchAccessToken_;
  SyncUploadTransport transport_;
  std::int64_t maxConcurrentPartUploads_;
  std::optional<double> finalizeRequestTimeoutSeconds_;
};

}  // namespace pandrel::syncrun
