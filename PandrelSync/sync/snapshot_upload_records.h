// The records of a snapshot upload (start, presign parts, finalize) and the manifest of a stored
// snapshot, with their JSON forms.
//
// Every record is an immutable value: all fields are given to the constructor, in the order of
// the JSON form, and read through accessors of the same names. Integers are signed 64-bit.
//
// JSON: `encode` (requests and their parts only) writes every required member and an optional one
// only when it holds a value, in the order below, never null. `decode` (every record) requires
// every non-optional key (missing: key not found; null: value not found; wrong JSON type: type
// mismatch; a number that does not fit: data corrupted), reads an optional key missing or null as
// none, fills in no defaults and ignores members it does not know. It reads the keys in order, so
// the first offending one names the error. Decoders throw coding::JSONDecodingError; use
// coding::decodeJSON<Record>(text) to get it as a value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_coding.h"
#include "sync/sync_enumerations.h"

namespace pandrel::sync {

// Names of upload verification schemes.
namespace SyncV5UploadVerification {
// Per-part SHA-256 verification by the storage that receives the parts.
inline constexpr std::string_view s3SHA256V1 = "s3_sha256_v1";
}  // namespace SyncV5UploadVerification

// Start a snapshot upload:
// {"snapshot_id"?, "pair_id", "snapshot_kind", "base_seq", "covers_through_seq", "total_bytes",
//  "payload_sha256", "preferred_part_size_bytes"?, "record_count"?, "message_count"?, "chunk_count"?}
class SyncV5SnapshotStartRequest {
 public:
  SyncV5SnapshotStartRequest(std::optional<std::string> snapshotId, std::string pairId, SyncV5SnapshotKind snapshotKind,
                             std::int64_t baseSeq, std::int64_t coversThroughSeq, std::int64_t totalBytes,
                             std::string payloadSha256, std::optional<std::int64_t> preferredPartSizeBytes,
                             std::optional<std::int64_t> recordCount, std::optional<std::int64_t> messageCount,
                             std::optional<std::int64_t> chunkCount);

  // Left out when the server should choose; its answer always names the snapshot.
  const std::optional<std::string>& snapshotId() const { return snapshotId_; }
  const std::string& pairId() const { return pairId_; }
  SyncV5SnapshotKind snapshotKind() const { return snapshotKind_; }
  // The event sequence numbers the snapshot covers.
  std::int64_t baseSeq() const { return baseSeq_; }
  std::int64_t coversThroughSeq() const { return coversThroughSeq_; }
  // Size and SHA-256 digest (text) of the whole payload.
  std::int64_t totalBytes() const { return totalBytes_; }
  const std::string& payloadSha256() const { return payloadSha256_; }
  const std::optional<std::int64_t>& preferredPartSizeBytes() const { return preferredPartSizeBytes_; }
  const std::optional<std::int64_t>& recordCount() const { return recordCount_; }
  const std::optional<std::int64_t>& messageCount() const { return messageCount_; }
  const std::optional<std::int64_t>& chunkCount() const { return chunkCount_; }

  static SyncV5SnapshotStartRequest decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;

 private:
  std::optional<std::string> snapshotId_;
  std::string pairId_;
  SyncV5SnapshotKind snapshotKind_;
  std::int64_t baseSeq_;
  std::int64_t coversThroughSeq_;
  std::int64_t totalBytes_;
  std::string payloadSha256_;
  std::optional<std::int64_t> preferredPartSizeBytes_;
  std::optional<std::int64_t> recordCount_;
  std::optional<std::int64_t> messageCount_;
  std::optional<std::int64_t> chunkCount_;
};

// Answer to a start: {"snapshot_id", "uploaded_part_numbers", "upload_verification"?}
class SyncV5SnapshotStartResponse {
 public:
  SyncV5SnapshotStartResponse(std::string snapshotId, std::vector<std::int64_t> uploadedPartNumbers,
                              std::optional<std::string> uploadVerification);

  const std::string& snapshotId() const { return snapshotId_; }
  // Parts the server already holds, so that a resumed upload can skip them.
  const std::vector<std::int64_t>& uploadedPartNumbers() const { return uploadedPartNumbers_; }
  // A scheme of SyncV5UploadVerification, or none.
  const std::optional<std::string>& uploadVerification() const { return uploadVerification_; }

  static SyncV5SnapshotStartResponse decode(const coding::JSONValueReader& reader);

 private:
  std::string snapshotId_;
  std::vector<std::int64_t> uploadedPartNumbers_;
  std::optional<std::string> uploadVerification_;
};

// Size and digest of one part to be pre-signed: {"part_number", "size_bytes", "sha256"}
class SyncV5SnapshotPresignPart {
 public:
  SyncV5SnapshotPresignPart(std::int64_t partNumber, std::int64_t sizeBytes, std::string sha256);

  std::int64_t partNumber() const { return partNumber_; }
  std::int64_t sizeBytes() const { return sizeBytes_; }
  const std::string& sha256() const { return sha256_; }

  static SyncV5SnapshotPresignPart decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;

 private:
  std::int64_t partNumber_;
  std::int64_t sizeBytes_;
  std::string sha256_;
};

// Ask for upload addresses: {"part_numbers", "parts"?}. The snapshot id travels beside it.
// No `parts` leaves the key out; an empty list writes "parts": [].
class SyncV5SnapshotPresignPartsRequest {
 public:
  SyncV5SnapshotPresignPartsRequest(std::vector<std::int64_t> partNumbers,
                                    std::optional<std::vector<SyncV5SnapshotPresignPart>> parts);

  const std::vector<std::int64_t>& partNumbers() const { return partNumbers_; }
  const std::optional<std::vector<SyncV5SnapshotPresignPart>>& parts() const { return parts_; }

  static SyncV5SnapshotPresignPartsRequest decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;

 private:
  std::vector<std::int64_t> partNumbers_;
  std::optional<std::vector<SyncV5SnapshotPresignPart>> parts_;
};

// HTTP header name to value.
using SyncV5UploadHeaders = std::map<std::string, std::string>;

// Upload address of one part: {"part_number", "upload_url", "upload_headers"?}
class SyncV5SnapshotPresignedPart {
 public:
  SyncV5SnapshotPresignedPart(std::int64_t partNumber, std::string uploadURL,
                              std::optional<SyncV5UploadHeaders> uploadHeaders);

  std::int64_t partNumber() const { return partNumber_; }
  const std::string& uploadURL() const { return uploadURL_; }
  // Headers the upload of this part must carry. None and an empty dictionary are different values.
  const std::optional<SyncV5UploadHeaders>& uploadHeaders() const { return uploadHeaders_; }

  static SyncV5SnapshotPresignedPart decode(const coding::JSONValueReader& reader);

 private:
  std::int64_t partNumber_;
  std::string uploadURL_;
  std::optional<SyncV5UploadHeaders> uploadHeaders_;
};

// {"snapshot_id", "parts"}
class SyncV5SnapshotPresignPartsResponse {
 public:
  SyncV5SnapshotPresignPartsResponse(std::string snapshotId, std::vector<SyncV5SnapshotPresignedPart> parts);

  const std::string& snapshotId() const { return snapshotId_; }
  const std::vector<SyncV5SnapshotPresignedPart>& parts() const { return parts_; }

  static SyncV5SnapshotPresignPartsResponse decode(const coding::JSONValueReader& reader);

 private:
  std::string snapshotId_;
  std::vector<SyncV5SnapshotPresignedPart> parts_;
};

// One uploaded part as reported at finalization:
// {"part_number", "sequence", "chunk_id", "iv_b64", "auth_tag_b64", "compressed_size",
//  "original_size", "size_bytes", "sha256", "etag"?}
class SyncV5SnapshotFinalizePart {
 public:
  SyncV5SnapshotFinalizePart(std::int64_t partNumber, std::int64_t sequence, std::string chunkId, std::string ivB64,
                             std::string authTagB64, std::int64_t compressedSize, std::int64_t originalSize,
                             std::int64_t sizeBytes, std::string sha256, std::optional<std::string> etag);

  std::int64_t partNumber() const { return partNumber_; }
  std::int64_t sequence() const { return sequence_; }
  const std::string& chunkId() const { return chunkId_; }
  // Nonce and tag of the sealed part, standard base64.
  const std::string& ivB64() const { return ivB64_; }
  const std::string& authTagB64() const { return authTagB64_; }
  // Sizes after and before compression, and of the stored (sealed) part.
  std::int64_t compressedSize() const { return compressedSize_; }
  std::int64_t originalSize() const { return originalSize_; }
  std::int64_t sizeBytes() const { return sizeBytes_; }
  const std::string& sha256() const { return sha256_; }
  // The storage's entity tag of the uploaded part, when known.
  const std::optional<std::string>& etag() const { return etag_; }

  static SyncV5SnapshotFinalizePart decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;

 private:
  std::int64_t partNumber_;
  std::int64_t sequence_;
  std::string chunkId_;
  std::string ivB64_;
  std::string authTagB64_;
  std::int64_t compressedSize_;
  std::int64_t originalSize_;
  std::int64_t sizeBytes_;
  std::string sha256_;
  std::optional<std::string> etag_;
};

// {"parts", "upload_verification"?}. The snapshot id travels beside it.
class SyncV5SnapshotFinalizeRequest {
 public:
  SyncV5SnapshotFinalizeRequest(std::vector<SyncV5SnapshotFinalizePart> parts,
                                std::optional<std::string> uploadVerification);

  const std::vector<SyncV5SnapshotFinalizePart>& parts() const { return parts_; }
  const std::optional<std::string>& uploadVerification() const { return uploadVerification_; }

  static SyncV5SnapshotFinalizeRequest decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;

 private:
  std::vector<SyncV5SnapshotFinalizePart> parts_;
  std::optional<std::string> uploadVerification_;
};

// {"status"}
class SyncV5SnapshotFinalizeResponse {
 public:
  explicit SyncV5SnapshotFinalizeResponse(SyncV5SnapshotStatus status);

  SyncV5SnapshotStatus status() const { return status_; }

  static SyncV5SnapshotFinalizeResponse decode(const coding::JSONValueReader& reader);

 private:
  SyncV5SnapshotStatus status_;
};

// One downloadable part of a stored snapshot:
// {"part_number", "s3_url", "chunk_id", "iv_b64", "auth_tag_b64", "compressed_size",
//  "original_size", "ciphertext_bytes", "sha256"}
class SyncV5SnapshotPart {
 public:
  SyncV5SnapshotPart(std::int64_t partNumber, std::string s3URL, std::string chunkId, std::string ivB64,
                     std::string authTagB64, std::int64_t compressedSize, std::int64_t originalSize,
                     std::int64_t ciphertextBytes, std::string sha256);

  std::int64_t partNumber() const { return partNumber_; }
  // Where the part is downloaded from.
  const std::string& s3URL() const { return s3URL_; }
  const std::string& chunkId() const { return chunkId_; }
  const std::string& ivB64() const { return ivB64_; }
  const std::string& authTagB64() const { return authTagB64_; }
  std::int64_t compressedSize() const { return compressedSize_; }
  std::int64_t originalSize() const { return originalSize_; }
  // Size of the sealed part.
  std::int64_t ciphertextBytes() const { return ciphertextBytes_; }
  const std::string& sha256() const { return sha256_; }

  static SyncV5SnapshotPart decode(const coding::JSONValueReader& reader);

 private:
  std::int64_t partNumber_;
  std::string s3URL_;
  std::string chunkId_;
  std::string ivB64_;
  std::string authTagB64_;
  std::int64_t compressedSize_;
  std::int64_t originalSize_;
  std::int64_t ciphertextBytes_;
  std::string sha256_;
};

// A stored snapshot:
// {"snapshot_id", "pair_id", "stream", "snapshot_kind", "base_seq", "covers_through_seq",
//  "source_device_id", "status", "record_count", "message_count", "chunk_count", "total_bytes",
//  "payload_sha256", "key_epoch"?, "upload_verification"?, "created_at", "finalized_at"?, "parts"}
class SyncV5SnapshotManifest {
 public:
  SyncV5SnapshotManifest(std::string snapshotId, std::string pairId, SyncStream stream,
                         SyncV5SnapshotKind snapshotKind, std::int64_t baseSeq, std::int64_t coversThroughSeq,
                         std::string sourceDeviceId, SyncV5SnapshotStatus status, std::int64_t recordCount,
                         std::int64_t messageCount, std::int64_t chunkCount, std::int64_t totalBytes,
                         std::string payloadSha256, std::optional<std::string> keyEpoch,
                         std::optional<std::string> uploadVerification, std::string createdAt,
                         std::optional<std::string> finalizedAt, std::vector<SyncV5SnapshotPart> parts);

  const std::string& snapshotId() const { return snapshotId_; }
  const std::string& pairId() const { return pairId_; }
  SyncStream stream() const { return stream_; }
  SyncV5SnapshotKind snapshotKind() const { return snapshotKind_; }
  std::int64_t baseSeq() const { return baseSeq_; }
  std::int64_t coversThroughSeq() const { return coversThroughSeq_; }
  // The device that uploaded the snapshot.
  const std::string& sourceDeviceId() const { return sourceDeviceId_; }
  SyncV5SnapshotStatus status() const { return status_; }
  std::int64_t recordCount() const { return recordCount_; }
  std::int64_t messageCount() const { return messageCount_; }
  std::int64_t chunkCount() const { return chunkCount_; }
  std::int64_t totalBytes() const { return totalBytes_; }
  const std::string& payloadSha256() const { return payloadSha256_; }
  const std::optional<std::string>& keyEpoch() const { return keyEpoch_; }
  const std::optional<std::string>& uploadVerification() const { return uploadVerification_; }
  // Times as ISO 8601 text, not parsed here.
  const std::string& createdAt() const { return createdAt_; }
  const std::optional<std::string>& finalizedAt() const { return finalizedAt_; }
  const std::vector<SyncV5SnapshotPart>& parts() const { return parts_; }

  // True exactly when `uploadVerification` is SyncV5UploadVerification::s3SHA256V1.
  bool usesS3SHA256PartVerification() const;
  // True when `totalBytes` is not negative and the parts' ciphertext bytes, added in order, are
  // none negative, never overflow a signed 64-bit sum, and add up to `totalBytes` (so a manifest
  // without parts is consistent exactly when `totalBytes` is 0).
  bool hasConsistentCiphertextByteCount() const;

  static SyncV5SnapshotManifest decode(const coding::JSONValueReader& reader);

 private:
  std::string snapshotId_;
  std::string pairId_;
  SyncStream stream_;
  SyncV5SnapshotKind snapshotKind_;
  std::int64_t baseSeq_;
  std::int64_t coversThroughSeq_;
  std::string sourceDeviceId_;
  SyncV5SnapshotStatus status_;
  std::int64_t recordCount_;
  std::int64_t messageCount_;
  std::int64_t chunkCount_;
  std::int64_t totalBytes_;
  std::string payloadSha256_;
  std::optional<std::string> keyEpoch_;
  std::optional<std::string> uploadVerification_;
  std::string createdAt_;
  std::optional<std::string> finalizedAt_;
  std::vector<SyncV5SnapshotPart> parts_;
};

}  // namespace pandrel::sync
