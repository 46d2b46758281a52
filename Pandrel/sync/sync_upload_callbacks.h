// The progress callbacks of a snapshot upload, handed from the export through the session upload
// service to the upload executor. Each may be empty (not called). The executor calls onPlan and
// onStage on the run's thread; onPartsCommitted and onPartBytes from its one collecting loop,
// never two at once, on a thread of the pool.
#pragma once

#include <cstdint>
#include <functional>

#include "sync/sync_run_records.h"

namespace pandrel::syncrun {

struct SyncUploadCallbacks {
  std::function<void(const SyncUploadStage&)> onStage;
  std::function<void(const SyncUploadPlanSnapshot&)> onPlan;
  std::function<void(const SyncUploadByteProgress&)> onPartBytes;
  // (committed part count, total part count)
  std::function<void(std::int64_t, std::int64_t)> onPartsCommitted;
};

}  // namespace pandrel::syncrun
