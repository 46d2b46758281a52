/*
 * Turns catch-up JSON into immutable records and writes the two that can be encoded, the
 * acknowledgement and the push token registration. Each decode opens the object, reads its keys
 * into locals and only then calls the constructor, so a bad field stops the work before a record
 * exists. The constructors store what they are given and compare no field with another.
 */
#include "sync/catch_up_records.h"

#include <utility>

namespace pandrel::sync {

using coding::JSONObjectReader;
using coding::JSONObjectWriter;
using coding::JSONValueReader;
using coding::JSONValueWriter;

// ---- SyncV5CurrentResponse ----

SyncV5CurrentResponse::SyncV5CurrentResponse(SyncV5CurrentStatus status, std::int64_t ackedSeq,
                                             std::optional<std::int64_t> fromSeq, std::optional<std::int64_t> toSeq,
                                             std::int64_t latestSeq, std::optional<SyncV5SnapshotReason> reason,
                                             std::optional<SyncV5SnapshotManifest> snapshot,
                                             std::vector<SyncV5EventEnvelope> events)
    : status_(status),
      ackedSeq_(ackedSeq),
      fromSeq_(fromSeq),
      toSeq_(toSeq),
      latestSeq_(latestSeq),
      reason_(reason),
      snapshot_(std::move(snapshot)),
      events_(std::move(events)) {}

// Status and the optional fields are not checked against each other: an answer with the status for
// events still decodes when "from_seq" or "events" is missing. Callers must test the optionals
// before using them.
SyncV5CurrentResponse SyncV5CurrentResponse::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  // One statement per key fixes the reading order. Inside the constructor call the order of
  // evaluation would be unspecified, and with a bad "status" and a missing "acked_seq" either
  // could be the error reported.
  auto status = object.decode<SyncV5CurrentStatus>("status");
  auto ackedSeq = object.decode<std::int64_t>("acked_seq");
  auto fromSeq = object.decodeIfPresent<std::int64_t>("from_seq");
  auto toSeq = object.decodeIfPresent<std::int64_t>("to_seq");
  auto latestSeq = object.decode<std::int64_t>("latest_seq");
  auto reason = object.decodeIfPresent<SyncV5SnapshotReason>("reason");
  auto snapshot = object.decodeIfPresent<SyncV5SnapshotManifest>("snapshot");
  // Kept optional here so that a missing or null list can be told from a malformed one: the first
  // becomes an empty vector below, the second fails the whole answer.
  auto events = object.decodeIfPresent<std::vector<SyncV5EventEnvelope>>("events");
  return SyncV5CurrentResponse(status, ackedSeq, fromSeq, toSeq, latestSeq, reason, std::move(snapshot),
                               events ? std::move(*events) : std::vector<SyncV5EventEnvelope>());
}

// ---- SyncV5AckRequest ----

SyncV5AckRequest::SyncV5AckRequest(std::int64_t appliedSeq, std::optional<std::string> snapshotId,
                                   std::optional<std::int64_t> appliedAt)
    : appliedSeq_(appliedSeq), snapshotId_(std::move(snapshotId)), appliedAt_(appliedAt) {}

// Only "applied_seq" is required. Its sign and size are not restricted beyond 64 bits, so -3
// decodes as it stands.
SyncV5AckRequest SyncV5AckRequest::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  auto appliedSeq = object.decode<std::int64_t>("applied_seq");
  auto snapshotId = object.decodeIfPresent<std::string>("snapshot_id");
  auto appliedAt = object.decodeIfPresent<std::int64_t>("applied_at");
  return SyncV5AckRequest(appliedSeq, std::move(snapshotId), appliedAt);
}

// Keys go out in the order of these calls, which fixes the exact text: 42 with only a time set
// gives "applied_seq" and then "applied_at".
void SyncV5AckRequest::encode(JSONValueWriter& writer) const {
  JSONObjectWriter object = writer.writeObject();
  object.encode("applied_seq", appliedSeq_);
  // Presence decides, not content: an empty string that is set is still written, while an unset
  // one leaves no key behind.
  object.encodeIfPresent("snapshot_id", snapshotId_);
  object.encodeIfPresent("applied_at", appliedAt_);
}

// ---- SyncV5StatusResponse ----

SyncV5StatusResponse::SyncV5StatusResponse(std::int64_t latestSeq) : latestSeq_(latestSeq) {}

SyncV5StatusResponse SyncV5StatusResponse::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  // A single key has no reading order to protect, so it is decoded directly in the constructor
  // call.
  return SyncV5StatusResponse(object.decode<std::int64_t>("latest_seq"));
}

// ---- SyncV5StreamHint ----

SyncV5StreamHint::SyncV5StreamHint(std::string type, std::string userId, SyncStream stream, std::int64_t latestSeq,
                                   std::optional<std::string> snapshotId, std::string createdAt)
    : type_(std::move(type)),
      userId_(std::move(userId)),
      stream_(stream),
      latestSeq_(latestSeq),
      snapshotId_(std::move(snapshotId)),
      createdAt_(std::move(createdAt)) {}

SyncV5StreamHint SyncV5StreamHint::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  // Any string is accepted here, whereas "stream" below must match a known value exactly,
  // including its case.
  auto type = object.decode<std::string>("type");
  auto userId = object.decode<std::string>("user_id");
  auto stream = object.decode<SyncStream>("stream");
  auto latestSeq = object.decode<std::int64_t>("latest_seq");
  auto snapshotId = object.decodeIfPresent<std::string>("snapshot_id");
  // Required, yet kept as text: a string that is no date still decodes, but a number fails.
  auto createdAt = object.decode<std::string>("created_at");
  return SyncV5StreamHint(std::move(type), std::move(userId), stream, latestSeq, std::move(snapshotId),
                          std::move(createdAt));
}

// ---- SyncV5PushTokenRegisterRequest ----

SyncV5PushTokenRegisterRequest::SyncV5PushTokenRegisterRequest(std::string token, SyncV5PushEnvironment environment,
                                                               std::string bundleId)
    : token_(std::move(token)), environment_(environment), bundleId_(std::move(bundleId)) {}

// All three keys are required, so a missing "bundle_id" fails even when the token and environment
// are good.
SyncV5PushTokenRegisterRequest SyncV5PushTokenRegisterRequest::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  auto token = object.decode<std::string>("token");
  auto environment = object.decode<SyncV5PushEnvironment>("environment");
  auto bundleId = object.decode<std::string>("bundle_id");
  return SyncV5PushTokenRegisterRequest(std::move(token), environment, std::move(bundleId));
}

// Writes all three keys unconditionally, so the result has every key that decode requires.
void SyncV5PushTokenRegisterRequest::encode(JSONValueWriter& writer) const {
  JSONObjectWriter object = writer.writeObject();
  object.encode("token", token_);
  object.encode("environment", environment_);
  object.encode("bundle_id", bundleId_);
}

}  // namespace pandrel::sync
