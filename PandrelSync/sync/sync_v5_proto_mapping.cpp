/*
 * Maps sync messages in both directions, strict on the way in and forgiving on the way out. An
 * incoming message passes field by field through small helpers that check ranges, enumerations and
 * timestamps, and the record is built once these checks have passed. The current answer is the
 * widest path, because it runs the manifest and event conversions inside its own, so one refused
 * field deep inside discards the whole answer. Outgoing records go through two clamping integer
 * helpers instead, and presence is carried over separately from value.
 */
#include "sync/sync_v5_proto_mapping.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "core/iso8601_instant.h"
#include "crypto/encoding.h"

namespace pandrel::sync {
namespace {

// A wire uint64 as a record integer; above 2^63 - 1 the field is refused.
std::int64_t recordInteger(std::uint64_t value, std::string_view field) {
  // The comparison is made unsigned, before the cast. Casting first would turn 9223372036854775808
  // into a negative number that passes as small; here it is refused, while 9223372036854775807
  // goes through unchanged.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw SyncV5ProtoMismatch(std::string(field));
  }
  return static_cast<std::int64_t>(value);
}

std::string base64(const std::string& bytes) {
  // The string is a byte container here: the span takes its length from size(), so zero bytes
  // inside are encoded too. Twelve bytes give 16 characters, and 16 bytes give 24 ending in "==".
  return crypto::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Unlike the status and kind conversions, an unknown number is not refused but read as no
// verification. The start response relies on this to convert whatever the value is.
std::optional<std::string> uploadVerificationText(int value) {
  if (value == v1::UPLOAD_VERIFICATION_S3_SHA256_V1) return std::string(SyncV5UploadVerification::s3SHA256V1);
  return std::nullopt;
}

// Takes a plain int because a protobuf enumeration field can hold numbers the schema does not
// name. Those and the unspecified value both reach the default branch and are refused under the
// name the caller passes.
SyncV5SnapshotStatus snapshotStatus(int value, std::string_view field) {
  switch (value) {
    case v1::SNAPSHOT_STATUS_UPLOADING: return SyncV5SnapshotStatus::uploading;
    case v1::SNAPSHOT_STATUS_ACTIVE: return SyncV5SnapshotStatus::active;
    case v1::SNAPSHOT_STATUS_SUPERSEDED: return SyncV5SnapshotStatus::superseded;
    case v1::SNAPSHOT_STATUS_DELETED: return SyncV5SnapshotStatus::deleted;
    default: throw SyncV5ProtoMismatch(std::string(field));
  }
}

// No check runs on a part, so a part cannot cause a refusal. The arguments are matched by position
// alone: the download URL goes second and is what the record later gives as s3URL.
SyncV5SnapshotPart snapshotPart(const v1::SnapshotPart& part) {
  return SyncV5SnapshotPart(part.part_number(), part.download_url(), part.chunk_id(), base64(part.iv()),
                            base64(part.auth_tag()), part.compressed_size(), part.original_size(),
                            part.ciphertext_bytes(), part.sha256());
}

}  // namespace

// The sign is tested before the cast, since casting -1 directly would send 18446744073709551615.
std::uint64_t wireUInt64(std::int64_t value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

std::uint32_t wireUInt32(std::int64_t value) {
  if (value < 0) return 0;
  // Compared in 64 bits, so the value is capped instead of wrapped: 4294967296 is sent as
  // 4294967295, where a bare cast would send 0.
  if (value > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

std::string iso8601Text(const google::protobuf::Timestamp* timestamp, std::string_view field) {
  // Null is how callers report absence. They must ask has_... first, because the protobuf getter
  // of an unset message field returns a default instance, which would read as 1970-01-01 instead
  // of being refused.
  if (timestamp == nullptr) throw SyncV5ProtoMismatch(std::string(field));
  // Seconds since 1970 and the nanosecond part are added before the cast to the tick of
  // runtime::Date, so the fraction survives: 1714555800 s and 250000000 ns give
  // "2024-05-01T09:30:00.250Z".
  const auto instant = std::chrono::sys_seconds(std::chrono::seconds(timestamp->seconds())) +
                       std::chrono::nanoseconds(timestamp->nanos());
  return core::ISO8601Instant::string(std::chrono::time_point_cast<runtime::Date::duration>(instant));
}

std::optional<SyncV5SnapshotReason> snapshotReasonFromProto(int reason) {
  switch (reason) {
    // A server that gives no reason is accepted, so a snapshot can be required with the reason
    // left empty.
    case v1::SNAPSHOT_REASON_UNSPECIFIED: return std::nullopt;
    case v1::SNAPSHOT_REASON_NO_SNAPSHOT: return SyncV5SnapshotReason::noSnapshot;
    case v1::SNAPSHOT_REASON_EVENT_GAP: return SyncV5SnapshotReason::eventGap;
    case v1::SNAPSHOT_REASON_TAIL_TOO_LARGE: return SyncV5SnapshotReason::tailTooLarge;
    case v1::SNAPSHOT_REASON_SNAPSHOT_DELETED: return SyncV5SnapshotReason::snapshotDeleted;
    case v1::SNAPSHOT_REASON_MANIFEST_TOO_LARGE: return SyncV5SnapshotReason::manifestTooLarge;
    case v1::SNAPSHOT_REASON_CLIENT_TOO_STALE: return SyncV5SnapshotReason::clientTooStale;
    default: throw SyncV5ProtoMismatch("reason");
  }
}

// Each checked value is put in a local of its own before the constructor call. C++ leaves the
// evaluation order of call arguments open, so checking inside the argument list would make the
// reported field unpredictable. As written, a manifest with a bad base_seq and no created_at
// reports "base_seq".
SyncV5SnapshotManifest snapshotManifestFromProto(const v1::SnapshotManifest& proto) {
  // The initial value is never seen by the record: each branch below either assigns a kind or
  // throws.
  SyncV5SnapshotKind kind{};
  switch (proto.snapshot_kind()) {
    case v1::SNAPSHOT_KIND_FULL: kind = SyncV5SnapshotKind::full; break;
    case v1::SNAPSHOT_KIND_COMPACT: kind = SyncV5SnapshotKind::compact; break;
    default: throw SyncV5ProtoMismatch("snapshot_kind");
  }
  const std::int64_t baseSeq = recordInteger(proto.base_seq(), "base_seq");
  const std::int64_t coversThroughSeq = recordInteger(proto.covers_through_seq(), "covers_through_seq");
  const SyncV5SnapshotStatus status = snapshotStatus(proto.status(), "status");
  const std::int64_t recordCount = recordInteger(proto.record_count(), "record_count");
  const std::int64_t messageCount = recordInteger(proto.message_count(), "message_count");
  const std::int64_t chunkCount = recordInteger(proto.chunk_count(), "chunk_count");
  const std::int64_t totalBytes = recordInteger(proto.total_bytes(), "total_bytes");
  std::string createdAt = iso8601Text(proto.has_created_at() ? &proto.created_at() : nullptr, "created_at");
  std::optional<std::string> finalizedAt;
  // Absence is a normal state for this timestamp and leaves the record value empty, in contrast to
  // created_at above.
  if (proto.has_finalized_at()) finalizedAt = iso8601Text(&proto.finalized_at(), "finalized_at");
  std::vector<SyncV5SnapshotPart> parts;
  parts.reserve(static_cast<std::size_t>(proto.parts_size()));
  for (const auto& part : proto.parts()) parts.push_back(snapshotPart(part));
  // The stream is fixed to messages and not read from the message. An absent key_epoch stays
  // distinct from one that is present but empty.
  return SyncV5SnapshotManifest(
      proto.snapshot_id(), proto.pair_id(), SyncStream::messages, kind, baseSeq, coversThroughSeq,
      proto.source_device_id(), status, recordCount, messageCount, chunkCount, totalBytes, proto.payload_sha256(),
      proto.has_key_epoch() ? std::optional<std::string>(proto.key_epoch()) : std::nullopt,
      uploadVerificationText(proto.upload_verification()), std::move(createdAt), std::move(finalizedAt),
      std::move(parts));
}

SyncV5EventEnvelope eventEnvelopeFromProto(const v1::EventEnvelope& proto) {
  // Checked before the kind, so an event with both wrong is reported as "seq". Moving this line
  // changes which field callers see.
  const std::int64_t seq = recordInteger(proto.seq(), "seq");
  // New messages are the one kind accepted. Since currentResponseFromProto does not skip events, a
  // single event of another kind refuses the whole answer.
  if (proto.event_kind() != v1::EVENT_KIND_NEW_MESSAGE) throw SyncV5ProtoMismatch("event_kind");
  std::string createdAt = iso8601Text(proto.has_created_at() ? &proto.created_at() : nullptr, "created_at");
  return SyncV5EventEnvelope(proto.event_id(), proto.pair_id(), seq, proto.prev_hash(), proto.schema_version(),
                             proto.key_version(), SyncV5EventKind::newMessage, proto.source_device_id(),
                             base64(proto.ciphertext()), base64(proto.iv()), base64(proto.auth_tag()),
                             proto.ciphertext_sha256(), proto.ciphertext_bytes(),
                             proto.has_trace_id() ? std::optional<std::string>(proto.trace_id()) : std::nullopt,
                             std::move(createdAt));
}

// Checks run in this order: status, acked_seq, latest_seq, the range, the reason, the snapshot,
// then the events in wire order. The status comes first because it decides which of the later
// fields are read at all.
SyncV5CurrentResponse currentResponseFromProto(const v1::GetCurrentResponse& proto) {
  SyncV5CurrentStatus status{};
  switch (proto.status()) {
    case v1::CURRENT_STATUS_CAUGHT_UP: status = SyncV5CurrentStatus::caughtUp; break;
    case v1::CURRENT_STATUS_EVENTS: status = SyncV5CurrentStatus::events; break;
    case v1::CURRENT_STATUS_SNAPSHOT_REQUIRED: status = SyncV5CurrentStatus::snapshotRequired; break;
    default: throw SyncV5ProtoMismatch("status");
  }
  const std::int64_t ackedSeq = recordInteger(proto.acked_seq(), "acked_seq");
  const std::int64_t latestSeq = recordInteger(proto.latest_seq(), "latest_seq");
  std::optional<std::int64_t> fromSeq;
  std::optional<std::int64_t> toSeq;
  // The range is read under the events status alone. A to_seq of 2^63 is refused there, but in a
  // caught-up answer it is ignored and both ends stay empty.
  if (status == SyncV5CurrentStatus::events) {
    fromSeq = recordInteger(proto.from_seq(), "from_seq");
    toSeq = recordInteger(proto.to_seq(), "to_seq");
  }
  std::optional<SyncV5SnapshotReason> reason;
  if (status == SyncV5CurrentStatus::snapshotRequired) reason = snapshotReasonFromProto(proto.reason());
  std::optional<SyncV5SnapshotManifest> snapshot;
  // The snapshot depends on its presence and not on the status, and the same holds for the events
  // below. A malformed manifest therefore refuses even an answer whose status is caught up.
  if (proto.has_snapshot()) snapshot = snapshotManifestFromProto(proto.snapshot());
  std::vector<SyncV5EventEnvelope> events;
  events.reserve(static_cast<std::size_t>(proto.events_size()));
  for (const auto& event : proto.events()) events.push_back(eventEnvelopeFromProto(event));
  return SyncV5CurrentResponse(status, ackedSeq, fromSeq, toSeq, latestSeq, reason, std::move(snapshot),
                               std::move(events));
}

SyncV5StatusResponse statusResponseFromProto(const v1::GetStatusResponse& proto) {
  return SyncV5StatusResponse(recordInteger(proto.latest_seq(), "latest_seq"));
}

SyncV5SnapshotStartResponse startResponseFromProto(const v1::StartSnapshotUploadResponse& proto) {
  return SyncV5SnapshotStartResponse(
      proto.snapshot_id(), std::vector<std::int64_t>(proto.uploaded_part_numbers().begin(), proto.uploaded_part_numbers().end()),
      uploadVerificationText(proto.upload_verification()));
}

SyncV5SnapshotPresignPartsResponse presignPartsResponseFromProto(const v1::PresignSnapshotPartsResponse& proto) {
  std::vector<SyncV5SnapshotPresignedPart> parts;
  parts.reserve(static_cast<std::size_t>(proto.parts_size()));
  for (const auto& part : proto.parts()) {
    std::optional<SyncV5UploadHeaders> headers;
    // A protobuf map field has no presence of its own, so emptiness is the only sign that no
    // headers were given.
    if (!part.upload_headers().empty()) headers = SyncV5UploadHeaders(part.upload_headers().begin(), part.upload_headers().end());
    parts.emplace_back(part.part_number(), part.upload_url(), std::move(headers));
  }
  return SyncV5SnapshotPresignPartsResponse(proto.snapshot_id(), std::move(parts));
}

v1::StartSnapshotUploadRequest protoMessage(const SyncV5SnapshotStartRequest& record) {
  v1::StartSnapshotUploadRequest message;
  if (record.snapshotId()) message.set_snapshot_id(*record.snapshotId());
  message.set_pair_id(record.pairId());
  // A two-way choice: whatever is not compact goes out as full, so a kind added to the record
  // enumeration needs its own branch here.
  message.set_snapshot_kind(record.snapshotKind() == SyncV5SnapshotKind::compact ? v1::SNAPSHOT_KIND_COMPACT
                                                                                  : v1::SNAPSHOT_KIND_FULL);
  message.set_base_seq(wireUInt64(record.baseSeq()));
  message.set_covers_through_seq(wireUInt64(record.coversThroughSeq()));
  message.set_total_bytes(wireUInt64(record.totalBytes()));
  message.set_payload_sha256(record.payloadSha256());
  if (record.preferredPartSizeBytes()) message.set_preferred_part_size_bytes(wireUInt32(*record.preferredPartSizeBytes()));
  // Presence is tested and not the value, so a count of 0 is sent as a present 0 while an empty
  // one leaves the field unset.
  if (record.recordCount()) message.set_record_count(wireUInt64(*record.recordCount()));
  if (record.messageCount()) message.set_message_count(wireUInt64(*record.messageCount()));
  if (record.chunkCount()) message.set_chunk_count(wireUInt64(*record.chunkCount()));
  return message;
}

v1::PresignSnapshotPartsRequest protoMessage(const SyncV5SnapshotPresignPartsRequest& record,
                                             const std::string& snapshotId) {
  v1::PresignSnapshotPartsRequest message;
  message.set_snapshot_id(snapshotId);
  // The numbers and the bindings below are filled independently, with no check that they agree.
  // Clamping keeps the length of the list: 1, -2, 4294967296 becomes 1, 0, 4294967295.
  for (const std::int64_t number : record.partNumbers()) message.add_part_numbers(wireUInt32(number));
  if (record.parts()) {
    for (const auto& part : *record.parts()) {
      auto* binding = message.add_parts();
      binding->set_part_number(wireUInt32(part.partNumber()));
      binding->set_size_bytes(wireUInt32(part.sizeBytes()));
      binding->set_sha256(part.sha256());
    }
  }
  return message;
}

v1::FinalizedPart protoMessage(const SyncV5SnapshotFinalizePart& record, std::span<const std::uint8_t> iv,
                               std::span<const std::uint8_t> authTag) {
  v1::FinalizedPart message;
  message.set_part_number(wireUInt32(record.partNumber()));
  message.set_sequence(wireUInt32(record.sequence()));
  message.set_chunk_id(record.chunkId());
  // The bytes come from the arguments, not from the record's base64 texts, so the caller must pass
  // the pair decoded from this same record.
  message.set_iv(std::string(iv.begin(), iv.end()));
  message.set_auth_tag(std::string(authTag.begin(), authTag.end()));
  message.set_compressed_size(wireUInt32(record.compressedSize()));
  message.set_original_size(wireUInt32(record.originalSize()));
  message.set_size_bytes(wireUInt32(record.sizeBytes()));
  message.set_sha256(record.sha256());
  if (record.etag()) message.set_etag(*record.etag());
  return message;
}

v1::AckRequest protoMessage(const SyncV5AckRequest& record) {
  v1::AckRequest message;
  message.set_applied_seq(wireUInt64(record.appliedSeq()));
  if (record.snapshotId()) message.set_snapshot_id(*record.snapshotId());
  if (record.appliedAt()) {
    // appliedAt / 1000 seconds, in double precision, rounded to the nearest nanosecond (halves away
    // from zero), then written as whole seconds and a non-negative nanosecond part.
    const double seconds = static_cast<double>(*record.appliedAt()) / 1000.0;
    // Rounding down instead of towards zero keeps the remainder non-negative for times before
    // 1970: -250 ms is -0.25 s, which gives whole = -1 and 750000000 ns.
    double whole = std::floor(seconds);
    auto nanos = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e9));
    // A remainder just below one second can round up to a full 1000000000, which lies outside the
    // 0 to 999999999 a Timestamp permits, so it is carried into the seconds.
    if (nanos >= 1000000000) {
      whole += 1;
      nanos -= 1000000000;
    }
    auto* at = message.mutable_applied_at();
    at->set_seconds(static_cast<std::int64_t>(whole));
    at->set_nanos(static_cast<std::int32_t>(nanos));
  }
  return message;
}

v1::RegisterPushTokenRequest protoMessage(const SyncV5PushTokenRegisterRequest& record) {
  v1::RegisterPushTokenRequest message;
  message.set_token(record.token());
  // Only sandbox is told apart; any other environment value is sent as production.
  message.set_environment(record.environment() == SyncV5PushEnvironment::sandbox ? v1::APNS_ENVIRONMENT_SANDBOX
                                                                                 : v1::APNS_ENVIRONMENT_PRODUCTION);
  message.set_bundle_id(record.bundleId());
  return message;
}

v1::GetCurrentRequest currentRequest(std::optional<std::int64_t> appliedSeq) {
  v1::GetCurrentRequest message;
  if (appliedSeq) message.set_applied_seq(wireUInt64(*appliedSeq));
  return message;
}

}  // namespace pandrel::sync
