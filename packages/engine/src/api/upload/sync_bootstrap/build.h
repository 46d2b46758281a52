// The bundle operation: the user's whole local history becomes a directory of sealed part files and a
// record that describes them, with progress reports and cooperative cancellation through the reporter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "api/models.h"
#include "api/types.h"
#include "result.h"

namespace engine {
class WorkerPool;
}

namespace engine::db::upload {
struct UploadData;
}

namespace engine::api::upload::sync_bootstrap {

// The bounds of one build. Only tests change them.
struct BundleLimits {
  std::uint64_t page_bound = 4 * 1024 * 1024;          // bytes of records per page
  std::uint64_t max_pages = 1024;                       // the service's maximum
  std::uint64_t batch_bound = 16 * 1024 * 1024;         // page-document bytes per part batch
  std::uint64_t max_sealed_part_bytes = 6 * 1024 * 1024;
  // Worker threads beside the caller's: unset means one per usable core (none on a single core);
  // 0 does everything on the caller's thread. The bundle is the same either way.
  std::optional<std::size_t> workers;
};

// The exported operation. Never fails: every error, cancellation included, comes back as a bundle
// whose summary has success false and the error's text. A cancelled build removes the output
// directory; any other failure removes it once the build has prepared it (a failure before that,
// a bad key or a refused folder, leaves the path as it was). The output directory is only used when
// this user owns it; group and others get no access to it or to anything made in it.
// `reporter` may be null (no reports, never cancels). Runs on the caller's thread, which alone calls
// the reporter; independent reads and the sealing of batches go to a pool of worker threads that is
// joined before this returns (see BundleLimits::workers). The first build sets the process's glibc
// allocator to serve blocks up to 32 MiB from the heap and to keep up to 32 MiB of freed memory at a
// heap's top (M_MMAP_THRESHOLD, M_TRIM_THRESHOLD); every build trims the heap when it ends.
PreparedSyncBootstrapBundle prepare_sync_bootstrap_bundle_with_progress(
    const std::string& chat_db_path, const std::string& addressbook_db_path, const std::string& user_id,
    const std::string& device_id, std::span<const std::uint8_t> sync_key, const std::string& batch_id,
    std::int64_t operation_seed_ms, const std::string& output_directory_path,
    SyncBootstrapBuildProgressReporter* reporter, const BundleLimits& limits = {});

Result<PreparedSyncBootstrapBundle> build_bundle(const std::string& chat_db_path,
                                                 const std::string& addressbook_db_path, const std::string& user_id,
                                                 std::span<const std::uint8_t> sync_key, const std::string& batch_id,
                                                 const std::string& output_directory_path,
                                                 SyncBootstrapBuildProgressReporter* reporter,
                                                 const BundleLimits& limits = {});

// Sanitises, pages and seals an export into `output_directory_path`; returns the bundle with the fields
// it computes (payload hash, parts, counts and build time). Fails with "sync key must be 32 bytes"
// for a key of another length; on any failure after the directory was prepared, removes it. Batches
// are sealed on `workers` (null: a pool made for the call, sized by `limits`).
Result<PreparedSyncBootstrapBundle> write_pages_and_parts(const std::string& user_id,
                                                          std::span<const std::uint8_t> sync_key,
                                                          const std::string& batch_id, std::uint64_t synced_at,
                                                          const std::string& output_directory_path,
                                                          models::UploadRecords records,
                                                          SyncBootstrapBuildProgressReporter* reporter,
                                                          const BundleLimits& limits = {},
                                                          WorkerPool* workers = nullptr);

void report_progress(SyncBootstrapBuildProgressReporter* reporter, std::string_view phase, std::uint64_t completed,
                     std::uint64_t total, std::uint64_t record_count, std::uint64_t byte_count);

// Distinct strings among contact keys and self handles, plus conversations, messages, calls and image
// assets.
std::uint64_t count_records(const models::UploadRecords& records);

}  // namespace engine::api::upload::sync_bootstrap
