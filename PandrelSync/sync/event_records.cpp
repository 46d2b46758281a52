/*
 * Builds immutable event records from JSON and writes the publishable ones back. Each record's
 * decode reads its members one after another and calls the constructor only when all have been
 * read, so a bad member never leaves a half-filled record. Items and requests also encode, under
 * the same key names, so their output can be read back. A request hands its list to the coding
 * layer, which applies the item's own conversion to each element.
 */
#include "sync/event_records.h"

#include <utility>

namespace pandrel::sync {

using coding::JSONObjectReader;
using coding::JSONObjectWriter;
using coding::JSONValueReader;
using coding::JSONValueWriter;

// ---- SyncV5EventEnvelope ----

SyncV5EventEnvelope::SyncV5EventEnvelope(std::string eventId, std::string pairId, std::int64_t seq,
                                         std::string prevHash, std::int64_t schemaVersion, std::int64_t keyVersion,
                                         SyncV5EventKind eventKind, std::string sourceDeviceId,
                                         std::string ciphertextB64, std::string ivB64, std::string authTagB64,
                                         std::string ciphertextSha256, std::int64_t ciphertextBytes,
                                         std::optional<std::string> traceId, std::string createdAt)
    : eventId_(std::move(eventId)),
      pairId_(std::move(pairId)),
      seq_(seq),
      prevHash_(std::move(prevHash)),
      schemaVersion_(schemaVersion),
      keyVersion_(keyVersion),
      eventKind_(eventKind),
      sourceDeviceId_(std::move(sourceDeviceId)),
      ciphertextB64_(std::move(ciphertextB64)),
      ivB64_(std::move(ivB64)),
      authTagB64_(std::move(authTagB64)),
      ciphertextSha256_(std::move(ciphertextSha256)),
      ciphertextBytes_(ciphertextBytes),
      traceId_(std::move(traceId)),
      createdAt_(std::move(createdAt)) {}

// The members go into locals first because C++ leaves the evaluation order of function arguments
// open. Nesting the reads in the constructor call could change which error is reported: with "seq"
// as the text "42" and an unknown "event_kind", the failure must name "seq".
SyncV5EventEnvelope SyncV5EventEnvelope::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  auto eventId = object.decode<std::string>("event_id");
  auto pairId = object.decode<std::string>("pair_id");
  // Integers must be JSON whole numbers: a quoted "42" is a type mismatch, and a fraction such as
  // 1.5 is refused as corrupted data instead of being rounded.
  auto seq = object.decode<std::int64_t>("seq");
  auto prevHash = object.decode<std::string>("prev_hash");
  auto schemaVersion = object.decode<std::int64_t>("schema_version");
  auto keyVersion = object.decode<std::int64_t>("key_version");
  // The text is matched against the known kinds. An unknown one, such as "message_edited", fails
  // the whole envelope; there is no fallback kind.
  auto eventKind = object.decode<SyncV5EventKind>("event_kind");
  auto sourceDeviceId = object.decode<std::string>("source_device_id");
  auto ciphertextB64 = object.decode<std::string>("ciphertext_b64");
  auto ivB64 = object.decode<std::string>("iv_b64");
  auto authTagB64 = object.decode<std::string>("auth_tag_b64");
  auto ciphertextSha256 = object.decode<std::string>("ciphertext_sha256");
  auto ciphertextBytes = object.decode<std::int64_t>("ciphertext_bytes");
  // Being optional excuses only a missing or null member. A value of another type, such as [],
  // still fails the decoding.
  auto traceId = object.decodeIfPresent<std::string>("trace_id");
  // Read after the trace id, so if both are bad the error names "trace_id".
  auto createdAt = object.decode<std::string>("created_at");
  // Arguments are matched by position, and neighbouring strings and integers share types, so a
  // swapped pair would still compile. Each string is moved once and not used afterwards.
  return SyncV5EventEnvelope(std::move(eventId), std::move(pairId), seq, std::move(prevHash), schemaVersion,
                             keyVersion, eventKind, std::move(sourceDeviceId), std::move(ciphertextB64),
                             std::move(ivB64), std::move(authTagB64), std::move(ciphertextSha256), ciphertextBytes,
                             std::move(traceId), std::move(createdAt));
}

// ---- SyncV5EventPublishItem ----

SyncV5EventPublishItem::SyncV5EventPublishItem(std::string clientEventId, std::string pairId, std::int64_t seq,
                                               std::string prevHash, std::int64_t schemaVersion,
                                               std::int64_t keyVersion, SyncV5EventKind eventKind,
                                               std::string ciphertextB64, std::string ivB64, std::string authTagB64,
                                               std::string ciphertextSha256, std::int64_t ciphertextBytes,
                                               std::optional<std::string> traceId)
    : clientEventId_(std::move(clientEventId)),
      pairId_(std::move(pairId)),
      seq_(seq),
      prevHash_(std::move(prevHash)),
      schemaVersion_(schemaVersion),
      keyVersion_(keyVersion),
      eventKind_(eventKind),
      ciphertextB64_(std::move(ciphertextB64)),
      ivB64_(std::move(ivB64)),
      authTagB64_(std::move(authTagB64)),
      ciphertextSha256_(std::move(ciphertextSha256)),
      ciphertextBytes_(ciphertextBytes),
      traceId_(std::move(traceId)) {}

// Works like the envelope's decode, but the publisher's id is required: a delivered envelope's
// JSON fails here at "client_event_id", since "event_id" does not stand in for it.
SyncV5EventPublishItem SyncV5EventPublishItem::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  auto clientEventId = object.decode<std::string>("client_event_id");
  auto pairId = object.decode<std::string>("pair_id");
  auto seq = object.decode<std::int64_t>("seq");
  auto prevHash = object.decode<std::string>("prev_hash");
  auto schemaVersion = object.decode<std::int64_t>("schema_version");
  auto keyVersion = object.decode<std::int64_t>("key_version");
  auto eventKind = object.decode<SyncV5EventKind>("event_kind");
  auto ciphertextB64 = object.decode<std::string>("ciphertext_b64");
  auto ivB64 = object.decode<std::string>("iv_b64");
  auto authTagB64 = object.decode<std::string>("auth_tag_b64");
  auto ciphertextSha256 = object.decode<std::string>("ciphertext_sha256");
  auto ciphertextBytes = object.decode<std::int64_t>("ciphertext_bytes");
  // Last here as in encode, so a bad trace id is reported only when every required member has been
  // read.
  auto traceId = object.decodeIfPresent<std::string>("trace_id");
  // The same care with positions applies here: the three strings after the event kind, for
  // example, could be exchanged without a compiler error.
  return SyncV5EventPublishItem(std::move(clientEventId), std::move(pairId), seq, std::move(prevHash), schemaVersion,
                                keyVersion, eventKind, std::move(ciphertextB64), std::move(ivB64),
                                std::move(authTagB64), std::move(ciphertextSha256), ciphertextBytes,
                                std::move(traceId));
}

// The order of these calls is the order of the keys in the output, and the tests compare that
// output as exact text. Twelve keys are written in every case and a thirteenth when there is a
// trace id.
void SyncV5EventPublishItem::encode(JSONValueWriter& writer) const {
  JSONObjectWriter object = writer.writeObject();
  object.encode("client_event_id", clientEventId_);
  object.encode("pair_id", pairId_);
  object.encode("seq", seq_);
  object.encode("prev_hash", prevHash_);
  object.encode("schema_version", schemaVersion_);
  object.encode("key_version", keyVersion_);
  // Written as its text, such as "new_message", the same form that decode accepts.
  object.encode("event_kind", eventKind_);
  object.encode("ciphertext_b64", ciphertextB64_);
  object.encode("iv_b64", ivB64_);
  object.encode("auth_tag_b64", authTagB64_);
  object.encode("ciphertext_sha256", ciphertextSha256_);
  object.encode("ciphertext_bytes", ciphertextBytes_);
  // Without a trace id the key is left out altogether. Keeping this call last means that a traced
  // item differs from an untraced one only by one added member at the end.
  object.encodeIfPresent("trace_id", traceId_);
}

// ---- SyncV5EventPublishRequest ----

SyncV5EventPublishRequest::SyncV5EventPublishRequest(std::vector<SyncV5EventPublishItem> events)
    : events_(std::move(events)) {}

// One bad item fails the whole request, and the error path gives its position, as in
// "events[1].event_kind". An empty array is valid and yields a request with no events, whereas a
// missing or null "events" is refused.
SyncV5EventPublishRequest SyncV5EventPublishRequest::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  return SyncV5EventPublishRequest(object.decode<std::vector<SyncV5EventPublishItem>>("events"));
}

// Items are written in the order of the vector, without sorting or removing repeats.
void SyncV5EventPublishRequest::encode(JSONValueWriter& writer) const {
  JSONObjectWriter object = writer.writeObject();
  object.encode("events", events_);
}

// ---- SyncV5EventPublishResponse ----

SyncV5EventPublishResponse::SyncV5EventPublishResponse(std::string userId, SyncStream stream, std::int64_t accepted,
                                                       std::int64_t duplicate, std::optional<std::int64_t> fromSeq,
                                                       std::optional<std::int64_t> toSeq, std::int64_t latestSeq)
    : userId_(std::move(userId)),
      stream_(stream),
      accepted_(accepted),
      duplicate_(duplicate),
      fromSeq_(fromSeq),
      toSeq_(toSeq),
      latestSeq_(latestSeq) {}

// Both counts are required, so a zero has to be sent explicitly: a response without "duplicate"
// fails instead of being read as 0.
SyncV5EventPublishResponse SyncV5EventPublishResponse::decode(const JSONValueReader& reader) {
  const JSONObjectReader object = reader.readObject();
  auto userId = object.decode<std::string>("user_id");
  // Limited to the known stream names; "photos", for example, is refused as corrupted data.
  auto stream = object.decode<SyncStream>("stream");
  auto accepted = object.decode<std::int64_t>("accepted");
  auto duplicate = object.decode<std::int64_t>("duplicate");
  // The two ends of the range are read independently, so one may be present without the other and
  // callers must test each.
  auto fromSeq = object.decodeIfPresent<std::int64_t>("from_seq");
  auto toSeq = object.decodeIfPresent<std::int64_t>("to_seq");
  auto latestSeq = object.decode<std::int64_t>("latest_seq");
  // The two counts share a type, as do the two range ends, so their order here has to follow the
  // constructor's by hand.
  return SyncV5EventPublishResponse(std::move(userId), stream, accepted, duplicate, fromSeq, toSeq, latestSeq);
}

}  // namespace pandrel::sync
