/*
 * Turns batches of page documents into numbered, encrypted part files and the records that
 * describe them. A batch is packed into one payload, compressed, encrypted and hashed without
 * touching the PartWriter; write_sealed_part then gives it the next number, writes the file and
 * updates the writer's hash, totals and records. A batch whose sealed form is too large goes back
 * through write_part as two halves. Since numbers come from the count of records so far, batches
 * must be written in page order, and finish_parts comes after the last of them.
 */
#include "api/upload/sync_bootstrap/parts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "crypto/encoding.h"
#include "crypto/hkdf.h"
#include "crypto/random.h"
#include "file_descriptor.h"
#include "lzfse/lzfse.h"

namespace engine::api::upload::sync_bootstrap {

namespace fs = std::filesystem;
namespace crypto = pandrel::crypto;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Shifts give the same bytes on any host: 26 becomes 00 00 00 1A. `out` needs room for four bytes.
void put_u32_be(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

// The span points into the page's own string, so it is valid only while that page is neither
// changed, moved nor destroyed.
std::span<const std::uint8_t> page_bytes(const transport::SerializedBootstrapPage& page) {
  return {reinterpret_cast<const std::uint8_t*>(page.bytes.data()), page.bytes.size()};
}

bool cancelled(const PartWriter& writer) { return writer.reporter != nullptr && writer.reporter->should_cancel(); }

// Reads the running totals from the writer, so they must be brought up to date before the call.
void report_building_parts(const PartWriter& writer) {
  if (writer.reporter == nullptr) return;
  writer.reporter->on_progress(SyncBootstrapBuildProgress{
      "building_parts", writer.pages_packed, writer.page_count, writer.record_count, writer.part_bytes});
}

std::string part_file_name(std::uint32_t part_number) {
  char name[32];
  // Five digits is a minimum width: part 100000 becomes "part-100000.bin". The longest 32-bit
  // number needs 20 bytes with the terminator, so the buffer cannot cut a name short.
  std::snprintf(name, sizeof name, "part-%05u.bin", static_cast<unsigned>(part_number));
  return name;
}

// "part-00001.bin" -> "part-00001.bin.tmp": the extension followed by ".tmp"; a name without an
// extension counts as having the extension "payload".
fs::path temporary_path_for(const fs::path& path) {
  std::string extension = path.extension().string();
  // Without its dot, the bare "." extension of a name such as "a." becomes empty as well, and the
  // result is "a.payload.tmp".
  if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  if (extension.empty()) extension = "payload";
  fs::path temporary = path;
  temporary.replace_extension(extension + ".tmp");
  return temporary;
}

// Call it directly after the failing call, before anything else can change errno.
EngineError io_error_from_errno() { return EngineError::io(std::error_code(errno, std::generic_category())); }

// Writes all of `bytes` to `file` and closes it, reporting a deferred write error of the close.
Result<void> write_whole_file(FileDescriptor file, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  // write may take only part of the bytes, so the loop goes on from `done`; an interrupted call is
  // repeated. Empty input skips the loop and only closes the file.
  while (done < bytes.size()) {
    ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error_from_errno();
    }
    done += static_cast<std::size_t>(n);
  }
  if (!file.close()) return io_error_from_errno();
  return {};
}

// Writes the sealed bytes as the part file `name` in `directory`: a new temporary file beside it
// first, then renamed over the final name, so the final name only ever names a complete part. A
// stale or planted temporary name is removed as a name first; a failed write removes the file.
Result<void> write_part_file(const StagingDirectory& directory, const std::string& name,
                             std::span<const std::uint8_t> bytes) {
  const std::string temporary = temporary_path_for(name).string();
  directory.remove_file(temporary);
  ENGINE_TRY(FileDescriptor file, directory.create_file(temporary));
  auto written = write_whole_file(std::move(file), bytes);
  // Reached only once the write and the close have succeeded, so an error reported late by the
  // close still keeps the final name from being replaced.
  if (written) written = directory.rename(temporary, name);
  if (!written) directory.remove_file(temporary);
  return written;
}

// A directory supplied by the caller wins over the output path. Otherwise the folder is opened for
// the first part and reused for later ones. The pointer may lead into the writer itself, so it
// must not be kept after the writer is moved or destroyed.
Result<const StagingDirectory*> part_directory(PartWriter& writer) {
  if (writer.directory != nullptr) return writer.directory;
  if (writer.output_directory.empty()) return EngineError::upload("bootstrap output path missing parent");
  if (!writer.opened_directory) {
    ENGINE_TRY(StagingDirectory opened, StagingDirectory::open_or_create(writer.output_directory));
    writer.opened_directory.emplace(std::move(opened));
  }
  return &*writer.opened_directory;
}

}  // namespace

Result<BatchKey> derive_batch_key(std::span<const std::uint8_t> sync_key, std::string_view batch_id) {
  if (sync_key.size() != crypto::kSymmetricKeySize) return EngineError::crypto("sync key must be 32 bytes");
  // The batch id is appended without separator or terminator: "b1" gives the 14 bytes
  // "chunk-batch:b1". Another id therefore yields another key from the same sync key.
  std::string info(kBatchKeyInfoPrefix);
  info.append(batch_id);
  crypto::SecretBytes derived(crypto::kSymmetricKeySize);
  if (!crypto::hkdf_sha256_into(sync_key, {}, std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()),
                                derived.span())) {
    return EngineError::crypto("bootstrap batch hkdf expand failed");
  }
  auto key = crypto::SymmetricKey::fromBytes(std::move(derived));
  if (!key) return EngineError::crypto("bootstrap batch hkdf expand failed");
  return std::move(*key);
}

std::string encode_hex(std::span<const std::uint8_t> bytes) { return crypto::to_hex(bytes); }

// Two documents of 10 and 20 bytes give 26 + 4 + (4 + 10) + (4 + 20) = 68. A single document has
// no framing, so its length is returned before the 32-bit checks; seal_chunk checks the payload's
// length itself.
Result<std::size_t> part_payload_size(std::span<const std::uint64_t> document_sizes) {
  if (document_sizes.size() == 1) return static_cast<std::size_t>(document_sizes.front());
  if (document_sizes.size() > kU32Max) return EngineError::upload("packed bootstrap page count exceeds u32");
  std::size_t total = kPackedPartMagic.size() + 4;
  for (std::uint64_t size : document_sizes) {
    if (size > kU32Max) return EngineError::upload("packed bootstrap page payload length exceeds u32");
    total += 4 + static_cast<std::size_t>(size);
  }
  return total;
}

// Does no range checks of its own: the sizes must be the ones part_payload_size accepted, or the
// 32-bit casts would cut them off. For documents of 10 and 20 bytes the lengths go to offsets 30
// and 44 and the documents to 34 and 48.
Result<void> write_part_payload(std::uint8_t* out, std::span<const std::uint64_t> document_sizes,
                                const std::function<Result<void>(std::size_t, std::uint8_t*)>& write_document) {
  if (document_sizes.size() == 1) return write_document(0, out);
  std::memcpy(out, kPackedPartMagic.data(), kPackedPartMagic.size());
  out += kPackedPartMagic.size();
  put_u32_be(out, static_cast<std::uint32_t>(document_sizes.size()));
  out += 4;
  for (std::size_t i = 0; i < document_sizes.size(); i++) {
    put_u32_be(out, static_cast<std::uint32_t>(document_sizes[i]));
    out += 4;
    ENGINE_TRY_VOID(write_document(i, out));
    // Moves on by the declared size, whatever the callback wrote, so the callback must fill
    // exactly that many bytes.
    out += document_sizes[i];
  }
  return {};
}

// Works in two passes, first measuring and then copying, so the buffer never has to grow while it
// is filled.
Result<std::vector<std::uint8_t>> build_part_payload(std::span<const transport::SerializedBootstrapPage> batch) {
  std::vector<std::uint64_t> sizes;
  sizes.reserve(batch.size());
  for (const auto& page : batch) sizes.push_back(page.bytes.size());
  ENGINE_TRY(std::size_t total, part_payload_size(sizes));
  std::vector<std::uint8_t> payload(total);
  ENGINE_TRY_VOID(write_part_payload(payload.data(), sizes, [&](std::size_t i, std::uint8_t* at) -> Result<void> {
    std::memcpy(at, batch[i].bytes.data(), batch[i].bytes.size());
    return {};
  }));
  return payload;
}

Result<SealedChunk> seal_chunk(const crypto::Aes256Gcm& cipher, std::span<const std::uint8_t> payload,
                               std::uint32_t sequence) {
  // The record carries both sizes as 32-bit values; a payload past that cannot be described.
  if (payload.size() > kU32Max) return EngineError::upload("packed bootstrap page payload length exceeds u32");

  SealedChunk chunk;
  chunk.sequence = sequence;
  chunk.uncompressed_size = static_cast<std::uint32_t>(payload.size());
  // Compression has to come before encryption, because ciphertext looks random and no longer
  // shrinks.
  chunk.ciphertext = pandrel::lzfse::encode(payload);
  // Checked again after compression, since data that does not compress can come out longer than it
  // went in.
  if (chunk.ciphertext.size() > kU32Max) {
    return EngineError::upload("packed bootstrap page payload length exceeds u32");
  }
  chunk.compressed_size = static_cast<std::uint32_t>(chunk.ciphertext.size());

  // Drawn anew for each chunk: using a nonce twice under one key breaks both the secrecy and the
  // authentication of AES-GCM.
  auto nonce = crypto::random_array<crypto::kAesGcmNonceSize>();
  if (!nonce.ok()) return EngineError::crypto("failed to generate chunk nonce");
  chunk.nonce = *nonce;

  // GCM keeps the length and returns the tag separately, so the compressed size taken above still
  // matches the ciphertext.
  auto tag = cipher.seal_in_place(chunk.ciphertext, chunk.nonce);
  if (!tag.ok()) return EngineError::crypto("failed to encrypt chunk in place: " + tag.error().message);
  chunk.tag = *tag;

  auto id = crypto::uuid_v4();
  if (!id.ok()) return EngineError::crypto("failed to generate chunk id");
  chunk.chunk_id = std::move(*id);
  return chunk;
}

Result<SealedBatch> seal_payload(const crypto::Aes256Gcm& cipher, std::span<const std::uint8_t> payload,
                                 std::size_t page_count, std::uint64_t max_sealed_part_bytes) {
  SealedBatch sealed;
  sealed.page_count = page_count;
  // The 0 only fills the field, as the position is not known yet; write_sealed_part takes the
  // record's sequence from the number of parts written.
  ENGINE_TRY(sealed.chunk, seal_chunk(cipher, payload, 0));
  // The limit is inclusive: with 6,291,456, a part of exactly that size passes and one byte more
  // is marked. The hash is skipped for a marked part because its ciphertext will be thrown away.
  if (sealed.chunk.ciphertext.size() > max_sealed_part_bytes) {
    sealed.too_large = true;
    return sealed;
  }
  sealed.sha256 = encode_hex(crypto::sha256(sealed.chunk.ciphertext));
  return sealed;
}

Result<SealedBatch> seal_batch(const crypto::Aes256Gcm& cipher, std::vector<transport::SerializedBootstrapPage> batch,
                               std::uint64_t max_sealed_part_bytes) {
  SealedBatch sealed;
  {
    // A single page is sealed straight from its document; several are packed first.
    std::vector<std::uint8_t> packed;
    // front() needs a non-empty batch. `payload` only views the batch or `packed`, so both must
    // stay in place until sealing is done.
    std::span<const std::uint8_t> payload = page_bytes(batch.front());
    if (batch.size() > 1) {
      ENGINE_TRY(packed, build_part_payload(batch));
      payload = packed;
    }
    ENGINE_TRY(sealed, seal_payload(cipher, payload, batch.size(), max_sealed_part_bytes));
  }
  // The move waits until the block above has ended, when no view into the pages is in use any
  // more.
  if (sealed.too_large) sealed.pages = std::move(batch);
  return sealed;
}

Result<void> write_sealed_part(PartWriter& writer, SealedBatch sealed) {
  const std::size_t recorded = writer.parts.size();
  if (recorded > kU32Max) return EngineError::upload("bootstrap transport part index exceeds u32");
  const auto sequence = static_cast<std::uint32_t>(recorded);

  if (sealed.too_large) {
    // One page cannot be halved, so the build fails here; this also ends the recursion. The number
    // in the message counts from zero.
    if (sealed.page_count == 1) {
      return EngineError::upload("bootstrap page " + std::to_string(sequence) + " encrypted size " +
                                 std::to_string(sealed.chunk.ciphertext.size()) + " exceeds server maximum of " +
                                 std::to_string(writer.max_sealed_part_bytes));
    }
    // Too large: drop this sealing and write the two halves, earlier pages first. A discarded
    // attempt writes no file and takes no part number.
    std::vector<transport::SerializedBootstrapPage> batch = std::move(sealed.pages);
    sealed = SealedBatch{};
    // Five pages split into 2 and 3, and the 3 into 1 and 2 if still too large. `pages` must hold
    // the whole batch here: from an empty list both halves would be empty and nothing would be
    // written.
    const std::size_t first_half = batch.size() / 2;
    std::vector<transport::SerializedBootstrapPage> tail(std::make_move_iterator(batch.begin() + first_half),
                                                         std::make_move_iterator(batch.end()));
    batch.resize(first_half);
    ENGINE_TRY_VOID(write_part(writer, std::move(batch)));
    return write_part(writer, std::move(tail));
  }

  // Polled before the file is made, so a cancel during sealing leaves no file for this part. The
  // split above needs no poll, since write_part does it for each half.
  if (cancelled(writer)) return EngineError::cancelled();

  const std::uint32_t part_number = sequence + 1;
  const std::string name = part_file_name(part_number);
  // Used for the record only, while the file is made through the directory object; a directory
  // supplied by the caller must therefore be the same folder as output_directory.
  const fs::path path = fs::path(writer.output_directory) / name;

  ENGINE_TRY(const StagingDirectory* directory, part_directory(writer));
  const std::vector<std::uint8_t>& ciphertext = sealed.chunk.ciphertext;
  ENGINE_TRY_VOID(write_part_file(*directory, name, ciphertext));
  // Updated only after the file is in place, so a failed write leaves the hash, the totals and the
  // records as they were.
  writer.payload_hash.update(ciphertext);

  PreparedSyncBootstrapBundlePart record;
  record.partNumber = part_number;
  record.sequence = sequence;
  record.chunkId = std::move(sealed.chunk.chunk_id);
  record.iv.assign(sealed.chunk.nonce.begin(), sealed.chunk.nonce.end());
  record.authTag.assign(sealed.chunk.tag.begin(), sealed.chunk.tag.end());
  record.compressedSize = sealed.chunk.compressed_size;
  record.originalSize = sealed.chunk.uncompressed_size;
  record.sizeBytes = ciphertext.size();
  record.sha256 = std::move(sealed.sha256);
  record.filePath = path.string();

  writer.part_bytes += record.sizeBytes;
  // The record is moved away here, so its size has to be added to the total first.
  writer.parts.push_back(std::move(record));
  writer.pages_packed += sealed.page_count;
  // Comes last so that the reported counts include this part.
  report_building_parts(writer);
  return {};
}

Result<void> write_part(PartWriter& writer, std::vector<transport::SerializedBootstrapPage> batch) {
  // Polled before the empty check, so a cancelled build returns the cancellation even for an empty
  // batch.
  if (cancelled(writer)) return EngineError::cancelled();
  if (batch.empty()) return {};
  if (writer.parts.size() > kU32Max) return EngineError::upload("bootstrap transport part index exceeds u32");
  ENGINE_TRY(SealedBatch sealed, seal_batch(writer.cipher, std::move(batch), writer.max_sealed_part_bytes));
  return write_sealed_part(writer, std::move(sealed));
}

// Call it once, after the last part: the hash is finalised and the records are moved out. If no
// part was written, the hash is that of empty input.
FinishedParts finish_parts(PartWriter& writer) {
  FinishedParts finished;
  finished.payload_sha256 = encode_hex(writer.payload_hash.finish());
  finished.part_bytes = writer.part_bytes;
  finished.parts = std::move(writer.parts);
  writer.parts.clear();
  return finished;
}

}  // namespace engine::api::upload::sync_bootstrap
