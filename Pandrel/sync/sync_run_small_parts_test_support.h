// Test support: the engine's bundle build with small pages and batches, so that a small home gives a
// dozen parts or more where the shipped bounds give one; the bundle comes back as the application's
// engine bindings give it. Links the engine's own library (pandrel_engine_core) beside the bindings.
#pragma once

#include <functional>

#include "api/upload/sync_bootstrap/build.h"
#include "engine/operations.h"
#include "engine/records.h"
#include "sync/sync_export_coordinator.h"
#include "sync/sync_run_body.h"

namespace pandrel::syncrun::testing {

// Calls the engine's builder directly, since the bounds are an argument there, and copies its
// result field by field into the bindings' bundle type. exportInSmallParts below puts this build
// in the place of the buildBundle service and runs a SyncExportCoordinator over it, so the other
// services stay the caller's. Neither function keeps state between calls, and an exception from
// the builder passes through uncaught. A field added to the bindings' bundle must be copied here
// too, or it keeps its default.
inline engine::PreparedSyncBootstrapBundle buildInSmallParts(const engine::BundleArguments& arguments) {
  namespace bootstrap = ::engine::api::upload::sync_bootstrap;
  bootstrap::BundleLimits limits;
  // The batch bound is three times the page bound (24576 against 8192); limits not set here keep
  // their defaults.
  limits.page_bound = 8 * 1024;
  limits.batch_bound = 24 * 1024;
  const auto built = bootstrap::prepare_sync_bootstrap_bundle_with_progress(
      arguments.chatDbPath, arguments.addressbookDbPath, arguments.userId, arguments.deviceId,
      arguments.syncKey.span(), arguments.batchId, arguments.operationSeedMs, arguments.outputDirectoryPath, nullptr,
      limits);
  engine::PreparedSyncBootstrapBundle bundle;
  bundle.batchId = built.batchId;
  bundle.stagingDirectoryPath = built.stagingDirectoryPath;
  bundle.payloadSha256 = built.payloadSha256;
  bundle.previewJson = built.previewJson;
  const auto& s = built.uploadSummary;
  // Filled by position: the order must follow UploadSummary's declaration, as two swapped
  // neighbours of one type would still compile.
  bundle.uploadSummary = engine::UploadSummary{s.success,        s.statusCode,      s.conversationsSent, s.messagesSent,
                                               s.callsSent,      s.payloadBytes,    s.addressbookMs,     s.conversationsMs,
                                               s.messagesMs,     s.serializationMs, s.uploadMs,          s.totalMs,
                                               s.errorMessage};
  bundle.syncedAt = built.syncedAt;
  bundle.recordCount = built.recordCount;
  bundle.snapshotRecordCount = built.snapshotRecordCount;
  bundle.rawPayloadBytes = built.rawPayloadBytes;
  bundle.uploadPayloadBytes = built.uploadPayloadBytes;
  bundle.bundleBuildMs = built.bundleBuildMs;
  for (const auto& p : built.parts) {
    // Also by position; the parts keep the builder's order.
    bundle.parts.push_back(engine::PreparedSyncBootstrapBundlePart{p.partNumber, p.sequence, p.chunkId, p.iv,
                                                                    p.authTag, p.compressedSize, p.originalSize,
                                                                    p.sizeBytes, p.sha256, p.filePath});
  }
  return bundle;
}

// The run body's export over `services`, with the bundle built in small parts; `onBuilt` sees it.
inline SyncUploadExecutionResult exportInSmallParts(
    SyncExportCoordinator::Services services, const SyncRunExportContext& context, std::int64_t baseline,
    SyncPerformanceTransaction& transaction, const SyncRunProgressCallbacks& callbacks,
    std::function<void(const engine::PreparedSyncBootstrapBundle&)> onBuilt = {}) {
  // `services` is this function's own copy, so the caller's buildBundle is untouched. The reporter
  // argument goes unused, so this build sends no progress through it.
  services.buildBundle = [onBuilt = std::move(onBuilt)](const engine::BundleArguments& arguments,
                                                        std::shared_ptr<engine::SyncBootstrapBuildProgressReporter>) {
    engine::PreparedSyncBootstrapBundle bundle = buildInSmallParts(arguments);
    // Runs before the coordinator receives the bundle, so what it records, such as a part count,
    // is set before any upload. Calling an empty std::function would throw, hence the test.
    if (onBuilt) onBuilt(bundle);
    return bundle;
  };
  return SyncExportCoordinator(std::move(services))
      .exportBundle(SyncExportCoordinator::Context{context.userId, context.chatDbPath, context.addressBookPath,
                                                   context.validateCurrentRun},
                    baseline, transaction,
                    SyncUploadCallbacks{callbacks.onStage, callbacks.onPlan, callbacks.onPartBytes,
                                        callbacks.onPartsCommitted},
                    callbacks.onBuildProgress);
}

}  // namespace pandrel::syncrun::testing
