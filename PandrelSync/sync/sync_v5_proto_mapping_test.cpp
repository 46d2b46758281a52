/*
 * Checks the mapping between sync messages and records without any network. The first test drives
 * a table of current answers, each built from a small valid message with one or two fields
 * spoiled, through currentResponseFromProto and expects either a record or the name of the refused
 * field. The second goes the other way, checking clamping and presence in requests, and ends with
 * the two upload answers that convert without refusal.
 */
#include "sync/sync_v5_proto_mapping.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace pandrel::sync {
namespace {

// The smallest wire value that is refused; one less is the largest a record can hold, so the two
// acked_seq cases sit on either side of the limit.
constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;

// Sets what the conversion insists on, a named kind, a named status and created_at, plus one part.
// The sequence numbers and counts stay unset and read as 0, which is in range. finalized_at and
// the upload verification are left out on purpose, since a case below expects them empty.
v1::SnapshotManifest validManifest() {
  v1::SnapshotManifest manifest;
  manifest.set_snapshot_id("snap-1");
  manifest.set_pair_id("pair-1");
  manifest.set_snapshot_kind(v1::SNAPSHOT_KIND_FULL);
  manifest.set_status(v1::SNAPSHOT_STATUS_ACTIVE);
  // Equal to the ciphertext size of the single part below; the case that checks the byte count for
  // consistency needs the two to match.
  manifest.set_total_bytes(28);
  manifest.mutable_created_at()->set_seconds(1714555800);  // 2024-05-01T09:30:00Z
  manifest.mutable_created_at()->set_nanos(250000000);
  auto* part = manifest.add_parts();
  part->set_part_number(1);
  part->set_download_url("http://127.0.0.1/part-1");
  part->set_iv(std::string(12, '\x01'));
  part->set_auth_tag(std::string(16, '\x02'));
  part->set_ciphertext_bytes(28);
  return manifest;
}

// Ciphertext, nonce and tag stay empty: they are not required for conversion, and the empty auth
// tag case depends on it.
v1::EventEnvelope validEvent() {
  v1::EventEnvelope event;
  event.set_seq(7);
  event.set_event_kind(v1::EVENT_KIND_NEW_MESSAGE);
  event.mutable_created_at()->set_seconds(1);
  return event;
}

// Everything but the status is left unset, so a refusal in a case comes from what that case
// changes.
v1::GetCurrentResponse answer(v1::CurrentStatus status) {
  v1::GetCurrentResponse proto;
  proto.set_status(status);
  return proto;
}

// Each wire answer either converts (and the check holds) or raises the named field.
TEST(SyncV5ProtoMapping, AnswersConvertOrNameTheFieldTheyRefuse) {
  // A case expects either a refusal, with the field name set and no check, or a conversion, with
  // an empty name and a check on the record. The message is made by a function so that it is built
  // inside the loop, under the trace naming the case.
  struct Case {
    const char* name;
    std::function<v1::GetCurrentResponse()> make;
    std::string refusedField;  // empty: converts
    std::function<void(const SyncV5CurrentResponse&)> check;
  };
  const Case cases[] = {
      {"acked_seq 2^63 refused",
       [] {
         auto p = answer(v1::CURRENT_STATUS_CAUGHT_UP);
         p.set_acked_seq(kTwoTo63);
         return p;
       },
       "acked_seq", nullptr},
      {"acked_seq 2^63 - 1 kept",
       [] {
         auto p = answer(v1::CURRENT_STATUS_CAUGHT_UP);
         p.set_acked_seq(kTwoTo63 - 1);
         return p;
       },
       "", [](const SyncV5CurrentResponse& r) { EXPECT_EQ(r.ackedSeq(), std::numeric_limits<std::int64_t>::max()); }},
      {"unspecified status", [] { return answer(v1::CURRENT_STATUS_UNSPECIFIED); }, "status", nullptr},
      {"from and to under events",
       [] {
         auto p = answer(v1::CURRENT_STATUS_EVENTS);
         p.set_from_seq(5);
         p.set_to_seq(9);
         return p;
       },
       "",
       [](const SyncV5CurrentResponse& r) {
         EXPECT_EQ(r.fromSeq(), 5);
         EXPECT_EQ(r.toSeq(), 9);
       }},
      {"from and to dropped when caught up",
       [] {
         auto p = answer(v1::CURRENT_STATUS_CAUGHT_UP);
         p.set_from_seq(5);
         // This value would be refused if it were read, so a successful conversion shows that the
         // range is skipped entirely and not merely dropped afterwards.
         p.set_to_seq(kTwoTo63);
         return p;
       },
       "",
       [](const SyncV5CurrentResponse& r) {
         EXPECT_FALSE(r.fromSeq());
         EXPECT_FALSE(r.toSeq());
       }},
      {"event with seq 2^63 and no kind gives seq",
       [] {
         auto p = answer(v1::CURRENT_STATUS_EVENTS);
         auto* event = p.add_events();
         *event = validEvent();
         // Both the number and the kind are made invalid, which pins the order of the checks: the
         // number has to be reported first.
         event->set_seq(kTwoTo63);
         event->set_event_kind(v1::EVENT_KIND_UNSPECIFIED);
         return p;
       },
       "seq", nullptr},
      {"event without kind",
       [] {
         auto p = answer(v1::CURRENT_STATUS_EVENTS);
         *p.add_events() = validEvent();
         // The counterpart of the case above: with a valid seq of 7, the check on the kind is
         // reached.
         p.mutable_events(0)->set_event_kind(v1::EVENT_KIND_UNSPECIFIED);
         return p;
       },
       "event_kind", nullptr},
      {"manifest without created_at",
       [] {
         auto p = answer(v1::CURRENT_STATUS_SNAPSHOT_REQUIRED);
         *p.mutable_snapshot() = validManifest();
         p.mutable_snapshot()->clear_created_at();
         return p;
       },
       "created_at", nullptr},
      {"manifest with too large base_seq names the manifest's field",
       [] {
         auto p = answer(v1::CURRENT_STATUS_SNAPSHOT_REQUIRED);
         *p.mutable_snapshot() = validManifest();
         p.mutable_snapshot()->set_base_seq(kTwoTo63);
         return p;
       },
       "base_seq", nullptr},
      {"manifest status unspecified",
       [] {
         auto p = answer(v1::CURRENT_STATUS_SNAPSHOT_REQUIRED);
         *p.mutable_snapshot() = validManifest();
         // The answer has a status field of the same name, but that one is valid here, so the
         // "status" expected below can only come from the manifest.
         p.mutable_snapshot()->set_status(v1::SNAPSHOT_STATUS_UNSPECIFIED);
         return p;
       },
       "status", nullptr},
      {"reason 42 refused under snapshot required",
       [] {
         auto p = answer(v1::CURRENT_STATUS_SNAPSHOT_REQUIRED);
         // The cast stores a number that the enumeration does not name, as a newer server might
         // send.
         p.set_reason(static_cast<v1::SnapshotReason>(42));
         return p;
       },
       "reason", nullptr},
      {"reason 42 ignored under events",
       [] {
         auto p = answer(v1::CURRENT_STATUS_EVENTS);
         // The same number as in the previous case, but the reason is not looked at under this
         // status, so the answer converts and the reason stays empty.
         p.set_reason(static_cast<v1::SnapshotReason>(42));
         return p;
       },
       "", [](const SyncV5CurrentResponse& r) { EXPECT_FALSE(r.reason()); }},
      {"unspecified reason is none",
       [] { return answer(v1::CURRENT_STATUS_SNAPSHOT_REQUIRED); }, "",
       [](const SyncV5CurrentResponse& r) { EXPECT_FALSE(r.reason()); }},
      {"manifest bytes, times and verification",
       [] {
         auto p = answer(v1::CURRENT_STATUS_SNAPSHOT_REQUIRED);
         p.set_reason(v1::SNAPSHOT_REASON_EVENT_GAP);
         *p.mutable_snapshot() = validManifest();
         return p;
       },
       "",
       [](const SyncV5CurrentResponse& r) {
         EXPECT_EQ(r.reason(), SyncV5SnapshotReason::eventGap);
         ASSERT_TRUE(r.snapshot());
         const auto& m = *r.snapshot();
         EXPECT_EQ(m.createdAt(), "2024-05-01T09:30:00.250Z");
         EXPECT_FALSE(m.finalizedAt());
         EXPECT_FALSE(m.uploadVerification());
         ASSERT_EQ(m.parts().size(), 1u);
         // Base64 writes 4 characters for every 3 bytes: the 12 byte nonce is 4 whole groups,
         // hence 16 characters and no padding.
         EXPECT_EQ(m.parts()[0].ivB64().size(), 16u);
         EXPECT_EQ(m.parts()[0].ivB64().find('='), std::string::npos);
         // Sixteen bytes are 5 whole groups and one byte over, hence 6 groups of 4 characters, the
         // last ending in "==".
         EXPECT_EQ(m.parts()[0].authTagB64().size(), 24u);
         EXPECT_TRUE(m.parts()[0].authTagB64().ends_with("=="));
         EXPECT_EQ(m.parts()[0].s3URL(), "http://127.0.0.1/part-1");
         EXPECT_TRUE(m.hasConsistentCiphertextByteCount());
       }},
      {"empty auth tag is empty text",
       [] {
         auto p = answer(v1::CURRENT_STATUS_EVENTS);
         *p.add_events() = validEvent();
         return p;
       },
       "",
       [](const SyncV5CurrentResponse& r) {
         // Stops this check if the event is absent, as the lines below index into the list.
         ASSERT_EQ(r.events().size(), 1u);
         EXPECT_EQ(r.events()[0].authTagB64(), "");
         EXPECT_EQ(r.events()[0].createdAt(), "1970-01-01T00:00:01.000Z");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both outcomes are checked against refusedField. A conversion where a refusal was expected
    // fails on the first comparison, and an unexpected refusal fails in the handler, because its
    // field name is not empty.
    try {
      const SyncV5CurrentResponse record = currentResponseFromProto(c.make());
      EXPECT_EQ(c.refusedField, "") << "converted";
      if (c.check) c.check(record);
    } catch (const SyncV5ProtoMismatch& mismatch) {
      EXPECT_EQ(mismatch.field, c.refusedField);
    }
  }

  v1::GetStatusResponse status;
  status.set_latest_seq(kTwoTo63);
  EXPECT_THROW(
      {
        try {
          (void)statusResponseFromProto(status);
        } catch (const SyncV5ProtoMismatch& m) {
          // The name is checked inside, then the exception is thrown again so that EXPECT_THROW
          // still sees it. Without the rethrow the outer expectation would fail.
          EXPECT_EQ(m.field, "latest_seq");
          throw;
        }
      },
      SyncV5ProtoMismatch);
}

TEST(SyncV5ProtoMapping, RequestsClampNumbersAndKeepPresence) {
  // Fixes the arguments that do not vary. The total of -10 is there to be clamped, and the absent
  // snapshot id to be left unset.
  const auto start = [](std::optional<std::int64_t> partSize, std::optional<std::int64_t> records) {
    return protoMessage(SyncV5SnapshotStartRequest(std::nullopt, "pair", SyncV5SnapshotKind::compact, 0, 5, -10,
                                                   "abc", partSize, records, std::nullopt, std::nullopt));
  };
  struct PartSizeCase {
    std::optional<std::int64_t> given;
    std::optional<std::uint32_t> sent;
  };
  // In turn: an ordinary size kept, one above the uint32 maximum capped instead of wrapped to 0, a
  // negative one sent as 0, and none leaving the field unset.
  const PartSizeCase partSizes[] = {
      {5242880, 5242880u}, {4294967296, 4294967295u}, {-1, 0u}, {std::nullopt, std::nullopt}};
  for (const auto& c : partSizes) {
    const auto message = start(c.given, std::nullopt);
    EXPECT_EQ(message.has_preferred_part_size_bytes(), c.sent.has_value());
    if (c.sent) {
      EXPECT_EQ(message.preferred_part_size_bytes(), *c.sent);
    }
  }
  // A record count of 0 must arrive as present, unlike the message count, which was never given.
  const auto message = start(std::nullopt, 0);
  EXPECT_FALSE(message.has_snapshot_id());
  EXPECT_TRUE(message.has_record_count());
  EXPECT_EQ(message.record_count(), 0u);
  EXPECT_FALSE(message.has_message_count());
  EXPECT_EQ(message.total_bytes(), 0u);
  EXPECT_EQ(message.snapshot_kind(), v1::SNAPSHOT_KIND_COMPACT);

  // The time is in milliseconds: 500 is 0.5 s, so 0 whole seconds and 500000000 ns. The negative
  // sequence becomes 0.
  const auto ack = protoMessage(SyncV5AckRequest(-3, std::nullopt, 500));
  EXPECT_EQ(ack.applied_seq(), 0u);
  ASSERT_TRUE(ack.has_applied_at());
  EXPECT_EQ(ack.applied_at().seconds(), 0);
  EXPECT_EQ(ack.applied_at().nanos(), 500000000);
  const auto late = protoMessage(SyncV5AckRequest(9, "snap", 1714555800250));
  EXPECT_EQ(late.applied_at().seconds(), 1714555800);
  EXPECT_EQ(late.applied_at().nanos(), 250000000);
  EXPECT_EQ(late.snapshot_id(), "snap");
  EXPECT_FALSE(protoMessage(SyncV5AckRequest(1, std::nullopt, std::nullopt)).has_applied_at());

  EXPECT_FALSE(currentRequest(std::nullopt).has_applied_seq());
  // Both send a present 0, which differs from the request above that carries no value at all.
  for (const std::int64_t applied : {0, -5}) {
    const auto request = currentRequest(applied);
    EXPECT_TRUE(request.has_applied_seq());
    EXPECT_EQ(request.applied_seq(), 0u);
  }

  const auto presign = protoMessage(
      SyncV5SnapshotPresignPartsRequest({1, -2, 4294967296}, std::vector{SyncV5SnapshotPresignPart(1, 10, "ff")}), "s");
  EXPECT_EQ(std::vector<std::uint32_t>(presign.part_numbers().begin(), presign.part_numbers().end()),
            (std::vector<std::uint32_t>{1, 0, 4294967295u}));
  ASSERT_EQ(presign.parts_size(), 1);
  EXPECT_EQ(presign.parts(0).sha256(), "ff");
  EXPECT_EQ(presign.snapshot_id(), "s");

  const auto push = protoMessage(SyncV5PushTokenRegisterRequest("t", SyncV5PushEnvironment::sandbox, "b"));
  EXPECT_EQ(push.environment(), v1::APNS_ENVIRONMENT_SANDBOX);

  v1::PresignSnapshotPartsResponse presigned;
  // The first part has no headers and the second has one, so a single answer covers both an absent
  // and a filled map.
  presigned.add_parts()->set_part_number(3);
  (*presigned.add_parts()->mutable_upload_headers())["a"] = "b";
  const auto record = presignPartsResponseFromProto(presigned);
  EXPECT_FALSE(record.parts()[0].uploadHeaders());
  EXPECT_EQ(record.parts()[1].uploadHeaders(), (SyncV5UploadHeaders{{"a", "b"}}));

  v1::StartSnapshotUploadResponse started;
  // Added out of order, to show that the wire order is kept.
  started.add_uploaded_part_numbers(3);
  started.add_uploaded_part_numbers(1);
  const auto startRecord = startResponseFromProto(started);
  EXPECT_EQ(startRecord.uploadedPartNumbers(), (std::vector<std::int64_t>{3, 1}));
  EXPECT_FALSE(startRecord.uploadVerification());
}

}  // namespace
}  // namespace pandrel::sync
