/*
 * Takes a prepared snapshot from start to finalize: run() fetches a token, starts the snapshot,
 * leaves out the parts the service already holds, presigns the rest, uploads them through a
 * bounded window and finalizes with the complete part list. The transport makes the calls and also
 * supplies the label, logger and clock. The steps cannot be reordered, since the snapshot id, the
 * verification and the upload URLs each come from an earlier answer. run() is const and keeps its
 * progress in locals. A failure before the finalize leaves it as an exception, with no finalize
 * sent.
 */
#include "sync/sync_v5_snapshot_upload_executor.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <map>
#include <unordered_set>

#include "core/url.h"
#include "runtime/task.h"
#include "runtime/task_group.h"
#include "sync/sync_v5_snapshot_client.h"

namespace pandrel::syncrun {

namespace {

using sync::SyncV5SnapshotFinalizePart;

// Matched exactly, letter case included.
constexpr std::string_view kS3SHA256V1 = "s3_sha256_v1";

// Measured on the transport's clock, so it follows virtual time in tests. Fractions are cut off:
// 1.9 ms gives 1.
std::int64_t elapsedMs(const runtime::Clock& clock, runtime::Instant since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - since).count();
}

// The distinct hosts of the upload URLs, sorted and joined by ","; URLs without one add nothing.
std::string uploadHosts(const std::map<std::int64_t, sync::SyncV5SnapshotPresignedPart>& presigned) {
  // The set both sorts and removes repeats, so hosts b, a, b come out as "a,b". The result is used
  // only in a log line, which is why an unreadable URL is skipped and not reported.
  std::set<std::string> hosts;
  for (const auto& [number, part] : presigned) {
    const auto url = core::URL::parse(part.uploadURL());
    if (url && url->host() && !url->host()->empty()) hosts.insert(*url->host());
  }
  std::string joined;
  for (const std::string& host : hosts) joined += (joined.empty() ? "" : ",") + host;
  return joined;
}

}  // namespace

SyncV5SnapshotUploadExecutor::SyncV5SnapshotUploadExecutor(FetchAccessToken fetchAccessToken,
                                                           SyncUploadTransport transport,
                                                           std::int64_t maxConcurrentPartUploads,
                                                           std::optional<double> finalizeRequestTimeoutSeconds)
    : fetchAccessToken_(std::move(fetchAccessToken)),
      transport_(std::move(transport)),
      maxConcurrentPartUploads_(maxConcurrentPartUploads),
      finalizeRequestTimeoutSeconds_(finalizeRequestTimeoutSeconds) {
  // A window of 0 would start no upload, and run() would go on to finalize with parts still
  // missing. A negative value would turn into a huge unsigned count and remove the limit.
  if (maxConcurrentPartUploads_ < 1) throw std::invalid_argument("the upload window needs at least one part upload");
}

const SyncV5SnapshotUploadExecutor& SyncV5SnapshotUploadExecutor::shared() {
  // Built once, on first use. The stop token is looked up inside the lambda, so each fetch gets
  // that of the task calling run() then, not that of the task that happened to create the
  // executor.
  static const SyncV5SnapshotUploadExecutor executor(
      [] { return fetchSyncAccessToken(core::TransientRequestRetryPolicy::syncAPI(), {}, runtime::this_task::stopToken()); },
      SyncUploadTransport::shared(),
      6, 180.0);
  return executor;
}

// Blocks until the snapshot is finalized or something throws. The callbacks are called from this
// function itself, not from the upload tasks, so they never overlap within a run, and a slow one
// delays the next launch.
sync::SyncV5SnapshotStatus SyncV5SnapshotUploadExecutor::run(const sync::SyncV5SnapshotStartRequest& request,
                                                             const std::vector<PreparedSnapshotPart>& parts,
                                                             const SyncUploadCallbacks& callbacks) const {
  const Logger& log = transport_.logger;
  const std::string& label = transport_.label;
  const std::stop_token stop = runtime::this_task::stopToken();
  // Fetched once and used for start, presign and finalize; the part uploads get only their
  // presigned target.
  const crypto::SecretBytes token = fetchAccessToken_();

  // Finalize lists the parts by sequence, while the uploads below follow the caller's order, so a
  // copy is sorted. Parts with equal sequence keep their given order.
  std::vector<PreparedSnapshotPart> bySequence = parts;
  std::stable_sort(bySequence.begin(), bySequence.end(),
                   [](const PreparedSnapshotPart& a, const PreparedSnapshotPart& b) { return a.sequence < b.sequence; });
  // Built from all the parts, including those the service already has, because finalize describes
  // the whole snapshot.
  std::vector<SyncV5SnapshotFinalizePart> finalizeParts;
  finalizeParts.reserve(bySequence.size());
  for (const PreparedSnapshotPart& part : bySequence) {
    finalizeParts.emplace_back(part.partNumber, part.sequence, part.chunkId, part.ivBase64, part.authTagBase64,
                               part.compressedSize, part.originalSize, part.sizeBytes, part.sha256, std::nullopt);
  }

  sync::SyncV5SnapshotStartResponse started = [&] {
    try {
      return transport_.startSnapshot(request, token, stop);
    } catch (const SyncUploadTransport::SnapshotStartFailure&) {
      // Only the start's own failure type is translated; other errors pass through unchanged.
      throw UploadError::httpError(409, "Sync v5 snapshot has already finalized");
    }
  }();
  // Refers into started, which therefore has to stay alive and unmodified until the end.
  const std::string& snapshotId = started.snapshotId();
  log.notice("sync_snapshot_upload_started upload_kind=%{public}s snapshot=%{private,mask.hash}s uploaded_parts=%{public}ld",
             label, snapshotId, static_cast<long>(started.uploadedPartNumbers().size()));

  // Any other value the service names counts as no verification. Presign and finalize both get
  // this one result, so they cannot disagree.
  const std::optional<std::string> verification =
      started.uploadVerification() == kS3SHA256V1 ? std::optional<std::string>(kS3SHA256V1) : std::nullopt;

  const std::unordered_set<std::int64_t> uploaded(started.uploadedPartNumbers().begin(),
                                                  started.uploadedPartNumbers().end());
  const auto total = static_cast<std::int64_t>(parts.size());
  // The service may report more numbers than there are parts here. With 4 parts and 6 reported the
  // baseline is 4, so progress never exceeds the total. The set has already merged repeated
  // numbers.
  const std::int64_t baseline = std::min(total, static_cast<std::int64_t>(uploaded.size()));
  std::int64_t skippedBytes = 0;
  std::vector<const PreparedSnapshotPart*> pending;
  for (const PreparedSnapshotPart& part : parts) {
    if (uploaded.count(part.partNumber)) {
      skippedBytes += part.sizeBytes;
    } else {
      // Points into the caller's vector, which has to stay unchanged while the uploads run.
      pending.push_back(&part);
    }
  }
  // The plan comes before the first progress report. With 10 parts of which 3 are held, both start
  // from 3 of 10.
  if (callbacks.onPlan) callbacks.onPlan(SyncUploadPlanSnapshot{baseline, total, request.totalBytes(), skippedBytes});
  if (callbacks.onPartsCommitted) callbacks.onPartsCommitted(baseline, total);

  if (pending.empty()) {
    // A snapshot without parts logs nothing here but is still finalized below.
    if (total > 0) {
      log.debug("sync_snapshot_transfer_skipped upload_kind=%{public}s reason=parts_already_uploaded "
                "snapshot=%{private,mask.hash}s total_parts=%{public}ld",
                label, snapshotId, static_cast<long>(total));
    }
  } else {
    const runtime::Instant presignStart = transport_.clock->now();
    std::vector<sync::SyncV5SnapshotPresignPart> bindings;
    for (const PreparedSnapshotPart* part : pending) bindings.emplace_back(part->partNumber, part->sizeBytes, part->sha256);
    // One call covers all pending parts, and the result is keyed by part number for the lookup in
    // launch.
    const std::map<std::int64_t, sync::SyncV5SnapshotPresignedPart> presigned =
        transport_.presignParts(snapshotId, bindings, verification, token, stop);
    log.info("sync_snapshot_presign_completed upload_kind=%{public}s snapshot=%{private,mask.hash}s "
             "pending_parts=%{public}ld hosts=%{public}s elapsed_ms=%{public}ld max_concurrency=%{public}ld",
             label, snapshotId, static_cast<long>(pending.size()), uploadHosts(presigned),
             static_cast<long>(elapsedMs(*transport_.clock, presignStart)), static_cast<long>(maxConcurrentPartUploads_));

    const runtime::Instant transferStart = transport_.clock->now();
    std::int64_t uploadedBytes = 0;
    {
      // Lives in its own block so that the group is gone before the transfer is logged as
      // completed.
      runtime::TaskGroup<const PreparedSnapshotPart*> window;
      std::size_t next = 0;
      std::int64_t committed = baseline;
      const auto launch = [&](const PreparedSnapshotPart* part) {
        const auto found = presigned.find(part->partNumber);
        if (found == presigned.end()) {
          throw UploadError::httpError(-1, "Missing presigned URL for " + label + " part " +
                                               std::to_string(part->partNumber));
        }
        // The presigned target is copied into the task, while the transport and the part are plain
        // pointers. They stay valid because the group ends before run() returns.
        window.add([transport = &transport_, part, target = found->second](std::stop_token childStop) {
          transport->uploadPart(SyncUploadTransport::PartFile{part->fileURL, part->sizeBytes, part->partNumber}, target,
                                childStop);
          return part;
        });
      };
      const std::size_t startCount = std::min<std::size_t>(pending.size(), maxConcurrentPartUploads_);
      // A failure here leaves the group's destructor to cancel and await the uploads already running.
      for (; next < startCount; ++next) launch(pending[next]);
      // Takes uploads in the order they finish, not the order they started. With 7 pending, a
      // window of 6 and a baseline of 3, six start at once; the first to finish reports 4 of 10
      // and makes room for the seventh.
      while (auto finished = window.next()) {
        const PreparedSnapshotPart* part = *finished;
        ++committed;
        uploadedBytes += part->sizeBytes;
        if (callbacks.onPartsCommitted) callbacks.onPartsCommitted(committed, total);
        // Bytes are reported once per part and in full, since a part counts only when its upload
        // has ended.
        if (callbacks.onPartBytes) callbacks.onPartBytes(SyncUploadByteProgress{part->sequence, part->sizeBytes, part->sizeBytes});
        if (next < pending.size()) launch(pending[next++]);
      }
    }
    log.info("sync_snapshot_transfer_completed upload_kind=%{public}s snapshot=%{private,mask.hash}s "
             "uploaded_parts=%{public}ld uploaded_bytes=%{public}ld elapsed_ms=%{public}ld max_concurrency=%{public}ld",
             label, snapshotId, static_cast<long>(pending.size()), static_cast<long>(uploadedBytes),
             static_cast<long>(elapsedMs(*transport_.clock, transferStart)), static_cast<long>(maxConcurrentPartUploads_));
  }

  // Finalize.
  if (callbacks.onStage) {
    // The last step is held back for the finalize: 5 parts show 4 of 5. With no parts it shows 0
    // of 1, so the total is never zero.
    callbacks.onStage(SyncUploadStage{SyncUploadStageKind::committing, std::max<std::int64_t>(total - 1, 0),
                                      std::max<std::int64_t>(total, 1), std::nullopt});
  }
  log.info("sync_snapshot_finalize_started upload_kind=%{public}s snapshot=%{private,mask.hash}s total_parts=%{public}ld",
           label, snapshotId, static_cast<long>(total));
  // Finalize can have a longer limit of its own; without one, the transport's usual request
  // timeout applies.
  const double timeout = finalizeRequestTimeoutSeconds_.value_or(transport_.apiRequestTimeoutSeconds);
  // The call keeps its token in a shared holder, so it gets a clone and the const original stays
  // as it was.
  const sync::SyncV5SnapshotClient client(
      transport_.baseURL,
      transport_.authorizedCall("snapshot_finalize", timeout, std::make_shared<LockedAccessToken>(token.clone())));
  sync::SyncV5SnapshotStatus status;
  try {
    // The list is moved out here, so finalizeParts must not be used after this point.
    status = client.finalize(snapshotId, sync::SyncV5SnapshotFinalizeRequest(std::move(finalizeParts), verification),
                             stop)
                 .status();
  } catch (const sync::SyncV5SnapshotClient::Failure& failure) {
    // Always throws, so the return below is reached only with a status from the service.
    std::rethrow_exception(SyncUploadTransport::mapSnapshotFailure(failure, "snapshot_finalize"));
  }
  log.notice("sync_snapshot_upload_completed upload_kind=%{public}s snapshot=%{private,mask.hash}s "
             "covers_through_seq=%{public}ld",
             label, snapshotId, static_cast<long>(request.coversThroughSeq()));
  return status;
}

}  // namespace pandrel::syncrun
