#include "api/upload/sync_bootstrap/build.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "api/upload/sync_bootstrap/paging.h"
#include "api/upload/sync_bootstrap/parts.h"
#include "api/upload/sync_bootstrap/sanitize.h"
#include "api/upload/sync_bootstrap/spool.h"
#include "api/upload/sync_bootstrap/staging.h"
#include "chunked_list.h"
#include "db/upload/export_assembly.h"
#include "heap_tops.h"
#include "logging.h"
#include "ordered_tasks.h"
#include "worker_pool.h"

namespace engine::api::upload::sync_bootstrap {
namespace {

constexpr std::string_view kEntryTarget = "engine::api::upload::sync_bootstrap";
constexpr std::string_view kBuildTarget = "engine::api::upload::sync_bootstrap::build";
constexpr std::string_view kSpoolName = "pages.spool.tmp";
// SHA-256 of the empty input.
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Result<void> poll(SyncBootstrapBuildProgressReporter* reporter) {
  if (reporter && reporter->should_cancel()) return EngineError::cancelled();
  return {};
}

// Removes the prepared output folder when the build does not succeed, whichever way it ends (an
// error, a cancellation, an exception): a failed build leaves nothing of the user's behind.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(StagingDirectory& directory) : directory_(directory) {}
  ~RemoveUnlessKept() {
    if (!kept_) directory_.remove();
  }
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  void keep() { kept_ = true; }

 private:
  StagingDirectory& directory_;
  bool kept_ = false;
};

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns / 1'000'000);
}

std::size_t worker_count(const BundleLimits& limits) {
  if (limits.workers) return *limits.workers;
  const std::size_t cores = usable_cores();
  return cores > 1 ? cores : 0;
}

// A page whose document a worker makes: its envelope, and where its fragment lies in the spool.
struct SpooledPage {
  paging::PageEnvelope envelope;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t document_size() const {
    return envelope.splice ? envelope.text.size() - 2 + length : envelope.text.size() + length;
  }
};

// Reads `length` bytes at `offset` of the spool `fd` into `out`.
Result<void> read_spool(int fd, std::uint64_t offset, std::uint64_t length, char* out) {
  while (length > 0) {
    const ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    if (n == 0) return EngineError::io("failed to fill whole buffer");
    out += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

// Writes the document of `page` at `out`: its envelope with the fragment read from the spool in its place.
Result<void> read_document(int spool, const SpooledPage& page, char* out) {
  const std::string& text = page.envelope.text;
  if (!page.envelope.splice) {
    std::memcpy(out, text.data(), text.size());
    return read_spool(spool, page.offset, page.length, out + text.size());
  }
  const std::size_t splice = *page.envelope.splice;
  std::memcpy(out, text.data(), splice);
  ENGINE_TRY_VOID(read_spool(spool, page.offset, page.length, out + splice));
  std::memcpy(out + splice + page.length, text.data() + splice + 2, text.size() - splice - 2);
  return {};
}

// The page documents of a batch, each its own string (the form a too-large batch is split in).
Result<std::vector<transport::SerializedBootstrapPage>> make_documents(int spool, std::vector<SpooledPage> pages) {
  std::vector<transport::SerializedBootstrapPage> documents;
  documents.reserve(pages.size());
  for (const SpooledPage& page : pages) {
    std::string document(page.document_size(), '\0');
    ENGINE_TRY_VOID(read_document(spool, page, document.data()));
    documents.push_back(transport::SerializedBootstrapPage{std::move(document)});
  }
  return documents;
}

// Blocks the batches are packed into, handed from batch to batch: a fresh 16 MiB block for every batch
// is faulted in and zeroed page by page, which cost more than reading the documents into it.
class PackingBuffers {
 public:
  struct Buffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity = 0;
  };

  // A block of at least `size` bytes; a new one has at least `least` (the usual batch's size).
  Buffer take(std::size_t size, std::size_t least) {
    Buffer buffer;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (buffer.capacity < size) {
      buffer.capacity = std::max(size, least);
      buffer.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(buffer.capacity);
    }
    return buffer;
  }

  void give_back(Buffer buffer) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffer));
  }

 private:
  std::mutex mutex_;
  std::vector<Buffer> free_;
};

// Packs `pages` from the spool as build_part_payload packs their documents, each read straight into its
// place, and seals the result.
Result<SealedBatch> seal_spooled_batch(const pandrel::crypto::Aes256Gcm& cipher, int spool,
                                       std::vector<SpooledPage> pages, std::uint64_t max_sealed_part_bytes,
                                       PackingBuffers& buffers, std::size_t usual_size) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(pages.size());
  for (const SpooledPage& page : pages) sizes.push_back(page.document_size());
  ENGINE_TRY(std::size_t size, part_payload_size(sizes));
  PackingBuffers::Buffer buffer = buffers.take(size, usual_size);
  struct GiveBack {
    PackingBuffers& buffers;
    PackingBuffers::Buffer& buffer;
    ~GiveBack() { buffers.give_back(std::move(buffer)); }
  } give_back{buffers, buffer};
  ENGINE_TRY_VOID(write_part_payload(buffer.bytes.get(), sizes, [&](std::size_t i, std::uint8_t* at) {
    return read_document(spool, pages[i], reinterpret_cast<char*>(at));
  }));
  ENGINE_TRY(SealedBatch sealed, seal_payload(cipher, {buffer.bytes.get(), size}, pages.size(), max_sealed_part_bytes));
  if (sealed.too_large) {
    ENGINE_TRY(sealed.pages, make_documents(spool, std::move(pages)));
  }
  return sealed;
}

// Batches being sealed on the workers, oldest first, each with the page reports that came after it:
// a report waits for the part reports of every batch before it, so the caller hears them in the
// order a build on one thread gives. Written in order on the build's thread.
class SealingPipeline {
 public:
  // `batch_bound` is the document bytes of a usual batch.
  SealingPipeline(WorkerPool& pool, PartWriter& parts, int spool, std::uint64_t batch_bound,
                  SyncBootstrapBuildProgressReporter* reporter)
      : pool_(pool), parts_(parts), spool_(spool), reporter_(reporter), limit_(pool.workers() + 1),
        usual_size_(static_cast<std::size_t>(batch_bound + batch_bound / 64 + 64)) {}
  // Every batch still being sealed is waited for: the workers read the cipher the caller owns.
  ~SealingPipeline() {
    for (auto& batch : in_flight_) {
      if (batch.sealed.valid()) batch.sealed.wait();
    }
  }
  SealingPipeline(const SealingPipeline&) = delete;
  SealingPipeline& operator=(const SealingPipeline&) = delete;

  // Hands `batch` to a worker, which reads its fragments from the spool and seals it; writes the oldest
  // batches first while too many are in flight, and any already sealed.
  Result<void> submit(std::vector<SpooledPage> batch) {
    if (batch.empty()) return {};
    in_flight_.push_back(InFlight{pool_.submit([&cipher = parts_.cipher, &buffers = buffers_, spool = spool_,
                                                batch = std::move(batch), bound = parts_.max_sealed_part_bytes,
                                                usual = usual_size_]() mutable -> Result<SealedBatch> {
                                    return seal_spooled_batch(cipher, spool, std::move(batch), bound, buffers, usual);
                                  }),
                                  {}});
    while (!in_flight_.empty() &&
           (in_flight_.size() > limit_ ||
            in_flight_.front().sealed.wait_for(std::chrono::seconds(0)) == std::future_status::ready)) {
      ENGINE_TRY_VOID(write_oldest());
    }
    return {};
  }

  void report(const SyncBootstrapBuildProgress& progress) {
    if (!reporter_) return;
    if (in_flight_.empty()) reporter_->on_progress(progress);
    else in_flight_.back().reports_after.push_back(progress);
  }

  Result<void> finish() {
    while (!in_flight_.empty()) ENGINE_TRY_VOID(write_oldest());
    return {};
  }

 private:
  struct InFlight {
    std::future<Result<SealedBatch>> sealed;
    std::vector<SyncBootstrapBuildProgress> reports_after;
  };

  // Writes the oldest batch as write_part would: a cancellation poll, then the part (or its halves).
  Result<void> write_oldest() {
    InFlight oldest = std::move(in_flight_.front());
    in_flight_.pop_front();
    // Waited for before anything can return: the worker reads the cipher and the spool the caller owns.
    oldest.sealed.wait();
    ENGINE_TRY_VOID(poll(reporter_));
    ENGINE_TRY(SealedBatch sealed, oldest.sealed.get());
    ENGINE_TRY_VOID(write_sealed_part(parts_, std::move(sealed)));
    for (const auto& progress : oldest.reports_after) reporter_->on_progress(progress);
    return {};
  }

  WorkerPool& pool_;
  PartWriter& parts_;
  int spool_;
  SyncBootstrapBuildProgressReporter* reporter_;
  std::size_t limit_;
  std::size_t usual_size_;
  PackingBuffers buffers_;
  std::deque<InFlight> in_flight_;
};

// The build makes and drops thousands of large blocks (page documents of up to a few MiB, part batches
// of up to 16 MiB, the JSON of list items), on several threads. With glibc's defaults each such block
// is a fresh memory map, or the heap's top is given back as soon as one is freed, so the next block
// finds no memory of its own and every one of its pages is faulted in and zeroed again: that took half
// the time of the pages and parts. Blocks up to the largest the heap serves (32 MiB) come from the heap.
// The setting is process-wide and set once, at the first build: from then on the process's own large
// blocks come from the heap too.
void keep_large_blocks_in_the_heap() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024); });
}

PreparedSyncBootstrapBundle failed_bundle(const std::string& batch_id, const std::string& output_directory,
                                          const EngineError& error) {
  PreparedSyncBootstrapBundle bundle;
  bundle.batchId = batch_id;
  bundle.stagingDirectoryPath = output_directory;
  bundle.uploadSummary.success = false;
  bundle.uploadSummary.errorMessage = error.display();
  return bundle;
}

}  // namespace

void report_progress(SyncBootstrapBuildProgressReporter* reporter, std::string_view phase, std::uint64_t completed,
                     std::uint64_t total, std::uint64_t record_count, std::uint64_t byte_count) {
  if (!reporter) return;
  reporter->on_progress(SyncBootstrapBuildProgress{std::string(phase), completed, total, record_count, byte_count});
}

std::uint64_t count_records(const models::UploadRecords& records) {
  std::unordered_set<std::string_view> people;
  people.reserve(records.contacts.size() + records.self_handles.size());
  for (const auto& [handle, contact] : records.contacts) people.insert(handle);
  for (const auto& handle : records.self_handles) people.insert(handle);
  return people.size() + records.conversations.size() + records.messages.size() + records.calls.size() +
         records.image_assets.size();
}

PreparedSyncBootstrapBundle prepare_sync_bootstrap_bundle_with_progress(
    const std::string& chat_db_path, const std::string& addressbook_db_path, const std::string& user_id,
    const std::string& /*device_id*/, std::span<const std::uint8_t> sync_key, const std::string& batch_id,
    std::int64_t /*operation_seed_ms*/, const std::string& output_directory_path,
    SyncBootstrapBuildProgressReporter* reporter, const BundleLimits& limits) {
  logging::init_engine_logging();
  keep_large_blocks_in_the_heap();
  // The export's pictures are decoded into blocks of megabytes, one after another.
  heap_tops::keep(heap_tops::Tops::KeptForLargeBlocks);
  auto built = build_bundle(chat_db_path, addressbook_db_path, user_id, sync_key, batch_id, output_directory_path,
                            reporter, limits);
  // What the heaps kept for the build's large blocks went back to the system as the build ended; the
  // settings go back to glibc's defaults for the rest of the process.
  heap_tops::keep(heap_tops::Tops::Lean);
  ::malloc_trim(0);
  if (built) return std::move(*built);
  const EngineError& error = built.error();
  if (error.kind() == EngineError::Kind::Cancelled) {
    StagingDirectory::remove_existing(output_directory_path);
  } else {
    logging::warn(kEntryTarget, "sync_bootstrap_prepare_failed", {{"error_type", kEngineErrorType}});
  }
  return failed_bundle(batch_id, output_directory_path, error);
}

Result<PreparedSyncBootstrapBundle> build_bundle(const std::string& chat_db_path,
                                                 const std::string& addressbook_db_path, const std::string& user_id,
                                                 std::span<const std::uint8_t> sync_key, const std::string& batch_id,
                                                 const std::string& output_directory_path,
                                                 SyncBootstrapBuildProgressReporter* reporter,
                                                 const BundleLimits& limits) {
  ENGINE_TRY_VOID(poll(reporter));
  if (sync_key.size() != 32) return EngineError::crypto("sync key must be 32 bytes");
  struct stat st {};
  if (chat_db_path.empty() || ::stat(chat_db_path.c_str(), &st) != 0) return EngineError::upload("chat db path missing");

  report_progress(reporter, "collecting", 0, 0, 0, 0);
  WorkerPool pool(worker_count(limits));
  db::upload::CancelCheck should_cancel = [reporter] { return reporter && reporter->should_cancel(); };
  ENGINE_TRY(db::upload::UploadData exported,
             db::upload::collect_upload_data(chat_db_path, addressbook_db_path, should_cancel, &pool));
  ENGINE_TRY_VOID(poll(reporter));
  const auto& r = exported.records;
  const std::uint64_t n = r.conversations.size() + r.messages.size() + r.calls.size() + r.contacts.size();
  report_progress(reporter, "collected", n, n, n, 0);

  // The heaps give back what the collection's last steps left at their tops before the records are
  // spooled. While they are, the runs of JSON made and dropped on the workers take the memory the
  // freed records leave there (kept, it saved a third of the spooling's time).
  heap_tops::keep(heap_tops::Tops::KeptForLargeBlocks);
  heap_tops::give_back(pool);
  auto written = write_pages_and_parts(user_id, sync_key, batch_id, exported.synced_at, output_directory_path,
                                       std::move(exported.records), reporter, limits, &pool);
  // The workers' heaps give back what they kept for the part batches before the workers end.
  heap_tops::keep(heap_tops::Tops::Lean);
  heap_tops::give_back(pool);
  ENGINE_TRY(PreparedSyncBootstrapBundle bundle, std::move(written));
  bundle.batchId = batch_id;
  bundle.stagingDirectoryPath = output_directory_path;
  bundle.uploadSummary = exported.summary;
  bundle.syncedAt = exported.synced_at;
  return bundle;
}

Result<PreparedSyncBootstrapBundle> write_pages_and_parts(const std::string& user_id,
                                                          std::span<const std::uint8_t> sync_key,
                                                          const std::string& batch_id, std::uint64_t synced_at,
                                                          const std::string& output_directory_path,
                                                          models::UploadRecords records,
                                                          SyncBootstrapBuildProgressReporter* reporter,
                                                          const BundleLimits& limits, WorkerPool* workers) {
  std::optional<WorkerPool> own_pool;
  if (!workers) workers = &own_pool.emplace(worker_count(limits));
  WorkerPool& pool = *workers;
  ENGINE_TRY_VOID(poll(reporter));
  if (sync_key.size() != pandrel::crypto::kSymmetricKeySize) return EngineError::crypto("sync key must be 32 bytes");
  const auto start = std::chrono::steady_clock::now();
  report_progress(reporter, "sanitizing", 0, 0, 0, 0);
  ENGINE_TRY(models::UploadRecords sanitized, sanitize_records(std::move(records)));
  ENGINE_TRY_VOID(poll(reporter));
  const std::uint64_t record_count = count_records(sanitized);
  report_progress(reporter, "planning_pages", 0, record_count, record_count, 0);

  PreparedSyncBootstrapBundle bundle;
  if (record_count == 0) {
    ENGINE_TRY(StagingDirectory staging, StagingDirectory::prepare(output_directory_path));
    RemoveUnlessKept cleanup(staging);
    ENGINE_TRY_VOID(poll(reporter));
    cleanup.keep();
    report_progress(reporter, "bundle_ready", 0, 0, 0, 0);
    bundle.payloadSha256 = std::string(kEmptySha256);
    bundle.bundleBuildMs = whole_ms(std::chrono::steady_clock::now() - start);
    return bundle;
  }

  std::optional<pandrel::crypto::Aes256Gcm> cipher;
  {
    ENGINE_TRY(BatchKey key, derive_batch_key(sync_key, batch_id));
    auto keyed = pandrel::crypto::Aes256Gcm::create(key.bytes());
    if (!keyed) return EngineError::crypto(keyed.error().message);
    cipher.emplace(std::move(*keyed));
  }
  ENGINE_TRY(StagingDirectory staging, StagingDirectory::prepare(output_directory_path));
  RemoveUnlessKept cleanup(staging);

  // The spool has no name in the folder (or loses it at once), so it never outlives the build. It is
  // written through one descriptor and read back at its fragments' offsets through a second.
  ENGINE_TRY(FileDescriptor spool, staging.create_unnamed_file(kSpoolName));
  FileDescriptor read_fd(::dup(spool.get()));
  if (!read_fd.valid()) return io_error(errno);
  auto writer = std::make_unique<BufferedFileSpoolWriter>(std::move(spool));

  paging::CancelCheck should_cancel = [reporter] { return reporter && reporter->should_cancel(); };
  ENGINE_TRY(std::vector<paging::BootstrapPagePlan> plan,
             paging::spool_pages_taking_messages(sanitized, *writer, limits.page_bound, should_cancel, &pool));
  ENGINE_TRY_VOID(writer->flush());
  writer.reset();
  // The collections now live in the spool; only the header's own fields are read from here on. The
  // message records went as their pages were spooled; the rest go before the parts are built, so their
  // memory serves the batches instead.
  sanitized.conversations = {};
  sanitized.calls = {};
  sanitized.contacts = {};
  sanitized.image_assets = {};
  // The part batches and page documents are blocks of megabytes, made and dropped batch after batch:
  // the heaps keep their tops for them, as they did for the runs of JSON.

  const std::uint64_t page_count = plan.size();
  if (page_count > limits.max_pages) {
    return EngineError::upload("bootstrap page count " + std::to_string(page_count) + " exceeds server maximum of " +
                               std::to_string(limits.max_pages));
  }
  report_progress(reporter, "building_parts", 0, page_count, record_count, 0);

  PartWriter parts(*cipher, output_directory_path, page_count, record_count, reporter);
  parts.directory = &staging;
  parts.max_sealed_part_bytes = limits.max_sealed_part_bytes;
  // Pages are batched here by the size of their documents; the workers read the documents' fragments
  // from the spool, pack, compress, seal and hash the batches, and the parts are written here in order
  // as they come back.
  SealingPipeline sealing(pool, parts, read_fd.get(), limits.batch_bound, reporter);
  std::vector<SpooledPage> batch;
  std::uint64_t batch_bytes = 0;
  std::uint64_t document_bytes = 0;
  std::uint64_t spool_offset = 0;
  for (std::uint64_t i = 0; i < page_count; i++) {
    ENGINE_TRY_VOID(poll(reporter));
    ENGINE_TRY(paging::PageEnvelope envelope,
               paging::page_envelope(user_id, synced_at, sanitized, plan[i], static_cast<std::uint32_t>(i),
                                     static_cast<std::uint32_t>(page_count)));
    SpooledPage page{std::move(envelope), spool_offset, plan[i].fragment_length};
    spool_offset += plan[i].fragment_length;
    const std::uint64_t size = page.document_size();
    if (!batch.empty() && batch_bytes + size > limits.batch_bound) {
      ENGINE_TRY_VOID(sealing.submit(std::move(batch)));
      batch.clear();
      batch_bytes = 0;
    }
    document_bytes += size;
    sealing.report(SyncBootstrapBuildProgress{"building_parts", i + 1, page_count, record_count, document_bytes});
    batch_bytes += size;
    batch.push_back(std::move(page));
  }
  ENGINE_TRY_VOID(sealing.submit(std::move(batch)));
  ENGINE_TRY_VOID(sealing.finish());
  ENGINE_TRY_VOID(poll(reporter));

  FinishedParts finished = finish_parts(parts);
  bundle.bundleBuildMs = whole_ms(std::chrono::steady_clock::now() - start);
  report_progress(reporter, "bundle_ready", page_count, page_count, record_count, finished.part_bytes);
  logging::info(kBuildTarget, "sync_bootstrap_prepared",
                {{"batch_id", batch_id},
                 {"record_count", record_count},
                 {"raw_payload_bytes", document_bytes},
                 {"upload_payload_bytes", finished.part_bytes},
                 {"part_count", finished.parts.size()},
                 {"elapsed_ms", bundle.bundleBuildMs}});
  bundle.payloadSha256 = std::move(finished.payload_sha256);
  bundle.parts = std::move(finished.parts);
  bundle.recordCount = record_count;
  bundle.snapshotRecordCount = record_count;
  bundle.rawPayloadBytes = document_bytes;
  bundle.uploadPayloadBytes = finished.part_bytes;
  cleanup.keep();
  return bundle;
}

}  // namespace engine::api::upload::sync_bootstrap
