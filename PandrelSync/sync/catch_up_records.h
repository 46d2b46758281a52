// The records of the catch-up conversation: what a device must apply after a sequence number
// (current response), what it has applied (acknowledgement), the latest sequence number (status),
// a hint that a user's stream advanced, and the registration of a push token.
//
// Immutable values; integers are signed 64-bit. JSON follows the rules of
// sync/snapshot_upload_records.h: required keys strictly, optional keys missing or null as none,
// keys read in order (the first offending one names the error), unknown members ignored,
// optional values left out when writing, null never written. The one default: a current
// response's "events" missing or null reads as an empty list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_coding.h"
#include "sync/event_records.h"
#include "sync/snapshot_upload_records.h"
#include "sync/sync_enumerations.h"

namespace pandrel::sync {

// The catch-up answer (decoded only):
// {"status", "acked_seq", "from_seq"?, "to_seq"?, "latest_seq", "reason"?, "snapshot"?, "events"?}
class SyncV5CurrentResponse {
 public:
  SyncV5CurrentResponse(SyncV5CurrentStatus status, std::int64_t ackedSeq, std::optional<std::int64_t> fromSeq,
                        std::optional<std::int64_t> toSeq, std::int64_t latestSeq,
                        std::optional<SyncV5SnapshotReason> reason, std::optional<SyncV5SnapshotManifest> snapshot,
                        std::vector<SyncV5EventEnvelope> events);

  // Caught up, events to apply, or snapshot required.
  SyncV5CurrentStatus status() const { return status_; }
  // The sequence number the service has recorded as applied by this device.
  std::int64_t ackedSeq() const { return ackedSeq_; }
  // Range of the events carried (with the status events).
  const std::optional<std::int64_t>& fromSeq() const { return fromSeq_; }
  const std::optional<std::int64_t>& toSeq() const { return toSeq_; }
  // Newest sequence number of the stream.
  std::int64_t latestSeq() const { return latestSeq_; }
  // Why a snapshot is required, when the service says.
  const std::optional<SyncV5SnapshotReason>& reason() const { return reason_; }
  // The snapshot to start from.
  const std::optional<SyncV5SnapshotManifest>& snapshot() const { return snapshot_; }
  // Sealed events, in the order the service sent them.
  const std::vector<SyncV5EventEnvelope>& events() const { return events_; }

  static SyncV5CurrentResponse decode(const coding::JSONValueReader& reader);

 private:
  SyncV5CurrentStatus status_;
  std::int64_t ackedSeq_;
  std::optional<std::int64_t> fromSeq_;
  std::optional<std::int64_t> toSeq_;
  std::int64_t latestSeq_;
  std::optional<SyncV5SnapshotReason> reason_;
  std::optional<SyncV5SnapshotManifest> snapshot_;
  std::vector<SyncV5EventEnvelope> events_;
};

// A device's acknowledgement: {"applied_seq", "snapshot_id"?, "applied_at"?}
class SyncV5AckRequest {
 public:
  SyncV5AckRequest(std::int64_t appliedSeq, std::optional<std::string> snapshotId,
                   std::optional<std::int64_t> appliedAt);

  // Highest sequence number the device has applied.
  std::int64_t appliedSeq() const { return appliedSeq_; }
  // The snapshot the device applied, when the acknowledgement follows one.
  const std::optional<std::string>& snapshotId() const { return snapshotId_; }
  // When it applied, in milliseconds since 1970-01-01 00:00:00 UTC.
  const std::optional<std::int64_t>& appliedAt() const { return appliedAt_; }

  static SyncV5AckRequest decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;

 private:
  std::int64_t appliedSeq_;
  std::optional<std::string> snapshotId_;
  std::optional<std::int64_t> appliedAt_;
};

// The latest sequence number (decoded only): {"latest_seq"}
class SyncV5StatusResponse {
 public:
  explicit SyncV5StatusResponse(std::int64_t latestSeq);

  std::int64_t latestSeq() const { return latestSeq_; }

  static SyncV5StatusResponse decode(const coding::JSONValueReader& reader);

 private:
  std::int64_t latestSeq_;
};

// A hint that a user's stream has advanced (decoded only):
// {"type", "user_id", "stream", "latest_seq", "snapshot_id"?, "created_at"}
class SyncV5StreamHint {
 public:
  SyncV5StreamHint(std::string type, std::string userId, SyncStream stream, std::int64_t latestSeq,
                   std::optional<std::string> snapshotId, std::string createdAt);

  // Free text; no list of allowed values.
  const std::string& type() const { return type_; }
  const std::string& userId() const { return userId_; }
  SyncStream stream() const { return stream_; }
  std::int64_t latestSeq() const { return latestSeq_; }
  const std::optional<std::string>& snapshotId() const { return snapshotId_; }
  // The text received, not parsed into a time.
  const std::string& createdAt() const { return createdAt_; }

  static SyncV5StreamHint decode(const coding::JSONValueReader& reader);

 private:
  std::string type_;
  std::string userId_;
  SyncStream stream_;
  std::int64_t latestSeq_;
  std::optional<std::string> snapshotId_;
  std::string createdAt_;
};

// Registration of a device's push token: {"token", "environment", "bundle_id"}
class SyncV5PushTokenRegisterRequest {
 public:
  SyncV5PushTokenRegisterRequest(std::string token, SyncV5PushEnvironment environment, std::string bundleId);

  const std::string& token() const { return token_; }
  SyncV5PushEnvironment environment() const { return environment_; }
  // The application bundle identifier the token was issued for.
  const std::string& bundleId() const { return bundleId_; }

  static SyncV5PushTokenRegisterRequest decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;

 private:
  std::string token_;
  SyncV5PushEnvironment environment_;
  std::string bundleId_;
};

}  // namespace pandrel::sync
