// Between the sync records and the generated messages of the sync schema (pandrel.sync.v1).
//
// Answers become records: a uint64 above 2^63 - 1, an enumeration value no record case stands
// for, or a required timestamp that is absent raises SyncV5ProtoMismatch naming the wire field in
// its snake_case schema spelling; fields are checked in a fixed order and the first refusal wins,
// nested conversions (manifest, events) raising their own field names. Bytes become standard
// base64, timestamps ISO 8601 text in UTC with milliseconds ("2024-05-01T09:30:00.250Z"), an empty
// string map no map at all.
//
// Records become requests and cannot fail: a negative integer is sent as 0, and a uint32 field
// takes at most 4294967295; an optional record value sets the wire field exactly when present.
//
// Every function is pure: no input or output, no state, safe from any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sync/catch_up_records.h"
#include "sync/event_records.h"
#include "sync/snapshot_upload_records.h"
#include "sync/v1/catchup.pandrel.h"
#include "sync/v1/records.pandrel.h"
#include "sync/v1/snapshot.pandrel.h"

namespace pandrel::sync {

// A wire value no sync record can hold; `field` is the schema's name of the field ("acked_seq").
struct SyncV5ProtoMismatch : std::exception {
  explicit SyncV5ProtoMismatch(std::string field) : field(std::move(field)) {}
  std::string field;
  const char* what() const noexcept override { return "a sync answer holds a value no record can represent"; }
  friend bool operator==(const SyncV5ProtoMismatch& a, const SyncV5ProtoMismatch& b) { return a.field == b.field; }
};

// ---- Answers to records (throw SyncV5ProtoMismatch) ----

SyncV5CurrentResponse currentResponseFromProto(const v1::GetCurrentResponse& proto);
SyncV5SnapshotManifest snapshotManifestFromProto(const v1::SnapshotManifest& proto);
SyncV5EventEnvelope eventEnvelopeFromProto(const v1::EventEnvelope& proto);
// Unspecified (0) gives none; a number the schema does not name raises "reason".
std::optional<SyncV5SnapshotReason> snapshotReasonFromProto(int reason);
SyncV5StatusResponse statusResponseFromProto(const v1::GetStatusResponse& proto);
// These two cannot fail.
SyncV5SnapshotStartResponse startResponseFromProto(const v1::StartSnapshotUploadResponse& proto);
SyncV5SnapshotPresignPartsResponse presignPartsResponseFromProto(const v1::PresignSnapshotPartsResponse& proto);

// The ISO 8601 text of a timestamp (null: absent), raising `field` when it is absent.
std::string iso8601Text(const google::protobuf::Timestamp* timestamp, std::string_view field);

// ---- Records to requests ----

v1::StartSnapshotUploadRequest protoMessage(const SyncV5SnapshotStartRequest& record);
v1::PresignSnapshotPartsRequest protoMessage(const SyncV5SnapshotPresignPartsRequest& record,
                                             const std::string& snapshotId);
// The nonce and tag are passed decoded; the caller has checked the record's base64 texts.
v1::FinalizedPart protoMessage(const SyncV5SnapshotFinalizePart& record, std::span<const std::uint8_t> iv,
                               std::span<const std::uint8_t> authTag);
v1::AckRequest protoMessage(const SyncV5AckRequest& record);
v1::RegisterPushTokenRequest protoMessage(const SyncV5PushTokenRegisterRequest& record);
// The catch-up request: no `applied_seq` without a value, else the value (a negative one as 0).
v1::GetCurrentRequest currentRequest(std::optional<std::int64_t> appliedSeq);

// The number conversions towards the wire.
std::uint64_t wireUInt64(std::int64_t value);
std::uint32_t wireUInt32(std::int64_t value);

}  // namespace pandrel::sync
