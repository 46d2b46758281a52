/*
 * Checks the catch-up records against literal JSON: what decodes, which error and path a bad
 * document gives, and the exact text written. Most cases start from a small valid document and
 * change one member, so a failure points at that member. Written records are decoded again to show
 * that both directions agree. The last test reads a complete answer from a data file and checks
 * how its snapshot and events fit together.
 */
#include "sync/catch_up_records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sync/record_test_support.h"

namespace pandrel::sync {
namespace {

using coding::encodeJSON;
using Kind = coding::JSONDecodingErrorKind;
using testing::decodeOrFail;
using testing::expectDecodeFailure;
using testing::withMember;

// The directory comes from a macro that the build must define. A file that cannot be opened
// records a failure but does not stop the test; the text returned is then empty and the decoding
// that follows fails too.
std::string readTestData(const std::string& name) {
  const std::string path = std::string(PANDREL_SYNC_TESTDATA) + "/" + name;
  // Binary mode keeps the bytes as stored, with no translation of line endings.
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The smallest valid answer: just the three required keys. Device and stream both stand at 40, so
// nothing is left to apply.
constexpr const char* kCaughtUp = R"({"status":"caught_up","acked_seq":40,"latest_seq":40})";

// A valid envelope with sequence number 41, the one after the 40 used above. Its values are
// placeholders; decoding does not compare the hash or byte count with the ciphertext.
constexpr const char* kEnvelope = R"({"event_id":"e","pair_id":"p","seq":41,"prev_hash":"h","schema_version":1,)"
                                  R"("key_version":1,"event_kind":"new_message","source_device_id":"d",)"
                                  R"("ciphertext_b64":"AA==","iv_b64":"AA==","auth_tag_b64":"AA==",)"
                                  R"("ciphertext_sha256":"s","ciphertext_bytes":1,"created_at":"t"})";

TEST(CatchUpRecords, CurrentResponseWithOnlyItsRequiredKeysHasNothingElse) {
  // Missing, null and empty lists must all give the same empty events. The "stream" variant adds a
  // key this record does not read, which must be ignored rather than rejected.
  for (const std::string& json : {std::string(kCaughtUp), withMember(kCaughtUp, "events", "null"),
                                  withMember(kCaughtUp, "events", "[]"), withMember(kCaughtUp, "reason", "null"),
                                  withMember(kCaughtUp, "snapshot", "null"),
                                  withMember(kCaughtUp, "stream", R"("anything")")}) {
    const auto response = decodeOrFail<SyncV5CurrentResponse>(json);
    // Stops the test here, because the lines below dereference the result.
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status(), SyncV5CurrentStatus::caughtUp) << json;
    EXPECT_EQ(response->ackedSeq(), 40);
    EXPECT_EQ(response->latestSeq(), 40);
    EXPECT_FALSE(response->fromSeq());
    EXPECT_FALSE(response->toSeq());
    EXPECT_FALSE(response->reason());
    EXPECT_FALSE(response->snapshot());
    EXPECT_TRUE(response->events().empty()) << json;
  }

  // Two events follow 40, so the range is 41 to 42 and the second envelope is the first with its
  // number changed to 42.
  const auto events = decodeOrFail<SyncV5CurrentResponse>(
      std::string(R"({"status":"events","acked_seq":40,"from_seq":41,"to_seq":42,"latest_seq":42,"events":[)") +
      kEnvelope + "," + withMember(kEnvelope, "seq", "42") + "]}");
  ASSERT_TRUE(events);
  // Comparing the optional with a number also proves it is set, since an empty optional equals no
  // number.
  EXPECT_EQ(events->fromSeq(), 41);
  EXPECT_EQ(events->toSeq(), 42);
  ASSERT_EQ(events->events().size(), 2U);
  // The second element holding 42 shows that the list keeps the order received.
  EXPECT_EQ(events->events()[1].seq(), 42);
}

TEST(CatchUpRecords, CurrentResponseFailsOnItsFirstBadFieldInOrder) {
  // Each row gives a document, the kind of error and the path to the bad field. An empty
  // replacement removes the member, so it reports a missing key, while null reports a missing
  // value. The number 9223372036854775808 is one more than the largest signed 64-bit integer, and
  // "caughtUp" is the enumerator's spelling, not the text used in JSON. Paths reach into nested
  // records and count list elements from zero, so the second envelope is events[1].
  const std::tuple<std::string, Kind, const char*> cases[] = {
      {withMember(kCaughtUp, "acked_seq", ""), Kind::keyNotFound, "acked_seq"},
      {withMember(kCaughtUp, "acked_seq", "null"), Kind::valueNotFound, "acked_seq"},
      {withMember(kCaughtUp, "acked_seq", "9223372036854775808"), Kind::dataCorrupted, "acked_seq"},
      // "status" is read before "acked_seq".
      {withMember(withMember(kCaughtUp, "acked_seq", ""), "status", R"("caughtUp")"), Kind::dataCorrupted, "status"},
      {withMember(kCaughtUp, "status", "1"), Kind::typeMismatch, "status"},
      {withMember(kCaughtUp, "latest_seq", ""), Kind::keyNotFound, "latest_seq"},
      {withMember(kCaughtUp, "reason", R"("disk_full")"), Kind::dataCorrupted, "reason"},
      {withMember(kCaughtUp, "from_seq", "true"), Kind::typeMismatch, "from_seq"},
      {withMember(kCaughtUp, "snapshot", "{}"), Kind::keyNotFound, "snapshot.snapshot_id"},
      {withMember(kCaughtUp, "events", "{}"), Kind::typeMismatch, "events"},
      // One envelope without "created_at" fails the whole answer.
      {withMember(kCaughtUp, "events",
                  std::string("[") + kEnvelope + "," + withMember(kEnvelope, "created_at", "") + "]"),
       Kind::keyNotFound, "events[1].created_at"},
  };
  for (const auto& [json, kind, path] : cases) expectDecodeFailure<SyncV5CurrentResponse>(json, kind, path);

  // The counterpart to the "disk_full" row: a known reason decodes even though the status is
  // caught up, because the two are not checked against each other.
  const auto reason = decodeOrFail<SyncV5CurrentResponse>(withMember(kCaughtUp, "reason", R"("event_gap")"));
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->reason(), SyncV5SnapshotReason::eventGap);
}

TEST(CatchUpRecords, AcknowledgementWritesOnlyWhatIsSet) {
  // The last row separates set from non-empty: an empty identifier and a time of 0 are still
  // written. The time 1765875600123 needs more than 32 bits.
  const std::pair<SyncV5AckRequest, const char*> cases[] = {
      {{42, std::nullopt, std::nullopt}, R"({"applied_seq":42})"},
      {{42, std::nullopt, 1765875600123}, R"({"applied_seq":42,"applied_at":1765875600123})"},
      {{42, "snap-1", std::nullopt}, R"({"applied_seq":42,"snapshot_id":"snap-1"})"},
      {{-3, "", 0}, R"({"applied_seq":-3,"snapshot_id":"","applied_at":0})"},
  };
  for (const auto& [ack, json] : cases) {
    // Compares the whole text, so a changed key order or an added space would fail as well.
    EXPECT_EQ(encodeJSON(ack), json);
    const auto back = decodeOrFail<SyncV5AckRequest>(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->appliedSeq(), ack.appliedSeq());
    EXPECT_EQ(back->snapshotId(), ack.snapshotId());
    EXPECT_EQ(back->appliedAt(), ack.appliedAt());
  }
  // The writer never produces null for an unset value, but the reader must accept it from others.
  const auto nulls = decodeOrFail<SyncV5AckRequest>(R"({"applied_seq":1,"snapshot_id":null,"applied_at":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->snapshotId());
  EXPECT_FALSE(nulls->appliedAt());
  expectDecodeFailure<SyncV5AckRequest>(R"({"snapshot_id":"s"})", Kind::keyNotFound, "applied_seq");
  // The unknown key "latest" is ignored, so the error names the key that is missing.
  expectDecodeFailure<SyncV5StatusResponse>(R"({"latest":1})", Kind::keyNotFound, "latest_seq");
  const auto status = decodeOrFail<SyncV5StatusResponse>(R"({"latest_seq":1289})");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->latestSeq(), 1289);
}

TEST(CatchUpRecords, StreamHintAndPushTokenRegistration) {
  // The odd creation time is deliberate: it passes only while the field stays unparsed text.
  constexpr const char* kHint =
      R"({"type":"stream_advanced","user_id":"u-1","stream":"messages","latest_seq":7,"snapshot_id":null,)"
      R"("created_at":"yesterday-ish"})";
  const auto hint = decodeOrFail<SyncV5StreamHint>(kHint);
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->type(), "stream_advanced");
  EXPECT_EQ(hint->stream(), SyncStream::messages);
  EXPECT_FALSE(hint->snapshotId());
  EXPECT_EQ(hint->createdAt(), "yesterday-ish");
  // Stream names must match exactly, so an unknown name and a wrong capital are both corrupt data.
  // A numeric creation time has the wrong type, although any string would do.
  const std::tuple<std::string, Kind, const char*> badHints[] = {
      {withMember(kHint, "stream", R"("calls")"), Kind::dataCorrupted, "stream"},
      {withMember(kHint, "stream", R"("Messages")"), Kind::dataCorrupted, "stream"},
      {withMember(kHint, "type", ""), Kind::keyNotFound, "type"},
      {withMember(kHint, "created_at", "0"), Kind::typeMismatch, "created_at"},
  };
  for (const auto& [json, kind, path] : badHints) expectDecodeFailure<SyncV5StreamHint>(json, kind, path);

  const SyncV5PushTokenRegisterRequest request("a1b2c3", SyncV5PushEnvironment::production, "com.pandrel.Pandrel");
  const std::string json = encodeJSON(request);
  // The environment is written as its JSON text, not as a number.
  EXPECT_EQ(json, R"({"token":"a1b2c3","environment":"production","bundle_id":"com.pandrel.Pandrel"})");
  const auto back = decodeOrFail<SyncV5PushTokenRegisterRequest>(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->environment(), SyncV5PushEnvironment::production);
  expectDecodeFailure<SyncV5PushTokenRegisterRequest>(withMember(json, "bundle_id", ""), Kind::keyNotFound,
                                                      "bundle_id");
  // A string of the right type that names no known environment is corrupt data, not a type
  // mismatch.
  expectDecodeFailure<SyncV5PushTokenRegisterRequest>(withMember(json, "environment", R"("development")"),
                                                      Kind::dataCorrupted, "environment");
}

TEST(CatchUpRecords, SnapshotRequiredAnswerAsAPhoneReceivesIt) {
  const auto response = decodeOrFail<SyncV5CurrentResponse>(readTestData("catch_up_snapshot_required.json"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status(), SyncV5CurrentStatus::snapshotRequired);
  EXPECT_EQ(response->reason(), SyncV5SnapshotReason::clientTooStale);
  EXPECT_EQ(response->ackedSeq(), 312);
  EXPECT_EQ(response->latestSeq(), 1289);
  // This answer carries events but no range, so the presence of events does not imply "from_seq".
  EXPECT_FALSE(response->fromSeq());

  ASSERT_TRUE(response->snapshot());
  const SyncV5SnapshotManifest& manifest = *response->snapshot();
  EXPECT_EQ(manifest.stream(), SyncStream::messages);
  EXPECT_EQ(manifest.snapshotKind(), SyncV5SnapshotKind::full);
  EXPECT_EQ(manifest.status(), SyncV5SnapshotStatus::active);
  // The snapshot covers everything up to 1287 while the stream stands at 1289, so the two events
  // checked below, 1288 and 1289, close the gap.
  EXPECT_EQ(manifest.coversThroughSeq(), 1287);
  EXPECT_EQ(manifest.chunkCount(), 3);
  // The size must be certain before the third part is indexed; part numbers start at 1, so index 2
  // holds part 3.
  ASSERT_EQ(manifest.parts().size(), 3U);
  EXPECT_EQ(manifest.parts()[2].partNumber(), 3);
  EXPECT_EQ(manifest.keyEpoch(), "2");
  EXPECT_EQ(manifest.finalizedAt(), "2026-12-15T21:05:02.118Z");
  EXPECT_TRUE(manifest.hasConsistentCiphertextByteCount());
  EXPECT_TRUE(manifest.usesS3SHA256PartVerification());

  ASSERT_EQ(response->events().size(), 2U);
  const SyncV5EventEnvelope& first = response->events()[0];
  const SyncV5EventEnvelope& second = response->events()[1];
  // The first event must follow the snapshot directly: 1287 + 1 = 1288. A higher number would
  // leave a hole between snapshot and events.
  EXPECT_EQ(first.seq(), manifest.coversThroughSeq() + 1);
  EXPECT_EQ(second.seq(), response->latestSeq());
  EXPECT_EQ(first.traceId(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_FALSE(second.traceId());
  // The events form a chain: each names the hash of the ciphertext before it, here the second
  // naming the first.
  EXPECT_EQ(second.prevHash(), first.ciphertextSha256());
  EXPECT_EQ(first.pairId(), manifest.pairId());
}

}  // namespace
}  // namespace pandrel::sync
