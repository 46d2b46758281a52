// Part files of a snapshot bundle: batches of page documents packed into one payload, compressed with
// LZFSE, sealed with AES-256-GCM under the bundle's batch key, and written as "part-00001.bin",
// "part-00002.bin", ... in the output directory. The nonce, tag, sizes and SHA-256 of each file go
// into its PreparedSyncBootstrapBundlePart record; nothing but the ciphertext is in the file.
//
// Payload of a part, before compression:
//   one page:    the page document unchanged
//   n >= 2:      "PANDREL_BOOTSTRAP_PART_V1\n" (26 bytes), n (u32 big-endian), then per page its
//                length (u32 big-endian) and its bytes; nothing else.
// A page document starts with "{", so a reader tells the two forms apart by the magic.
//
// A PartWriter is used by the bundle build's thread alone. Sealing (`seal_chunk`, `seal_batch`) needs
// nothing of the writer and may run on any thread at once; the build hands batches to its workers
// and writes them, in order, with `write_sealed_part`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "api/upload/sync_bootstrap/transport.h"
#include "api/upload/sync_bootstrap/staging.h"
#include "crypto/aes_gcm.h"
#include "crypto/sha256.h"
#include "crypto/symmetric_key.h"
#include "result.h"

namespace engine::api::upload::sync_bootstrap {

// "PANDREL_BOOTSTRAP_PART_V1" and a line feed.
inline constexpr std::string_view kPackedPartMagic = "PANDREL_BOOTSTRAP_PART_V1\n";
static_assert(kPackedPartMagic.size() == 26);

// The largest sealed part the service accepts: 6 MiB.
inline constexpr std::uint64_t kMaxSealedPartBytes = 6291456;

inline constexpr std::string_view kBatchKeyInfoPrefix = "chunk-batch:";

// Held only in wiped storage: it seals every part of the bundle.
using BatchKey = pandrel::crypto::SymmetricKey;

// HKDF-SHA256 of the sync key with an empty salt and the info "chunk-batch:" + batch id, 32 bytes.
// A sync key of any length but 32 bytes fails with the crypto failure "sync key must be 32 bytes"
// (an empty or short key would seal under a key anyone can compute); a failed derivation with
// "bootstrap batch hkdf expand failed".
Result<BatchKey> derive_batch_key(std::span<const std::uint8_t> sync_key, std::string_view batch_id);

// Two lowercase hexadecimal digits per byte, most significant nibble first.
std::string encode_hex(std::span<const std::uint8_t> bytes);

// The payload of a batch: a single page unchanged, or the packed form above, built in one allocation
// of exactly its final length. Fails with the upload failures "packed bootstrap page count exceeds
// u32" and "packed bootstrap page payload length exceeds u32".
Result<std::vector<std::uint8_t>> build_part_payload(std::span<const transport::SerializedBootstrapPage> batch);

// The length of that payload for pages whose documents have these lengths, with the same failures.
Result<std::size_t> part_payload_size(std::span<const std::uint64_t> document_sizes);
// Writes that payload at `out`, which holds part_payload_size bytes: the packed form's framing here,
// and each document by `write_document(i, at)`, which puts document i's bytes at `at`.
Result<void> write_part_payload(std::uint8_t* out, std::span<const std::uint64_t> document_sizes,
                                const std::function<Result<void>(std::size_t, std::uint8_t*)>& write_document);

// One sealed payload, before it is given a file.
struct SealedChunk {
  std::string chunk_id;         // random version 4 UUID, lowercase hyphenated
  pandrel::crypto::AesGcmNonce nonce{};
  pandrel::crypto::AesGcmTag tag{};
  std::uint32_t sequence = 0;
  std::uint32_t compressed_size = 0;    // LZFSE output length, equal to the ciphertext length
  std::uint32_t uncompressed_size = 0;  // payload length
  std::vector<std::uint8_t> ciphertext;
};

// Compresses `payload` with LZFSE and encrypts the result in place with AES-256-GCM under `cipher`,
// a fresh random nonce and no additional data; draws a fresh chunk id. Crypto failures carry the
// texts "failed to generate chunk nonce" and "failed to encrypt chunk in place: {}".
Result<SealedChunk> seal_chunk(const pandrel::crypto::Aes256Gcm& cipher, std::span<const std::uint8_t> payload,
                               std::uint32_t sequence);

// The part-writing state of one bundle build. `cipher` and `reporter` must outlive the writer.
struct PartWriter {
  PartWriter(const pandrel::crypto::Aes256Gcm& cipher, std::string output_directory, std::uint64_t page_count,
             std::uint64_t record_count, SyncBootstrapBuildProgressReporter* reporter)
      : cipher(cipher), output_directory(std::move(output_directory)), page_count(page_count),
        record_count(record_count), reporter(reporter) {}

  std::vector<PreparedSyncBootstrapBundlePart> parts;  // in part-number order
  const pandrel::crypto::Aes256Gcm& cipher;            // keyed with the batch key
  std::string output_directory;
  pandrel::crypto::Sha256 payload_hash;  // over every part file's bytes, in the order written
  std::uint64_t part_bytes = 0;          // total size of the part files written
  std::uint64_t pages_packed = 0;        // pages already packed into written parts
  std::uint64_t page_count = 0;
  std::uint64_t record_count = 0;
  SyncBootstrapBuildProgressReporter* reporter = nullptr;  // may be null: never cancels, reports nothing
  // The checked output folder the parts are made in; must outlive the writer. When null, the first
  // part opens `output_directory` itself (creating it owner-only when missing) and keeps it open.
  const StagingDirectory* directory = nullptr;
  std::optional<StagingDirectory> opened_directory;
  // The largest sealed part written; a larger one is split, or fails when it holds a single page.
  // Only tests change it.
  std::uint64_t max_sealed_part_bytes = kMaxSealedPartBytes;
};

// A batch packed and sealed, waiting for its turn to become a part file. The sequence is given when
// it is written, so batches can be sealed in any order.
struct SealedBatch {
  std::size_t page_count = 0;
  SealedChunk chunk;
  std::string sha256;  // of the ciphertext, hex; empty when the sealed form is too large
  // The page documents, kept only when the sealed form is larger than the limit, for the split.
  std::vector<transport::SerializedBootstrapPage> pages;
  bool too_large = false;
};

// Packs and seals a non-empty `batch` (write_part's steps before the size check). Touches no shared
// state: safe on any thread, with one keyed cipher shared by several at once.
Result<SealedBatch> seal_batch(const pandrel::crypto::Aes256Gcm& cipher,
                               std::vector<transport::SerializedBootstrapPage> batch,
                               std::uint64_t max_sealed_part_bytes);

// Seals `payload`, the packed form of `page_count` pages (a single page's document when there is one),
// as seal_batch does. A sealed form larger than the limit comes back marked too large, without pages:
// the caller adds them for the split.
Result<SealedBatch> seal_payload(const pandrel::crypto::Aes256Gcm& cipher, std::span<const std::uint8_t> payload,
                                 std::size_t page_count, std::uint64_t max_sealed_part_bytes);

// Writes a sealed batch as the next part, or splits it as write_part does when it is too large; the
// rest of write_part's steps after sealing (cancellation poll, file, hashes, record, report).
Result<void> write_sealed_part(PartWriter& writer, SealedBatch sealed);

// Consumes `batch` (page documents in page order) and writes it as one part, or, when its sealed
// form is larger than the limit, as the parts of its first ⌊n/2⌋ and remaining ⌈n/2⌉ pages, halving
// again as needed. Each part file is written as "<name>.tmp" and renamed into place; its record is
// appended and "building_parts" (pages packed, page count, record count, part bytes) is reported.
// Every file is made inside the checked output folder, new and owner-only; a name planted there (a
// file or a link) is replaced, never written through. Polls the reporter's should_cancel() before
// packing and after sealing. An empty batch writes nothing. On error, parts already written stay
// (the bundle build removes the folder); the ".tmp" file of a failed write or rename is removed.
Result<void> write_part(PartWriter& writer, std::vector<transport::SerializedBootstrapPage> batch);

struct FinishedParts {
  std::string payload_sha256;  // SHA-256 of all part files concatenated in part-number order, hex
  std::uint64_t part_bytes = 0;
  std::vector<PreparedSyncBootstrapBundlePart> parts;
};

// Finalises the running hash and hands back the totals and the records; the writer is spent.
FinishedParts finish_parts(PartWriter& writer);

}  // namespace engine::api::upload::sync_bootstrap
