/*
 * Turns the records exchanged during a snapshot upload into JSON and back, and checks two
 * properties of a stored snapshot's manifest. A start request is answered with a snapshot id,
 * presign requests are answered with one upload address per part, and a finalize request reports
 * the uploaded parts and is answered with a status. Each decoder reads its keys into locals and
 * hands them to the constructor, which stores them without checking them. A nested list goes
 * through the decoder of its element type, so an error in one element ends the decoding of the
 * whole record. The manifest stands apart from that exchange: it is only decoded here, and its
 * checks run when a caller asks for them.
 */
#include "sync/snapshot_upload_records.h"

#include <utility>

namespace pandrel::sync {

using coding::JSONObjectReader;
using coding::JSONObjectWriter;
using coding::JSONValueReader;
using coding::JSONValueWriter;

// Decoders read into locals one key at a time, in the order of the JSON form, so the first
// offending key is the one the error names.

// ---- SyncV5SnapshotStartRequest ----

SyncV5SnapshotStartRequest::SyncV5SnapshotStartRequest(
    std::optional<std::string> snapshotId, std::string pairId, SyncV5SnapshotKind snapshotKind, std::int64_t baseSeq,
    std::int64_t coversThroughSeq, std::int64_t totalBytes, std::string payloadSha256,
    std::optional<std::int64_t> preferredPartSizeBytes, std::optional<std::int64_t> recordCount,
    std::optional<std::int64_t> messageCount, std::optional<std::int64_t> chunkCount)
    : snapshotId_(std::move(snapshotId)),
      pairId_(std::move(pairId)),
      snapshotKind_(snapshotKind),
      baseSeq_(baseSeq),
      coversThroughSeq_(coversThroughSeq),
      totalBytes_(totalBytes),
      payloadSha256_(std::move(payloadSha256)),
      preferredPartSizeBytes_(preferredPartSizeBytes),
      recordCount_(recordCount),
      messageCount_(messageCount),
      chunkCount_(chunkCount) {}

// The values are decoded before the constructor call rather than inside its argument list, because
// C++ leaves the evaluation order of function arguments unspecified. Decoding in the argument list
// could report a later key first when two are wrong.
SyncV5SnapshotStartRequest SyncV5SnapshotStartRequest::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  auto snapshotId = object.decodeIfPresent<std::string>("snapshot_id");
  auto pairId = object.decode<std::string>("pair_id");
  auto snapshotKind = object.decode<SyncV5SnapshotKind>("snapshot_kind");
  // The two sequence numbers are not compared with each other here, so a caller that relies on
  // their order has to test it after decoding.
  auto baseSeq = object.decode<std::int64_t>("base_seq");
  auto coversThroughSeq = object.decode<std::int64_t>("covers_through_seq");
  auto totalBytes = object.decode<std::int64_t>("total_bytes");
  auto payloadSha256 = object.decode<std::string>("payload_sha256");
  // The last four keys may be absent. They stay optional in the record so that an absent count
  // remains distinct from a count of 0.
  auto preferredPartSizeBytes = object.decodeIfPresent<std::int64_t>("preferred_part_size_bytes");
  auto recordCount = object.decodeIfPresent<std::int64_t>("record_count");
  auto messageCount = object.decodeIfPresent<std::int64_t>("message_count");
  auto chunkCount = object.decodeIfPresent<std::int64_t>("chunk_count");
  // Sequence numbers and sizes share the type std::int64_t, so swapping two of these arguments
  // still compiles. A new field has to be placed at the same position in the constructor, here and
  // in encode.
  return SyncV5SnapshotStartRequest(std::move(snapshotId), std::move(pairId), snapshotKind, baseSeq, coversThroughSeq,
                                    totalBytes, std::move(payloadSha256), preferredPartSizeBytes, recordCount,
                                    messageCount, chunkCount);
}

// Mirrors decode key by key: a field that decode requires is written with encode, and one that it
// may miss with encodeIfPresent. Changing one side alone would break the round trip.
void SyncV5SnapshotStartRequest::encode(JSONValueWriter& writer) const {
  JSONObjectWriter object = writer.writeObject();
  object.encodeIfPresent("snapshot_id", snapshotId_);
  object.encode("pair_id", pairId_);
  object.encode("snapshot_kind", snapshotKind_);
  object.encode("base_seq", baseSeq_);
  object.encode("covers_through_seq", coversThroughSeq_);
  object.encode("total_bytes", totalBytes_);
  object.encode("payload_sha256", payloadSha256_);
  object.encodeIfPresent("preferred_part_size_bytes", preferredPartSizeBytes_);
  // Presence decides, not the number: a record count holding 0 is written as 0, while an empty
  // optional leaves the key out.
  object.encodeIfPresent("record_count", recordCount_);
  object.encodeIfPresent("message_count", messageCount_);
  object.encodeIfPresent("chunk_count", chunkCount_);
}

// ---- SyncV5SnapshotStartResponse ----

SyncV5SnapshotStartResponse::SyncV5SnapshotStartResponse(std::string snapshotId,
                                                         std::vector<std::int64_t> uploadedPartNumbers,
                                                         std::optional<std::string> uploadVerification)
    : snapshotId_(std::move(snapshotId)),
      uploadedPartNumbers_(std::move(uploadedPartNumbers)),
      uploadVerification_(std::move(uploadVerification)) {}

// Has no encode counterpart, since this record is only received.
SyncV5SnapshotStartResponse SyncV5SnapshotStartResponse::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  auto snapshotId = object.decode<std::string>("snapshot_id");
  // The list is required even when no part has been uploaded yet: an empty array is accepted, a
  // missing key is an error. The numbers are passed on without being matched against a part count,
  // which this answer does not carry.
  auto uploadedPartNumbers = object.decode<std::vector<std::int64_t>>("uploaded_part_numbers");
  // Kept as text rather than turned into an enumeration, so a scheme name unknown to this code
  // still decodes.
  auto uploadVerification = object.decodeIfPresent<std::string>("upload_verification");
  return SyncV5SnapshotStartResponse(std::move(snapshotId), std::move(uploadedPartNumbers),
                                     std::move(uploadVerification));
}

// ---- SyncV5SnapshotPresignPart ----

SyncV5SnapshotPresignPart::SyncV5SnapshotPresignPart(std::int64_t partNumber, std::int64_t sizeBytes,
                                                     std::string sha256)
    : partNumber_(partNumber), sizeBytes_(sizeBytes), sha256_(std::move(sha256)) {}

// Decodes one element of the "parts" list of a presign request. All three keys are required, so a
// single incomplete element makes the enclosing request fail to decode.
SyncV5SnapshotPresignPart SyncV5SnapshotPresignPart::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  auto partNumber = object.decode<std::int64_t>("part_number");
  auto sizeBytes = object.decode<std::int64_t>("size_bytes");
  auto sha256 = object.decode<std::string>("sha256");
  return SyncV5SnapshotPresignPart(partNumber, sizeBytes, std::move(sha256));
}

// Writes one element of the presign request's "parts" list, with the same three keys that decode
// requires.
void SyncV5SnapshotPresignPart::encode(JSONValueWriter& writer) const {
  JSONObjectWriter object = writer.writeObject();
  object.encode("part_number", partNumber_);
  object.encode("size_bytes", sizeBytes_);
  object.encode("sha256", sha256_);
}

// ---- SyncV5SnapshotPresignPartsRequest ----

SyncV5SnapshotPresignPartsRequest::SyncV5SnapshotPresignPartsRequest(
    std::vector<std::int64_t> partNumbers, std::optional<std::vector<SyncV5SnapshotPresignPart>> parts)
    : partNumbers_(std::move(partNumbers)), parts_(std::move(parts)) {}

// The two lists are read independently and not matched against each other. For example, part
// numbers 1 and 2 with details for part 1 alone decode as given.
SyncV5SnapshotPresignPartsRequest SyncV5SnapshotPresignPartsRequest::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  auto partNumbers = object.decode<std::vector<std::int64_t>>("part_numbers");
  // Three states survive decoding: no list, an empty list and a filled one. Replacing none with an
  // empty vector would make a later encode write a key that the input did not have.
  auto parts = object.decodeIfPresent<std::vector<SyncV5SnapshotPresignPart>>("parts");
  return SyncV5SnapshotPresignPartsRequest(std::move(partNumbers), std::move(parts));
}

void SyncV5SnapshotPresignPartsRequest::encode(JSONValueWriter& writer) const {
  JSONObjectWriter object = writer.writeObject();
  object.encode("part_numbers", partNumbers_);
  // Tests whether the optional holds a list, not whether that list has elements.
  object.encodeIfPresent("parts", parts_);
}

// ---- SyncV5SnapshotPresignedPart ----

SyncV5SnapshotPresignedPart::SyncV5SnapshotPresignedPart(std::int64_t partNumber, std::string uploadURL,
                                                         std::optional<SyncV5UploadHeaders> uploadHeaders)
    : partNumber_(partNumber), uploadURL_(std::move(uploadURL)), uploadHeaders_(std::move(uploadHeaders)) {}

// Decodes one element of the presign answer. The part number is what ties an address to its part,
// so callers can match on it instead of on the position in the list.
SyncV5SnapshotPresignedPart SyncV5SnapshotPresignedPart::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  auto partNumber = object.decode<std::int64_t>("part_number");
  auto uploadURL = object.decode<std::string>("upload_url");
  auto uploadHeaders = object.decodeIfPresent<SyncV5UploadHeaders>("upload_headers");
  return SyncV5SnapshotPresignedPart(partNumber, std::move(uploadURL), std::move(uploadHeaders));
}

// ---- SyncV5SnapshotPresignPartsResponse ----

SyncV5SnapshotPresignPartsResponse::SyncV5SnapshotPresignPartsResponse(std::string snapshotId,
                                                                       std::vector<SyncV5SnapshotPresignedPart> parts)
    : snapshotId_(std::move(snapshotId)), parts_(std::move(parts)) {}

// Reads the snapshot id before the parts, so an answer with a bad id and a bad part reports the
// id. No partial list is returned: an error in one part leaves this method as an exception.
SyncV5SnapshotPresignPartsResponse SyncV5SnapshotPresignPartsResponse::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  auto snapshotId = object.decode<std::string>("snapshot_id");
  auto parts = object.decode<std::vector<SyncV5SnapshotPresignedPart>>("parts");
  return SyncV5SnapshotPresignPartsResponse(std::move(snapshotId), std::move(parts));
}

// ---- SyncV5SnapshotFinalizePart ----

SyncV5SnapshotFinalizePart::SyncV5SnapshotFinalizePart(std::int64_t partNumber, std::int64_t sequence,
                                                       std::string chunkId, std::string ivB64, std::string authTagB64,
                                                       std::int64_t compressedSize, std::int64_t originalSize,
                                                       std::int64_t sizeBytes, std::string sha256,
                                                       std::optional<std::string> etag)
    : partNumber_(partNumber),
      sequence_(sequence),
      chunkId_(std::move(chunkId)),
      ivB64_(std::move(ivB64)),
      authTagB64_(std::move(authTagB64)),
      compressedSize_(compressedSize),
      originalSize_(originalSize),
      sizeBytes_(sizeBytes),
      sha256_(std::move(sha256)),
      etag_(std::move(etag)) {}

// Reads all keys but the entity tag as required. The three sizes are separate values and are
// neither derived from one another nor compared here.
SyncV5SnapshotFinalizePart SyncV5SnapshotFinalizePart::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  auto partNumber = object.decode<std::int64_t>("part_number");
  auto sequence = object.decode<std::int64_t>("sequence");
  auto chunkId = object.decode<std::string>("chunk_id");
  auto ivB64 = object.decode<std::string>("iv_b64");
  auto authTagB64 = object.decode<std::string>("auth_tag_b64");
  auto compressedSize = object.decode<std::int64_t>("compressed_size");
  auto originalSize = object.decode<std::int64_t>("original_size");
  auto sizeBytes = object.decode<std::int64_t>("size_bytes");
  auto sha256 = object.decode<std::string>("sha256");
  auto etag = object.decodeIfPresent<std::string>("etag");
  // Part number and sequence are neighbouring integers, as are the three sizes, so the compiler
  // cannot catch a swap. Each string local is moved from once and not used afterwards.
  return SyncV5SnapshotFinalizePart(partNumber, sequence, std::move(chunkId), std::move(ivB64), std::move(authTagB64),
                                    compressedSize, originalSize, sizeBytes, std::move(sha256), std::move(etag));
}

// Writes one element of the finalize request's "parts" list. The base64 texts go out as stored;
// nothing is encoded or decoded again at this point.
void SyncV5SnapshotFinalizePart::encode(JSONValueWriter& writer) const {
  JSONObjectWriter object = writer.writeObject();
  object.encode("part_number", partNumber_);
  object.encode("sequence", sequence_);
  object.encode("chunk_id", chunkId_);
  object.encode("iv_b64", ivB64_);
  object.encode("auth_tag_b64", authTagB64_);
  object.encode("compressed_size", compressedSize_);
  object.encode("original_size", originalSize_);
  object.encode("size_bytes", sizeBytes_);
  object.encode("sha256", sha256_);
  object.encodeIfPresent("etag", etag_);
}

// ---- SyncV5SnapshotFinalizeRequest ----

SyncV5SnapshotFinalizeRequest::SyncV5SnapshotFinalizeRequest(std::vector<SyncV5SnapshotFinalizePart> parts,
                                                             std::optional<std::string> uploadVerification)
    : parts_(std::move(parts)), uploadVerification_(std::move(uploadVerification)) {}

// The parts come first, so a fault inside a part is reported before one in the verification name.
SyncV5SnapshotFinalizeRequest SyncV5SnapshotFinalizeRequest::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  auto parts = object.decode<std::vector<SyncV5SnapshotFinalizePart>>("parts");
  auto uploadVerification = object.decodeIfPresent<std::string>("upload_verification");
  return SyncV5SnapshotFinalizeRequest(std::move(parts), std::move(uploadVerification));
}

// The parts list is written even when it is empty, because decode requires its key; the
// verification name is left out when there is none.
void SyncV5SnapshotFinalizeRequest::encode(JSONValueWriter& writer) const {
  JSONObjectWriter object = writer.writeObject();
  object.encode("parts", parts_);
  object.encodeIfPresent("upload_verification", uploadVerification_);
}

// ---- SyncV5SnapshotFinalizeResponse ----

SyncV5SnapshotFinalizeResponse::SyncV5SnapshotFinalizeResponse(SyncV5SnapshotStatus status) : status_(status) {}

// With a single key there is no reading order to protect, so the value is decoded directly in the
// constructor argument.
SyncV5SnapshotFinalizeResponse SyncV5SnapshotFinalizeResponse::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  return SyncV5SnapshotFinalizeResponse(object.decode<SyncV5SnapshotStatus>("status"));
}

// ---- SyncV5SnapshotPart ----

SyncV5SnapshotPart::SyncV5SnapshotPart(std::int64_t partNumber, std::string s3URL, std::string chunkId,
                                       std::string ivB64, std::string authTagB64, std::int64_t compressedSize,
                                       std::int64_t originalSize, std::int64_t ciphertextBytes, std::string sha256)
    : partNumber_(partNumber),
      s3URL_(std::move(s3URL)),
      chunkId_(std::move(chunkId)),
      ivB64_(std::move(ivB64)),
      authTagB64_(std::move(authTagB64)),
      compressedSize_(compressedSize),
      originalSize_(originalSize),
      ciphertextBytes_(ciphertextBytes),
      sha256_(std::move(sha256)) {}

// Close to the finalize part, but not interchangeable with it: the stored size is under
// "ciphertext_bytes" instead of "size_bytes", a download address is required, and there is no
// sequence or entity tag.
SyncV5SnapshotPart SyncV5SnapshotPart::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  auto partNumber = object.decode<std::int64_t>("part_number");
  auto s3URL = object.decode<std::string>("s3_url");
  auto chunkId = object.decode<std::string>("chunk_id");
  auto ivB64 = object.decode<std::string>("iv_b64");
  auto authTagB64 = object.decode<std::string>("auth_tag_b64");
  auto compressedSize = object.decode<std::int64_t>("compressed_size");
  auto originalSize = object.decode<std::int64_t>("original_size");
  auto ciphertextBytes = object.decode<std::int64_t>("ciphertext_bytes");
  auto sha256 = object.decode<std::string>("sha256");
  return SyncV5SnapshotPart(partNumber, std::move(s3URL), std::move(chunkId), std::move(ivB64), std::move(authTagB64),
                            compressedSize, originalSize, ciphertextBytes, std::move(sha256));
}

// ---- SyncV5SnapshotManifest ----

SyncV5SnapshotManifest::SyncV5SnapshotManifest(
    std::string snapshotId, std::string pairId, SyncStream stream, SyncV5SnapshotKind snapshotKind,
    std::int64_t baseSeq, std::int64_t coversThroughSeq, std::string sourceDeviceId, SyncV5SnapshotStatus status,
    std::int64_t recordCount, std::int64_t messageCount, std::int64_t chunkCount, std::int64_t totalBytes,
    std::string payloadSha256, std::optional<std::string> keyEpoch, std::optional<std::string> uploadVerification,
    std::string createdAt, std::optional<std::string> finalizedAt, std::vector<SyncV5SnapshotPart> parts)
    : snapshotId_(std::move(snapshotId)),
      pairId_(std::move(pairId)),
      stream_(stream),
      snapshotKind_(snapshotKind),
      baseSeq_(baseSeq),
      coversThroughSeq_(coversThroughSeq),
      sourceDeviceId_(std::move(sourceDeviceId)),
      status_(status),
      recordCount_(recordCount),
      messageCount_(messageCount),
      chunkCount_(chunkCount),
      totalBytes_(totalBytes),
      payloadSha256_(std::move(payloadSha256)),
      keyEpoch_(std::move(keyEpoch)),
      uploadVerification_(std::move(uploadVerification)),
      createdAt_(std::move(createdAt)),
      finalizedAt_(std::move(finalizedAt)),
      parts_(std::move(parts)) {}

// The presence test has to come first, since dereferencing an empty optional is undefined
// behaviour. The comparison is exact and case-sensitive, so no scheme and an unknown scheme both
// give false.
bool SyncV5SnapshotManifest::usesS3SHA256PartVerification() const {
  return uploadVerification_.has_value() && *uploadVerification_ == SyncV5UploadVerification::s3SHA256V1;
}

// Compares the manifest's declared total with its parts. With a total of 300, parts of 100 and 200
// give true, while parts of 100 and 250 add up to 350 and give false.
bool SyncV5SnapshotManifest::hasConsistentCiphertextByteCount() const {
  // A sum of non-negative sizes can never equal a negative total, so the answer is known without
  // visiting the parts.
  if (totalBytes_ < 0) return false;
  std::int64_t sum = 0;
  for (const SyncV5SnapshotPart& part : parts_) {
    // Without this test a negative size could cancel out an excess: 400 and -100 would add up to a
    // declared total of 300.
    if (part.ciphertextBytes() < 0) return false;
    // Signed overflow in a plain addition is undefined behaviour. This GCC and Clang builtin
    // reports it by returning true instead, for example when 1 is added to 9223372036854775807.
    // Otherwise it stores the new total in sum.
    if (__builtin_add_overflow(sum, part.ciphertextBytes(), &sum)) return false;
  }
  return sum == totalBytes_;
}

// Does not run hasConsistentCiphertextByteCount, so a manifest whose parts disagree with its total
// still decodes. A caller that depends on the total has to call that check itself.
SyncV5SnapshotManifest SyncV5SnapshotManifest::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  auto snapshotId = object.decode<std::string>("snapshot_id");
  auto pairId = object.decode<std::string>("pair_id");
  auto stream = object.decode<SyncStream>("stream");
  auto snapshotKind = object.decode<SyncV5SnapshotKind>("snapshot_kind");
  auto baseSeq = object.decode<std::int64_t>("base_seq");
  auto coversThroughSeq = object.decode<std::int64_t>("covers_through_seq");
  auto sourceDeviceId = object.decode<std::string>("source_device_id");
  auto status = object.decode<SyncV5SnapshotStatus>("status");
  // The three counts are required here, although the start request may leave them out.
  auto recordCount = object.decode<std::int64_t>("record_count");
  auto messageCount = object.decode<std::int64_t>("message_count");
  auto chunkCount = object.decode<std::int64_t>("chunk_count");
  auto totalBytes = object.decode<std::int64_t>("total_bytes");
  auto payloadSha256 = object.decode<std::string>("payload_sha256");
  auto keyEpoch = object.decodeIfPresent<std::string>("key_epoch");
  auto uploadVerification = object.decodeIfPresent<std::string>("upload_verification");
  auto createdAt = object.decode<std::string>("created_at");
  auto finalizedAt = object.decodeIfPresent<std::string>("finalized_at");
  // Read last, so an error in a key of the manifest itself is reported before one inside a part:
  // with "created_at" missing and a part malformed, the error names "created_at".
  auto parts = object.decode<std::vector<SyncV5SnapshotPart>>("parts");
  // Record, message and chunk counts and the total are four integers in a row, followed by runs of
  // strings and optional strings. Their order must match the constructor, as a swap within a run
  // would compile.
  return SyncV5SnapshotManifest(std::move(snapshotId), std::move(pairId), stream, snapshotKind, baseSeq,
                                coversThroughSeq, std::move(sourceDeviceId), status, recordCount, messageCount,
                                chunkCount, totalBytes, std::move(payloadSha256), std::move(keyEpoch),
                                std::move(uploadVerification), std::move(createdAt), std::move(finalizedAt),
                                std::move(parts));
}

}  // namespace pandrel::sync
