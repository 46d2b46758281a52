// How the sync and telemetry messages treat what is absent, what is set to its default and what
// they do not declare: optional fields, reserved numbers, undeclared enumeration numbers, repeated
// scalars and maps on the wire, absent message fields and copies. Each rule is a table.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "anonymousmetrics/v1/anonymousmetrics.pandrel.h"
#include "journeys/v1/journeys.pandrel.h"
#include "productanalytics/v1/productanalytics.pandrel.h"
#include "sync/v1/catchup.pandrel.h"
#include "sync/v1/key.pandrel.h"
#include "sync/v1/onboarding_run.pandrel.h"
#include "sync/v1/records.pandrel.h"
#include "sync/v1/report.pandrel.h"
#include "sync/v1/snapshot.pandrel.h"
#include "wire_test_support.h"

namespace pandrel {
namespace {

using google::protobuf::Message;

using schema::testing::bytes;
using schema::testing::hex;

// Uses EXPECT because an ASSERT returns void and so cannot appear in a function that returns a
// value. If serialization fails, the test is marked failed and carries on with whatever was
// written.
std::string encoded(const Message& m) {
  std::string out;
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

// Gives a factory rather than an instance, so one table row can produce as many untouched messages
// of its type as a test needs.
template <class M>
std::function<std::unique_ptr<Message>()> prototype() {
  // The cast to the base pointer gives every factory the same signature, whatever M is, which is
  // what allows them in one vector.
  return [] { return std::unique_ptr<Message>(std::make_unique<M>()); };
}

// One optional field seen through type-erased callbacks, so fields of different messages can share
// the loop in the test below.
struct PresenceCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> make;
  std::function<void(Message&)> setToDefault;
  std::function<void(Message&)> clear;
  std::function<bool(const Message&)> has;
  // The full expected encoding when this field alone is present and holds its default.
  std::string written;
};

// Wraps callbacks on M into callbacks on Message. The downcasts hold because the loop passes them
// messages made by this same row's factory. M must be written out by the caller, since it cannot
// be deduced from a lambda.
template <class M>
PresenceCase presence(const char* name, std::function<void(M&)> set, std::function<void(M&)> clear,
                      std::function<bool(const M&)> has, std::string written) {
  return {name,
          prototype<M>(),
          [set](Message& m) { set(static_cast<M&>(m)); },
          [clear](Message& m) { clear(static_cast<M&>(m)); },
          [has](const Message& m) { return has(static_cast<const M&>(m)); },
          std::move(written)};
}

// For a field with presence, "set to zero or empty" and "never set" are different states. Each row
// checks this in memory, on the wire, after decoding and after clearing.
TEST(PresenceAndUnknownFields, OptionalSetToItsDefaultIsWrittenAndGoneAfterClear) {
  using namespace sync::v1;
  // Each expected encoding is a tag and a zero byte. For preferred_part_size_bytes, 0x50 is 10 * 8
  // + 0: field 10 as a varint, value 0. For etag, 0x52 is 10 * 8 + 2: field 10 with a length, here
  // 0. The last row has no value to assign: calling mutable_created_at() is enough to make the
  // empty message present.
  const std::vector<PresenceCase> cases = {
      presence<StartSnapshotUploadRequest>(
          "preferred_part_size_bytes", [](auto& m) { m.set_preferred_part_size_bytes(0); },
          [](auto& m) { m.clear_preferred_part_size_bytes(); },
          [](const auto& m) { return m.has_preferred_part_size_bytes(); }, bytes({0x50, 0x00})),
      presence<StartSnapshotUploadRequest>(
          "chunk_count", [](auto& m) { m.set_chunk_count(0); }, [](auto& m) { m.clear_chunk_count(); },
          [](const auto& m) { return m.has_chunk_count(); }, bytes({0x68, 0x00})),
      presence<FinalizedPart>(
          "etag", [](auto& m) { m.set_etag(""); }, [](auto& m) { m.clear_etag(); },
          [](const auto& m) { return m.has_etag(); }, bytes({0x52, 0x00})),
      presence<ReportFailureRequest>(
          "error_code", [](auto& m) { m.set_error_code(0); }, [](auto& m) { m.clear_error_code(); },
          [](const auto& m) { return m.has_error_code(); }, bytes({0x48, 0x00})),
      presence<ReportFailureRequest>(
          "journey_session_id", [](auto& m) { m.set_journey_session_id(""); },
          [](auto& m) { m.clear_journey_session_id(); }, [](const auto& m) { return m.has_journey_session_id(); },
          bytes({0x12, 0x00})),
      presence<UpdateRunProgressRequest>(
          "display_progress", [](auto& m) { m.set_display_progress(0); }, [](auto& m) { m.clear_display_progress(); },
          [](const auto& m) { return m.has_display_progress(); }, bytes({0x20, 0x00})),
      presence<Pandrel_Journeys_V1_Details>(
          "elapsed_ms", [](auto& m) { m.set_elapsed_ms(0); }, [](auto& m) { m.clear_elapsed_ms(); },
          [](const auto& m) { return m.has_elapsed_ms(); }, bytes({0x40, 0x00})),
      presence<Pandrel_Productanalytics_V1_ResolveInstallAttributionResponse>(
          "campaign_id", [](auto& m) { m.set_campaign_id(0); }, [](auto& m) { m.clear_campaign_id(); },
          [](const auto& m) { return m.has_campaign_id(); }, bytes({0x10, 0x00})),
      presence<Pandrel_Productanalytics_V1_GetPushIdentityTokenRequest>(
          "distinct_id", [](auto& m) { m.set_distinct_id(""); }, [](auto& m) { m.clear_distinct_id(); },
          [](const auto& m) { return m.has_distinct_id(); }, bytes({0x12, 0x00})),
      presence<GetKeyResponse>(
          "created_at", [](auto& m) { m.mutable_created_at(); }, [](auto& m) { m.clear_created_at(); },
          [](const auto& m) { return m.has_created_at(); }, bytes({0x22, 0x00})),
  };
  for (const PresenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Never modified, so it serves as the "absent" side of both comparisons.
    const auto fresh = c.make();
    auto m = c.make();
    EXPECT_FALSE(c.has(*m));
    c.setToDefault(*m);
    EXPECT_TRUE(c.has(*m));
    // Compared as hex so that a failure prints readable bytes rather than control characters.
    EXPECT_EQ(hex(encoded(*m)), hex(c.written));
    EXPECT_FALSE(schema::messagesEqual(*m, *fresh)) << "present at its default differs from absent";

    // A separate message, so its presence can have come from nothing but the bytes.
    auto decoded = c.make();
    ASSERT_TRUE(decoded->ParseFromString(c.written));
    EXPECT_TRUE(c.has(*decoded));

    // Clearing must remove presence as well as the value; otherwise the two zero bytes would still
    // be written.
    c.clear(*m);
    EXPECT_FALSE(c.has(*m));
    EXPECT_EQ(encoded(*m), "");
    EXPECT_TRUE(schema::messagesEqual(*m, *fresh)) << "a cleared field reads as its default";
  }
}

// Runs every listed type through the empty encoding, then gives the types without fields some
// input they do not declare.
TEST(PresenceAndUnknownFields, EmptyMessagesEncodeToNoBytesAndKeepWhatArrives) {
  using namespace sync::v1;
  const std::vector<std::function<std::unique_ptr<Message>()>> empties = {
      prototype<AckResponse>(),
      prototype<GetStatusRequest>(),
      prototype<RegisterPushTokenResponse>(),
      prototype<PublishKeyResponse>(),
      prototype<GetKeyRequest>(),
      prototype<AckKeyResponse>(),
      prototype<GetActiveRunRequest>(),
      prototype<ReportFailureResponse>(),
      prototype<ReportRunResponse>(),
      prototype<StartRunRequest>(),
      prototype<GetCurrentResponse>(),
      prototype<OnboardingRun>(),
      prototype<ReportRunRequest>(),
      prototype<Pandrel_Journeys_V1_JourneyEvent>(),
      prototype<Pandrel_Journeys_V1_Metadata>(),
      prototype<Pandrel_Journeys_V1_Details>(),
      prototype<Pandrel_Journeys_V1_UploadBatchResponse>(),
      prototype<Pandrel_Anonymousmetrics_V1_ScoreResponse>(),
      prototype<Pandrel_Productanalytics_V1_ResolveInstallAttributionResponse>(),
      prototype<Pandrel_Productanalytics_V1_GetPushIdentityTokenResponse>(),
  };
  // Fields 1 and 2 as a varint and a string: undeclared in every field-less message.
  const std::string arriving = bytes({0x08, 0x01, 0x12, 0x01, 'x'});
  // A message with no fields set has nothing to write, and zero bytes are a valid encoding of it,
  // so both directions are checked for each type.
  for (const auto& make : empties) {
    const auto m = make();
    SCOPED_TRACE(m->GetDescriptor()->full_name());
    EXPECT_EQ(encoded(*m), "");
    auto decoded = make();
    ASSERT_TRUE(decoded->ParseFromString(""));
    EXPECT_TRUE(schema::messagesEqual(*decoded, *m));

    // Types with fields stop here, because number 1 or 2 may be declared in them and the bytes
    // would then be decoded as known fields.
    if (m->GetDescriptor()->field_count() != 0) continue;
    // Parsing replaces the earlier content, so `decoded` can be used again. The input is field 1
    // with varint 1 and field 2 with the string "x".
    ASSERT_TRUE(decoded->ParseFromString(arriving));
    EXPECT_EQ(hex(encoded(*decoded)), hex(arriving));
    // The unknown fields count in the comparison, so a message that carries some is not equal to
    // an empty one even though its type declares no field.
    EXPECT_FALSE(schema::messagesEqual(*decoded, *m));
  }
}

// The same message in three encodings: as it arrives, as it is written back, and with the reserved
// fields left out.
struct ReservedCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> make;
  std::string received;    // reserved fields interleaved with known ones
  std::string reencoded;   // known fields first, then the reserved ones in arrival order
  std::string knownOnly;   // the same message without the reserved fields
};

// A reserved number is decoded as an unknown field, so data from a peer that still sends it is
// carried along rather than lost.
TEST(PresenceAndUnknownFields, ReservedNumbersAreKeptWrittenLastAndTakePartInEquality) {
  using namespace sync::v1;
  // In the GetCurrentResponse row, field 2 ("u") and field 3 (5) arrive before field 1 (0x08
  // 0x01); written back, field 1 leads and 2 and 3 follow in arrival order. In the
  // PublishKeyRequest row the reserved number is 1, the lowest, and it still goes last. Number 18
  // needs a two-byte tag: 18 * 8 + 2 = 146, written 0x92 0x01.
  const std::vector<ReservedCase> cases = {
      {"FinalizeSnapshotUploadResponse 1", prototype<FinalizeSnapshotUploadResponse>(),
       bytes({0x0a, 0x01, 'x', 0x18, 0x02}), bytes({0x18, 0x02, 0x0a, 0x01, 'x'}), bytes({0x18, 0x02})},
      {"GetCurrentResponse 2 and 3", prototype<GetCurrentResponse>(),
       bytes({0x12, 0x01, 'u', 0x18, 0x05, 0x08, 0x01}), bytes({0x08, 0x01, 0x12, 0x01, 'u', 0x18, 0x05}),
       bytes({0x08, 0x01})},
      {"OnboardingRun 3, 8 and 18", prototype<OnboardingRun>(),
       bytes({0x1a, 0x01, 's', 0x40, 0x01, 0x92, 0x01, 0x00, 0x0a, 0x01, 'r'}),
       bytes({0x0a, 0x01, 'r', 0x1a, 0x01, 's', 0x40, 0x01, 0x92, 0x01, 0x00}), bytes({0x0a, 0x01, 'r'})},
      {"PublishKeyRequest 1", prototype<PublishKeyRequest>(),
       bytes({0x0a, 0x01, 's', 0x12, 0x01, 't', 0x1a, 0x01, 'k'}),
       bytes({0x12, 0x01, 't', 0x1a, 0x01, 'k', 0x0a, 0x01, 's'}), bytes({0x12, 0x01, 't', 0x1a, 0x01, 'k'})},
      {"IssueTokenResponse 2", prototype<Pandrel_Anonymousmetrics_V1_IssueTokenResponse>(),
       bytes({0x12, 0x02, 0x08, 0x01, 0x0a, 0x01, 't'}), bytes({0x0a, 0x01, 't', 0x12, 0x02, 0x08, 0x01}),
       bytes({0x0a, 0x01, 't'})},
      {"StartSnapshotUploadResponse 2 to 4", prototype<StartSnapshotUploadResponse>(),
       bytes({0x10, 0x01, 0x0a, 0x01, 'i', 0x18, 0x02, 0x22, 0x00}),
       bytes({0x0a, 0x01, 'i', 0x10, 0x01, 0x18, 0x02, 0x22, 0x00}), bytes({0x0a, 0x01, 'i'})},
  };
  for (const ReservedCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = c.make();
    ASSERT_TRUE(decoded->ParseFromString(c.received));
    // Shows that the reserved numbers are really undeclared: were they declared with matching
    // types, they would be decoded as fields and this set would be empty.
    EXPECT_FALSE(decoded->GetReflection()->GetUnknownFields(*decoded).empty());
    EXPECT_EQ(hex(encoded(*decoded)), hex(c.reencoded));

    auto known = c.make();
    ASSERT_TRUE(known->ParseFromString(c.knownOnly));
    // Must come before the next step, which clears the very fields that make the two differ.
    EXPECT_FALSE(schema::messagesEqual(*decoded, *known));
    decoded->GetReflection()->MutableUnknownFields(decoded.get())->Clear();
    EXPECT_TRUE(schema::messagesEqual(*decoded, *known)) << "the known fields are unaffected";
  }
}

// An enumeration value the schema does not declare. The field is given by name because the test
// reaches it through reflection, the messages having no common accessor.
struct OpenEnumCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> make;
  const char* field;
  int number;
  std::string wire;
};

// These enumerations are open: a number without a declared name stays in its field as a plain
// integer, so a value added by a newer peer passes through unchanged.
TEST(PresenceAndUnknownFields, UndeclaredEnumerationNumbersSurviveARoundTrip) {
  using namespace sync::v1;
  // Small numbers fit one byte after the tag: 42 is 0x2a, 17 is 0x11. A negative one is
  // sign-extended to 64 bits before it is written, so -1 takes ten bytes, nine 0xff and a final
  // 0x01.
  const std::vector<OpenEnumCase> cases = {
      {"CurrentStatus 9", prototype<GetCurrentResponse>(), "status", 9, bytes({0x08, 0x09})},
      {"RunPhase 8", prototype<OnboardingRun>(), "display_phase", 8, bytes({0x30, 0x08})},
      {"RunStatus 9", prototype<UpdateRunProgressRequest>(), "status", 9, bytes({0x10, 0x09})},
      {"RefusalReason 5", prototype<Refusal>(), "reason", 5, bytes({0x08, 0x05})},
      {"RefusalReason -1", prototype<Refusal>(), "reason", -1,
       bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"FailureErrorClass 17", prototype<ReportFailureRequest>(), "error_class", 17, bytes({0x38, 0x11})},
      {"Metric 42", prototype<Pandrel_Anonymousmetrics_V1_ScoreRequest>(), "metric", 42, bytes({0x10, 0x2a})},
      {"Platform 9", prototype<Pandrel_Journeys_V1_UploadBatchRequest>(), "platform", 9, bytes({0x20, 0x09})},
  };
  for (const OpenEnumCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = c.make();
    ASSERT_TRUE(m->ParseFromString(c.wire));
    const auto* field = m->GetDescriptor()->FindFieldByName(c.field);
    // Fatal, since a field renamed in the schema would make every use of the pointer below a null
    // dereference.
    ASSERT_NE(field, nullptr);
    // Reads the raw integer, as there is no declared value descriptor to compare with.
    EXPECT_EQ(m->GetReflection()->GetEnumValue(*m, field), c.number);
    // Guards the table itself: once the schema declares this number, the row no longer tests an
    // undeclared one and needs another number.
    EXPECT_EQ(field->enum_type()->FindValueByNumber(c.number), nullptr) << "the number is not declared";
    EXPECT_TRUE(m->GetReflection()->GetUnknownFields(*m).empty()) << "kept in the field itself";
    EXPECT_EQ(hex(encoded(*m)), hex(c.wire));

    // Set in code rather than decoded, the same number makes an equal message.
    auto built = c.make();
    built->GetReflection()->SetEnumValue(built.get(), field, c.number);
    EXPECT_TRUE(schema::messagesEqual(*built, *m));
    EXPECT_EQ(schema::messageHash(*built), schema::messageHash(*m));
  }
}

// The encodings a decoder must accept beyond the one this code writes, and what repetition on the
// wire means for each kind of field.
TEST(PresenceAndUnknownFields, RepeatedScalarsAndMapsAsTheyArriveOnTheWire) {
  using namespace sync::v1;
  StartSnapshotUploadResponse packed;
  // 0x2a is field 5 with a length: three bytes holding 1, 2 and 3 in one run.
  ASSERT_TRUE(packed.ParseFromString(bytes({0x2a, 0x03, 0x01, 0x02, 0x03})));
  StartSnapshotUploadResponse unpacked;
  // The same field 5 as separate varints: the tag 0x28 is repeated before each value.
  ASSERT_TRUE(unpacked.ParseFromString(bytes({0x28, 0x01, 0x28, 0x02, 0x28, 0x03})));
  // Fatal because index 2 is read next.
  ASSERT_EQ(unpacked.uploaded_part_numbers_size(), 3);
  EXPECT_EQ(unpacked.uploaded_part_numbers(2), 3U);
  EXPECT_EQ(unpacked, packed);
  EXPECT_EQ(hex(encoded(unpacked)), hex(bytes({0x2a, 0x03, 0x01, 0x02, 0x03}))) << "written back packed";

  // Packed and unpacked runs of one field append to each other.
  PresignSnapshotPartsRequest mixed;
  // Field 3 arrives first as a packed run of two (0x1a 0x02, then 1 and 2) and then as a single
  // varint (0x18, then 7), giving 1, 2, 7 in arrival order.
  ASSERT_TRUE(mixed.ParseFromString(bytes({0x1a, 0x02, 0x01, 0x02, 0x18, 0x07})));
  EXPECT_EQ(std::vector<uint32_t>(mixed.part_numbers().begin(), mixed.part_numbers().end()),
            (std::vector<uint32_t>{1, 2, 7}));

  // The same header twice on the wire: the last value wins.
  PresignedPart part;
  // A map travels as repeated entries, each a small message with the key in field 1 and the value
  // in field 2. Every entry here is six bytes long: "a" to "1", "a" to "2", "b" to "3".
  ASSERT_TRUE(part.ParseFromString(bytes({0x2a, 0x06, 0x0a, 0x01, 'a', 0x12, 0x01, '1',  //
                                          0x2a, 0x06, 0x0a, 0x01, 'a', 0x12, 0x01, '2',  //
                                          0x2a, 0x06, 0x0a, 0x01, 'b', 0x12, 0x01, '3'})));
  ASSERT_EQ(part.upload_headers_size(), 2);
  EXPECT_EQ(part.upload_headers().at("a"), "2");
  EXPECT_EQ(part.upload_headers().at("b"), "3");

  // A singular scalar that arrives twice keeps the last value; a message field that arrives twice
  // is merged.
  GetCurrentResponse twice;
  // Field 4 comes as 5 and then 6. Field 9 comes first with its inner field 1 set to "s", then
  // with its inner field 5 set to 9; replacing instead of merging would lose the "s".
  ASSERT_TRUE(twice.ParseFromString(bytes({0x20, 0x05, 0x20, 0x06,  //
                                           0x4a, 0x03, 0x0a, 0x01, 's', 0x4a, 0x02, 0x28, 0x09})));
  EXPECT_EQ(twice.acked_seq(), 6U);
  EXPECT_EQ(twice.snapshot().snapshot_id(), "s");
  EXPECT_EQ(twice.snapshot().base_seq(), 9U);
}

// Reading an absent message field yields its default without creating it. Whether it is present
// depends on it having been decoded or opened for writing.
TEST(PresenceAndUnknownFields, AbsentMessageFieldsReadAsDefaultsAndStayAbsent) {
  using namespace sync::v1;
  GetKeyResponse key;
  ASSERT_TRUE(key.ParseFromString(bytes({0x0a, 0x01, 'k'})));
  EXPECT_FALSE(key.has_created_at());
  EXPECT_EQ(key.created_at().seconds(), 0);
  EXPECT_EQ(key.created_at().nanos(), 0);
  // Asked again after the reads above, to show that the getters left the field absent.
  EXPECT_FALSE(key.has_created_at());

  GetCurrentResponse current;
  ASSERT_TRUE(current.ParseFromString(bytes({0x08, 0x01})));
  EXPECT_FALSE(current.has_snapshot());
  EXPECT_EQ(current.snapshot(), SnapshotManifest());
  // Chained reads work through two absent levels, as each getter returns a default message rather
  // than null.
  EXPECT_FALSE(current.snapshot().has_metadata());
  EXPECT_EQ(current.snapshot().metadata().fields_size(), 0);

  SnapshotManifest manifest;
  // Field 16 with length 0; its tag 16 * 8 + 2 = 130 takes two bytes, 0x82 0x01. Present but empty
  // still counts as present.
  ASSERT_TRUE(manifest.ParseFromString(bytes({0x82, 0x01, 0x00})));
  EXPECT_TRUE(manifest.has_metadata());

  // Five response types with the same layout, a `run` message in field 1, so one loop over
  // reflection covers them all.
  const std::vector<std::function<std::unique_ptr<Message>()>> runResponses = {
      prototype<StartRunResponse>(), prototype<GetActiveRunResponse>(), prototype<GetRunResponse>(),
      prototype<UpdateRunProgressResponse>(), prototype<CompleteRunResponse>()};
  for (const auto& make : runResponses) {
    auto response = make();
    SCOPED_TRACE(response->GetDescriptor()->full_name());
    ASSERT_TRUE(response->ParseFromString(""));
    const auto* run = response->GetDescriptor()->FindFieldByName("run");
    ASSERT_NE(run, nullptr);
    EXPECT_FALSE(response->GetReflection()->HasField(*response, run));
    // For an absent field, reflection also returns the default message, so it can be compared with
    // a newly built OnboardingRun.
    EXPECT_TRUE(schema::messagesEqual(response->GetReflection()->GetMessage(*response, run), OnboardingRun()));
    // Tag 0x0a is field 1 with a length, and the length is 0: an empty run that is nevertheless
    // present.
    ASSERT_TRUE(response->ParseFromString(bytes({0x0a, 0x00})));
    EXPECT_TRUE(response->GetReflection()->HasField(*response, run));
  }

  Pandrel_Anonymousmetrics_V1_ScoreResponse score;
  ASSERT_TRUE(score.ParseFromString(bytes({0x10, 0x01})));
  EXPECT_FALSE(score.has_rank());
  EXPECT_EQ(score.rank().top_percent(), 0U);
  EXPECT_FALSE(score.has_scored_at());
  // Parsing starts from a cleared message, so the field 2 decoded above is gone and the empty rank
  // in field 1 is all that arrives.
  ASSERT_TRUE(score.ParseFromString(bytes({0x0a, 0x00})));
  EXPECT_TRUE(score.has_rank());

  // Writing into an absent message field starts from its default and leaves it present.
  ReportRunRequest report;
  report.mutable_timings()->set_upload_ms(5);
  EXPECT_TRUE(report.has_timings());
  // Presence is tracked per field: creating `timings` and setting one member does not make its
  // other optional members present.
  EXPECT_FALSE(report.timings().has_persist_ms());
}

// Copies are changed on both sides, in scalar fields and in nested messages, to show that nothing
// is shared.
TEST(PresenceAndUnknownFields, CopiesAreIndependentValues) {
  using namespace sync::v1;
  ReportRunRequest first;
  first.set_trigger("manual");
  ReportRunRequest copy = first;
  EXPECT_EQ(copy, first);
  copy.set_conversations(12);
  EXPECT_EQ(first.conversations(), 0U);
  EXPECT_NE(copy, first);
  // Changes the original after copying: a copy that shared the nested message would now report
  // timings too.
  first.mutable_timings()->set_upload_ms(3);
  EXPECT_FALSE(copy.has_timings());

  Pandrel_Journeys_V1_JourneyEvent event;
  event.set_name("sync_started");
  Pandrel_Journeys_V1_JourneyEvent eventCopy = event;
  eventCopy.mutable_details()->set_count(1);
  EXPECT_FALSE(event.has_details());
  EXPECT_NE(eventCopy, event);

  // Two values built apart with equal fields are equal and hash alike.
  SnapshotManifest a;
  SnapshotManifest b;
  // The same steps run on two separate objects, covering a string, an enumeration, a map inside a
  // nested message and a repeated message, so equality and hash must follow content, not identity.
  for (SnapshotManifest* m : {&a, &b}) {
    m->set_snapshot_id("snap");
    m->set_status(SNAPSHOT_STATUS_ACTIVE);
    (*m->mutable_metadata()->mutable_fields())["k"].set_string_value("v");
    m->add_parts()->set_part_number(1);
  }
  EXPECT_EQ(a, b);
  // Uses the std::hash specialization, which is what unordered containers keyed by these messages
  // rely on: equal keys must hash alike.
  EXPECT_EQ(std::hash<SnapshotManifest>()(a), std::hash<SnapshotManifest>()(b));
  SnapshotManifest c = a;
  c.set_status(SNAPSHOT_STATUS_SUPERSEDED);
  // Changing the copy's status must leave the original as it was.
  EXPECT_EQ(a.status(), SNAPSHOT_STATUS_ACTIVE);
}

// Checks the mapping in both directions: field names in lowerCamelCase and enumeration values by
// name.
TEST(PresenceAndUnknownFields, JsonNamesAreTheStandardOnes) {
  using namespace sync::v1;
  ReportFailureRequest failure;
  const auto status = google::protobuf::util::JsonStringToMessage(
      R"({"journeySessionId":"j","stage":"FAILURE_STAGE_KEY_EXCHANGE","errorCode":0,"runId":"r"})", &failure);
  // The parser rejects field names it does not know by default, so a key that differs from the
  // generated JSON name fails here.
  ASSERT_TRUE(status.ok()) << status.ToString();
  EXPECT_EQ(failure.journey_session_id(), "j");
  EXPECT_EQ(failure.stage(), FAILURE_STAGE_KEY_EXCHANGE);
  // An explicit 0 in the JSON makes the optional field present, as it does on the wire.
  EXPECT_TRUE(failure.has_error_code());
  EXPECT_EQ(failure.run_id(), "r");

  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(failure, &json).ok());
  // The printer adds no whitespace by default, so name and value can be searched for as one piece
  // of text.
  EXPECT_NE(json.find(R"("journeySessionId":"j")"), std::string::npos) << json;
  // A zero is normally left out of the JSON; it is printed here because the field has presence and
  // was set.
  EXPECT_NE(json.find(R"("errorCode":0)"), std::string::npos) << json;
}

}  // namespace
}  // namespace pandrel
