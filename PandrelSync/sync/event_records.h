// Sync events as records: an event as the service delivers it (envelope), as a device offers it
// for publishing (publish item and request), and the service's account of a publish.
//
// The records carry the sealed payload as text (ciphertext, nonce and tag in base64, the
// ciphertext's SHA-256 and length) and never look inside it: they do not decode the base64, check
// lengths, hashes or sequence numbers. Immutable values; integers are signed 64-bit.
//
// JSON follows the rules of sync/snapshot_upload_records.h: required keys strictly, optional keys
// missing or null as none, keys read in order (the first offending one names the error), unknown
// members ignored, optional values left out when writing, null never written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_coding.h"
#include "sync/sync_enumerations.h"

namespace pandrel::sync {

// A delivered event (decoded only):
// {"event_id", "pair_id", "seq", "prev_hash", "schema_version", "key_version", "event_kind",
//  "source_device_id", "ciphertext_b64", "iv_b64", "auth_tag_b64", "ciphertext_sha256",
//  "ciphertext_bytes", "trace_id"?, "created_at"}
class SyncV5EventEnvelope {
 public:
  SyncV5EventEnvelope(std::string eventId, std::string pairId, std::int64_t seq, std::string prevHash,
                      std::int64_t schemaVersion, std::int64_t keyVersion, SyncV5EventKind eventKind,
                      std::string sourceDeviceId, std::string ciphertextB64, std::string ivB64, std::string authTagB64,
                      std::string ciphertextSha256, std::int64_t ciphertextBytes, std::optional<std::string> traceId,
                      std::string createdAt);

  // The service's id of the event.
  const std::string& eventId() const { return eventId_; }
  // The device pair whose sequence the event belongs to, and its place there.
  const std::string& pairId() const { return pairId_; }
  std::int64_t seq() const { return seq_; }
  // The sequence's previous-hash text, carried unchanged.
  const std::string& prevHash() const { return prevHash_; }
  // Versions of the sealed record format and of the key that sealed it.
  std::int64_t schemaVersion() const { return schemaVersion_; }
  std::int64_t keyVersion() const { return keyVersion_; }
  SyncV5EventKind eventKind() const { return eventKind_; }
  // The device that published the event.
  const std::string& sourceDeviceId() const { return sourceDeviceId_; }
  const std::string& ciphertextB64() const { return ciphertextB64_; }
  const std::string& ivB64() const { return ivB64_; }
  const std::string& authTagB64() const { return authTagB64_; }
  const std::string& ciphertextSha256() const { return ciphertextSha256_; }
  std::int64_t ciphertextBytes() const { return ciphertextBytes_; }
  // Trace id of the publishing operation, when it had one.
  const std::optional<std::string>& traceId() const { return traceId_; }
  // Creation time as ISO 8601 text, not parsed here.
  const std::string& createdAt() const { return createdAt_; }

  static SyncV5EventEnvelope decode(const coding::JSONValueReader& reader);

 private:
  std::string eventId_;
  std::string pairId_;
  std::int64_t seq_;
  std::string prevHash_;
  std::int64_t schemaVersion_;
  std::int64_t keyVersion_;
  SyncV5EventKind eventKind_;
  std::string sourceDeviceId_;
  std::string ciphertextB64_;
  std::string ivB64_;
  std::string authTagB64_;
  std::string ciphertextSha256_;
  std::int64_t ciphertextBytes_;
  std::optional<std::string> traceId_;
  std::string createdAt_;
};

// An event offered for publishing: the envelope's fields with the publisher's own
// `clientEventId` in place of the service's id, and no source device or creation time.
// {"client_event_id", "pair_id", "seq", "prev_hash", "schema_version", "key_version",
//  "event_kind", "ciphertext_b64", "iv_b64", "auth_tag_b64", "ciphertext_sha256",
//  "ciphertext_bytes", "trace_id"?}
class SyncV5EventPublishItem {
 public:
  // Stores every field unchanged; nothing is checked.
  SyncV5EventPublishItem(std::string clientEventId, std::string pairId, std::int64_t seq, std::string prevHash,
                         std::int64_t schemaVersion, std::int64_t keyVersion, SyncV5EventKind eventKind,
                         std::string ciphertextB64, std::string ivB64, std::string authTagB64,
                         std::string ciphertextSha256, std::int64_t ciphertextBytes,
                         std::optional<std::string> traceId);

  const std::string& clientEventId() const { return clientEventId_; }
  const std::string& pairId() const { return pairId_; }
  std::int64_t seq() const { return seq_; }
  const std::string& prevHash() const { return prevHash_; }
  std::int64_t schemaVersion() const { return schemaVersion_; }
  std::int64_t keyVersion() const { return keyVersion_; }
  SyncV5EventKind eventKind() const { return eventKind_; }
  const std::string& ciphertextB64() const { return ciphertextB64_; }
  const std::string& ivB64() const { return ivB64_; }
  const std::string& authTagB64() const { return authTagB64_; }
  const std::string& ciphertextSha256() const { return ciphertextSha256_; }
  std::int64_t ciphertextBytes() const { return ciphertextBytes_; }
  const std::optional<std::string>& traceId() const { return traceId_; }

  static SyncV5EventPublishItem decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;

 private:
  std::string clientEventId_;
  std::string pairId_;
  std::int64_t seq_;
  std::string prevHash_;
  std::int64_t schemaVersion_;
  std::int64_t keyVersion_;
  SyncV5EventKind eventKind_;
  std::string ciphertextB64_;
  std::string ivB64_;
  std::string authTagB64_;
  std::string ciphertextSha256_;
  std::int64_t ciphertextBytes_;
  std::optional<std::string> traceId_;
};

// A batch of items: {"events"}; an empty batch writes "events": [].
class SyncV5EventPublishRequest {
 public:
  explicit SyncV5EventPublishRequest(std::vector<SyncV5EventPublishItem> events);

  const std::vector<SyncV5EventPublishItem>& events() const { return events_; }

  static SyncV5EventPublishRequest decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;

 private:
  std::vector<SyncV5EventPublishItem> events_;
};

// The result of a publish (decoded only):
// {"user_id", "stream", "accepted", "duplicate", "from_seq"?, "to_seq"?, "latest_seq"}
class SyncV5EventPublishResponse {
 public:
  SyncV5EventPublishResponse(std::string userId, SyncStream stream, std::int64_t accepted, std::int64_t duplicate,
                             std::optional<std::int64_t> fromSeq, std::optional<std::int64_t> toSeq,
                             std::int64_t latestSeq);

  const std::string& userId() const { return userId_; }
  SyncStream stream() const { return stream_; }
  // How many items the service accepted, and how many it reported as duplicates.
  std::int64_t accepted() const { return accepted_; }
  std::int64_t duplicate() const { return duplicate_; }
  // The sequence range of the publish, when the service gives it.
  const std::optional<std::int64_t>& fromSeq() const { return fromSeq_; }
  const std::optional<std::int64_t>& toSeq() const { return toSeq_; }
  // Newest sequence number of the stream.
  std::int64_t latestSeq() const { return latestSeq_; }

  static SyncV5EventPublishResponse decode(const coding::JSONValueReader& reader);

 private:
  std::string userId_;
  SyncStream stream_;
  std::int64_t accepted_;
  std::int64_t duplicate_;
  std::optional<std::int64_t> fromSeq_;
  std::optional<std::int64_t> toSeq_;
  std::int64_t latestSeq_;
};

}  // namespace pandrel::sync
