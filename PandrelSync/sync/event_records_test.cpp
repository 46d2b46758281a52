/*
 * Checks the JSON form of the event records against literal text. Most failure cases take a valid
 * document and use withMember to add, replace or remove one member, then expect both the kind of
 * error and the path it names. Publish items are compared as exact strings and sent through decode
 * and encode again, which makes key order part of what is tested. Requests and responses add the
 * checks for nested paths, empty lists and optional ranges.
 */
#include "sync/event_records.h"

#include <gtest/gtest.h>

#include "sync/record_test_support.h"

namespace pandrel::sync {
namespace {

using coding::encodeJSON;
using Kind = coding::JSONDecodingErrorKind;
using testing::decodeOrFail;
using testing::expectDecodeFailure;
using testing::withMember;

// A complete envelope without "trace_id", so that tests can add that member in different forms.
// The eight unpadded base64 characters of the ciphertext stand for six bytes, in line with
// "ciphertext_bytes".
constexpr const char* kEventEnvelope = R"({
  "event_id": "evt-42", "pair_id": "pair-1", "seq": 42, "prev_hash": "9f2c", "schema_version": 1,
  "key_version": 3, "event_kind": "new_message", "source_device_id": "phone-1",
  "ciphertext_b64": "c2VhbGVk", "iv_b64": "AAECAwQFBgcICQoL", "auth_tag_b64": "AAECAwQFBgcICQoLDA0ODw==",
  "ciphertext_sha256": "5d41", "ciphertext_bytes": 6, "created_at": "2026-12-16T09:00:00.123Z"})";

// A missing trace id and a null one must give the same result, an empty optional.
TEST(EventRecords, EnvelopeDecodesWithOptionalTraceId) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {kEventEnvelope, std::nullopt},
      {withMember(kEventEnvelope, "trace_id", "null"), std::nullopt},
      {withMember(kEventEnvelope, "trace_id", R"("trace-7")"), std::string("trace-7")},
      // The payload is carried as given, valid base64 or not.
      {withMember(kEventEnvelope, "ciphertext_b64", R"("not base64!")"), std::nullopt},
  };
  for (const auto& [json, traceId] : cases) {
    const auto envelope = decodeOrFail<SyncV5EventEnvelope>(json);
    // Stops the test here on a failed decode, because the lines below dereference the result.
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->traceId(), traceId);
    EXPECT_EQ(envelope->seq(), 42);
    EXPECT_EQ(envelope->eventKind(), SyncV5EventKind::newMessage);
    EXPECT_EQ(envelope->createdAt(), "2026-12-16T09:00:00.123Z");
  }
  // The loop above shows only that the odd payload decodes; this part also checks that its text
  // arrives unchanged.
  const auto unchecked = decodeOrFail<SyncV5EventEnvelope>(withMember(kEventEnvelope, "ciphertext_b64", R"("not base64!")"));
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(unchecked->ciphertextB64(), "not base64!");
}

// Empty replacement text removes the member, which gives keyNotFound, while null gives
// valueNotFound. A value of the wrong JSON type is a typeMismatch, and one of the right type that
// cannot be used, such as 1.5 for an integer, is dataCorrupted.
TEST(EventRecords, EnvelopeFailsOnItsFirstBadFieldInOrder) {
  const std::tuple<std::string, Kind, const char*> cases[] = {
      {withMember(kEventEnvelope, "created_at", ""), Kind::keyNotFound, "created_at"},
      {withMember(kEventEnvelope, "created_at", "null"), Kind::valueNotFound, "created_at"},
      {withMember(kEventEnvelope, "event_kind", R"("message_edited")"), Kind::dataCorrupted, "event_kind"},
      // "seq" comes before "event_kind": a bad seq is reported first ...
      {withMember(withMember(kEventEnvelope, "event_kind", R"("x")"), "seq", R"("42")"), Kind::typeMismatch, "seq"},
      // ... and a bad kind before anything after it.
      {withMember(withMember(kEventEnvelope, "event_kind", R"("x")"), "ciphertext_bytes", ""), Kind::dataCorrupted,
       "event_kind"},
      {withMember(kEventEnvelope, "schema_version", "1.5"), Kind::dataCorrupted, "schema_version"},
      {withMember(kEventEnvelope, "ciphertext_bytes", "false"), Kind::typeMismatch, "ciphertext_bytes"},
      {withMember(kEventEnvelope, "trace_id", "[]"), Kind::typeMismatch, "trace_id"},
      {withMember(kEventEnvelope, "source_device_id", ""), Kind::keyNotFound, "source_device_id"},
  };
  for (const auto& [json, kind, path] : cases) expectDecodeFailure<SyncV5EventEnvelope>(json, kind, path);
}

// Only the trace id varies, so a difference between two encoded items can come from nothing else.
SyncV5EventPublishItem item(std::optional<std::string> traceId) {
  return SyncV5EventPublishItem("client-1", "pair-1", 43, "9f2c", 1, 3, SyncV5EventKind::newMessage, "c2VhbGVk",
                                "AAECAwQFBgcICQoL", "AAECAwQFBgcICQoLDA0ODw==", "5d41", 6, std::move(traceId));
}

TEST(EventRecords, PublishItemWritesTwelveOrThirteenKeysInOrder) {
  const std::string bare = encodeJSON(item(std::nullopt));
  EXPECT_EQ(bare,
            R"({"client_event_id":"client-1","pair_id":"pair-1","seq":43,"prev_hash":"9f2c","schema_version":1,)"
            R"("key_version":3,"event_kind":"new_message","ciphertext_b64":"c2VhbGVk","iv_b64":"AAECAwQFBgcICQoL",)"
            R"("auth_tag_b64":"AAECAwQFBgcICQoLDA0ODw==","ciphertext_sha256":"5d41","ciphertext_bytes":6})");
  EXPECT_EQ(nlohmann::ordered_json::parse(bare).size(), 12U);

  const std::string traced = encodeJSON(item("trace-7"));
  // The ordered variant keeps keys as written, whereas nlohmann's default object type sorts them.
  // That is why the first and last entries can prove the order.
  const auto parsed = nlohmann::ordered_json::parse(traced);
  ASSERT_EQ(parsed.size(), 13U);
  EXPECT_EQ(parsed.begin().key(), "client_event_id");
  EXPECT_EQ(std::prev(parsed.end()).key(), "trace_id");
  // Drops the closing brace of the untraced text and appends the extra member, showing that the
  // other twelve are untouched.
  EXPECT_EQ(traced, bare.substr(0, bare.size() - 1) + R"(,"trace_id":"trace-7"})");

  // Comparing the text after a round trip covers all the fields at once, so a lost or altered one
  // shows up.
  for (const std::string& json : {bare, traced}) {
    const auto back = decodeOrFail<SyncV5EventPublishItem>(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(encodeJSON(*back), json);
  }
}

TEST(EventRecords, PublishRequestWritesItsItemsAndNeedsEvents) {
  EXPECT_EQ(encodeJSON(SyncV5EventPublishRequest({})), R"({"events":[]})");
  const std::string two = encodeJSON(SyncV5EventPublishRequest({item(std::nullopt), item("t")}));
  // Built from the separately encoded items, so nesting must not change an item's text or the
  // order of the list.
  EXPECT_EQ(two, R"({"events":[)" + encodeJSON(item(std::nullopt)) + "," + encodeJSON(item("t")) + "]}");
  const auto back = decodeOrFail<SyncV5EventPublishRequest>(two);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->events().size(), 2U);
  EXPECT_EQ(back->events()[1].traceId(), "t");

  expectDecodeFailure<SyncV5EventPublishRequest>("{}", Kind::keyNotFound, "events");
  expectDecodeFailure<SyncV5EventPublishRequest>(R"({"events":null})", Kind::valueNotFound, "events");
  // The pointer picks the second item, index 1, and the error reports the same place as
  // "events[1].event_kind". The changed capitals show that kinds are matched case-sensitively.
  expectDecodeFailure<SyncV5EventPublishRequest>(withMember(two, "/events/1/event_kind", R"("New_Message")"),
                                                 Kind::dataCorrupted, "events[1].event_kind");
}

TEST(EventRecords, PublishResponse) {
  // A publish in which nothing was new: zero accepted, three duplicates and no range. The absent
  // range must stay empty and not turn into zeros.
  const auto response = decodeOrFail<SyncV5EventPublishResponse>(
      R"({"user_id":"u-1","stream":"messages","accepted":0,"duplicate":3,"latest_seq":43})");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->accepted(), 0);
  EXPECT_EQ(response->duplicate(), 3);
  EXPECT_FALSE(response->fromSeq());
  EXPECT_FALSE(response->toSeq());
  EXPECT_EQ(response->latestSeq(), 43);

  const auto ranged = decodeOrFail<SyncV5EventPublishResponse>(
      R"({"user_id":"u-1","stream":"messages","accepted":2,"duplicate":0,"from_seq":42,"to_seq":43,"latest_seq":43})");
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->fromSeq(), 42);
  EXPECT_EQ(ranged->toSeq(), 43);

  // In the first case "duplicates" is ignored as an unknown member, so the required "duplicate"
  // counts as missing. The last shows that an optional number given as text is still refused.
  const std::tuple<const char*, Kind, const char*> refused[] = {
      {R"({"user_id":"u-1","stream":"messages","accepted":1,"duplicates":0,"latest_seq":1})", Kind::keyNotFound,
       "duplicate"},
      {R"({"user_id":"u-1","stream":"photos","accepted":1,"duplicate":0,"latest_seq":1})", Kind::dataCorrupted,
       "stream"},
      {R"({"user_id":"u-1","stream":"messages","accepted":1,"duplicate":0,"from_seq":"1","latest_seq":1})",
       Kind::typeMismatch, "from_seq"},
  };
  for (const auto& [json, kind, path] : refused) expectDecodeFailure<SyncV5EventPublishResponse>(json, kind, path);
}

}  // namespace
}  // namespace pandrel::sync
