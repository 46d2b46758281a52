// The agent-access package's records (shared records, bundles, publication, sharing) and the
// refusal details of both agent-access packages: their exact wire forms, how the packed lists and
// the records with presence read what arrives, their enumerations and equality.

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "agentaccess/enclave/v1/refusal.pandrel.h"
#include "agentaccess/v1/bundle.pandrel.h"
#include "agentaccess/v1/publication.pandrel.h"
#include "agentaccess/v1/refusal.pandrel.h"
#include "agentaccess/v1/shared.pandrel.h"
#include "agentaccess/v1/sharing.pandrel.h"
#include "record_table_test_support.h"

namespace pandrel {
namespace {

using namespace agentaccess::v1;
using schema::testing::bytes;
using schema::testing::DecodeCase;
using schema::testing::decodesBinary;
using schema::testing::decodesJson;
using schema::testing::encoded;
using schema::testing::hex;
using schema::testing::recordOf;
using schema::testing::RecordFactory;
using schema::testing::refused;
using schema::testing::wireVector;

using EnclaveRefusal = Pandrel_Agentaccess_Enclave_V1_Refusal;

// As a varint this takes five bytes, ff ff ff ff 0f, the longest form an unsigned 32-bit number
// can have.
constexpr std::uint32_t kLargestIncarnation = std::numeric_limits<std::uint32_t>::max();
// As a varint this takes ten bytes, nine ff and a final 01, since each byte carries seven of the
// 64 bits.
constexpr std::uint64_t kLargestSequence = std::numeric_limits<std::uint64_t>::max();

// The three fields have no presence, so passing an empty id, 0 or the unspecified outcome adds
// nothing to the encoding. chatResult("a", 1, CHAT_OUTCOME_COMMITTED) is the seven bytes 0a 01 61
// 10 01 18 01 that recur in the tables below.
ChatResult chatResult(const std::string& shareID, std::uint32_t incarnation, ChatOutcome outcome) {
  ChatResult result;
  result.set_share_id(shareID);
  result.set_incarnation(incarnation);
  result.set_outcome(outcome);
  return result;
}

// Copies the ids into a vector so that one comparison covers count, order and repeats and prints
// the full list on failure. The elements are int, which suits the small ids it is used with.
std::vector<int> keyIDs(const KeyRegistry& registry) {
  return {registry.key_ids().begin(), registry.key_ids().end()};
}

// Plain numbers instead of enumerators, so entries without a name can be compared too: 9, or the
// -1 that arrives as a ten-byte varint of nine ff and 01.
std::vector<int> pausedNumbers(const GetStateResponse& state) {
  return {state.paused().begin(), state.paused().end()};
}

// Each entry gives a name, a function that fills the record and the exact bytes expected. A tag is
// the field number times 8 plus the wire type, so 0x18 is field 3 as a varint and 0x12 is field 2
// with a length. Fields without presence vanish at their default; fields with presence are written
// even at zero, like the refusal's epoch as 10 00. These bytes are the contract with other
// readers, so a changed field number shows up here.
TEST(AgentAccessRecords, WireVectors) {
  schema::testing::expectWireVectors({
      // Refusal details of both packages.
      wireVector<EnclaveRefusal>("enclave Refusal unspecified", [](auto&) {}, ""),
      wireVector<EnclaveRefusal>("enclave Refusal rate limited",
                                 [](auto& m) { m.set_reason(agentaccess::enclave::v1::REFUSAL_REASON_RATE_LIMITED); },
                                 bytes({0x08, 0x0c})),
      wireVector<Pandrel_Agentaccess_V1_Refusal>(
          "Refusal unspecified", [](auto& m) { m.set_reason(REFUSAL_REASON_UNSPECIFIED); }, ""),
      wireVector<Pandrel_Agentaccess_V1_Refusal>(
          "Refusal rate limited", [](auto& m) { m.set_reason(REFUSAL_REASON_RATE_LIMITED); }, bytes({0x08, 0x11})),
      wireVector<Pandrel_Agentaccess_V1_Refusal>(
          "Refusal current epoch 0", [](auto& m) { m.set_current_epoch(0); }, bytes({0x10, 0x00})),
      wireVector<Pandrel_Agentaccess_V1_Refusal>("Refusal stale epoch at 5", [](auto& m) {
        // The epoch is set first but written second. Bytes follow field numbers, not the order of
        // the setters: 08 07 for the reason, then 10 05 for the epoch.
        m.set_current_epoch(5);
        m.set_reason(REFUSAL_REASON_STALE_EPOCH);
      }, bytes({0x08, 0x07, 0x10, 0x05})),

      // Shared records.
      wireVector<Pandrel_Agentaccess_V1_ChatResult>("ChatResult default", [](auto&) {}, ""),
      wireVector<Pandrel_Agentaccess_V1_ChatResult>(
          "ChatResult abc 2 committed", [](auto& m) { m = chatResult("abc", 2, CHAT_OUTCOME_COMMITTED); },
          bytes({0x0a, 0x03, 0x61, 0x62, 0x63, 0x10, 0x02, 0x18, 0x01})),
      wireVector<Pandrel_Agentaccess_V1_ChatResult>(
          "ChatResult outcome 7", [](auto& m) { m.set_outcome(static_cast<ChatOutcome>(7)); }, bytes({0x18, 0x07})),
      wireVector<Pandrel_Agentaccess_V1_ShareList>("ShareList default", [](auto& m) {
        // Setting the default on a field without presence is the same as not touching it, so the
        // record still encodes to nothing.
        m.set_enabled(false);
        m.set_signed_("");
      }, ""),
      wireVector<Pandrel_Agentaccess_V1_ShareList>("ShareList version 1 enabled", [](auto& m) {
        // The version is 08 01 and the switch 10 01. A disabled list simply lacks the second pair,
        // as the next entry shows, so a reader cannot tell "set to false" from "never set".
        m.set_version(1);
        m.set_enabled(true);
      }, bytes({0x08, 0x01, 0x10, 0x01})),
      wireVector<Pandrel_Agentaccess_V1_ShareList>(
          "ShareList version 1 disabled", [](auto& m) { m.set_version(1); }, bytes({0x08, 0x01})),
      wireVector<Pandrel_Agentaccess_V1_ShareList>("ShareList signed and account details", [](auto& m) {
        // One zero byte is not an empty value: it is written as 22 01 00. Only a length of zero
        // leaves the field out.
        m.set_account_details(std::string(1, '\x00'));
        // The accessor ends in an underscore because signed is a C++ keyword; the field's own name
        // in JSON is still "signed".
        m.set_signed_(std::string("\xff\x01", 2));
      }, bytes({0x1a, 0x02, 0xff, 0x01, 0x22, 0x01, 0x00})),
      wireVector<Pandrel_Agentaccess_V1_KeyRegistry>("KeyRegistry default", [](auto&) {}, ""),
      wireVector<Pandrel_Agentaccess_V1_KeyRegistry>("KeyRegistry version 5 ids 1 and 300", [](auto& m) {
        // The length in front of a packed list counts bytes, not ids. Here it is 3, because 1
        // takes one byte and 300 takes two: ac holds the low seven bits with the continuation bit
        // set, and 02 the rest (2 * 128 + 44).
        m.set_version(5);
        m.add_key_ids(1);
        m.add_key_ids(300);
      }, bytes({0x08, 0x05, 0x12, 0x03, 0x01, 0xac, 0x02})),
      wireVector<Pandrel_Agentaccess_V1_KeyRegistry>("KeyRegistry ids in the order given", [](auto& m) {
        // Lists are neither sorted nor reduced, and a zero inside one is written, unlike a zero in
        // a single field. The body is 8 bytes: one each for 7, 0 and 7, then five for the largest
        // id.
        m.add_key_ids(7);
        m.add_key_ids(0);
        m.add_key_ids(7);
        m.add_key_ids(kLargestIncarnation);
        m.set_signed_("s");
      }, bytes({0x12, 0x08, 0x07, 0x00, 0x07, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x1a, 0x01, 's'})),

      // Bundles.
      wireVector<Pandrel_Agentaccess_V1_RegisterBundleRequest>("RegisterBundleRequest b1", [](auto& m) {
        m.set_bundle_id("b1");
        m.set_epoch(7);
        // An empty hash leaves no trace: the expected bytes go straight from the epoch, 10 07, to
        // the size, 20 80 08, where 80 08 is 8 * 128 = 1024.
        m.set_sha256("");
        m.set_size(1024);
        m.set_chat_count(2);
      }, bytes({0x0a, 0x02, 0x62, 0x31, 0x10, 0x07, 0x20, 0x80, 0x08, 0x28, 0x02})),
      wireVector<Pandrel_Agentaccess_V1_RegisterBundleResponse>("RegisterBundleResponse default", [](auto&) {}, ""),
      wireVector<Pandrel_Agentaccess_V1_RegisterBundleResponse>(
          "RegisterBundleResponse zero expiry", [](auto& m) { m.mutable_expires_at(); }, bytes({0x12, 0x00})),
      wireVector<Pandrel_Agentaccess_V1_GetBundleStatusRequest>(
          "GetBundleStatusRequest empty id", [](auto& m) { m.set_bundle_id(""); }, ""),
      wireVector<Pandrel_Agentaccess_V1_GetBundleStatusResponse>("GetBundleStatusResponse processed", [](auto& m) {
        m.set_state(BUNDLE_STATE_PROCESSED);
        *m.add_results() = chatResult("a", 1, CHAT_OUTCOME_COMMITTED);
        // A result with nothing set still counts as an element and ends the encoding with 12 00.
        m.add_results();
      }, bytes({0x08, 0x03, 0x12, 0x07, 0x0a, 0x01, 0x61, 0x10, 0x01, 0x18, 0x01, 0x12, 0x00})),
      wireVector<Pandrel_Agentaccess_V1_GetBundleStatusResponse>(
          "GetBundleStatusResponse state 9", [](auto& m) { m.set_state(static_cast<BundleState>(9)); },
          bytes({0x08, 0x09})),
      wireVector<Pandrel_Agentaccess_V1_UploadBundleResponse>("UploadBundleResponse two results", [](auto& m) {
        *m.add_results() = chatResult("a", 1, CHAT_OUTCOME_COMMITTED);
        // The same two results as in the status reply above, but this record holds them in field
        // 1, so their tag is 0a instead of 12.
        m.add_results();
      }, bytes({0x0a, 0x07, 0x0a, 0x01, 0x61, 0x10, 0x01, 0x18, 0x01, 0x0a, 0x00})),

      // Publication.
      wireVector<Pandrel_Agentaccess_V1_LogEntryUpload>("LogEntryUpload s 1 2 FF", [](auto& m) {
        m.set_share_id("s");
        m.set_incarnation(1);
        m.set_sequence(2);
        // The entry is a bytes field, so a lone 0xff is allowed. The same byte in a share id is
        // refused when decoding, because that field is text.
        m.set_entry(std::string(1, '\xff'));
      }, bytes({0x0a, 0x01, 0x73, 0x10, 0x01, 0x18, 0x02, 0x22, 0x01, 0xff})),
      wireVector<Pandrel_Agentaccess_V1_LogEntryUpload>("LogEntryUpload largest numbers", [](auto& m) {
        // Both numbers sit at the top of their range, so a narrower or signed path through the
        // encoder would change the five or ten bytes expected here.
        m.set_incarnation(kLargestIncarnation);
        m.set_sequence(kLargestSequence);
      }, bytes({0x10, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})),
      wireVector<Pandrel_Agentaccess_V1_LogEntryResult>(
          "LogEntryResult outcome 9", [](auto& m) { m.set_outcome(static_cast<ChatOutcome>(9)); }, bytes({0x20, 0x09})),
      wireVector<Pandrel_Agentaccess_V1_PublishRequest>(
          "PublishRequest epoch 0 no entries", [](auto& m) { m.set_epoch(0); }, ""),
      wireVector<Pandrel_Agentaccess_V1_PublishRequest>(
          "PublishRequest epoch 300", [](auto& m) { m.set_epoch(300); }, bytes({0x08, 0xac, 0x02})),
      wireVector<Pandrel_Agentaccess_V1_PublishRequest>(
          "PublishRequest one default entry", [](auto& m) { m.add_entries(); }, bytes({0x12, 0x00})),
      wireVector<Pandrel_Agentaccess_V1_PublishRequest>("PublishRequest two default entries", [](auto& m) {
        // Message lists are never packed: every entry has its own tag and length, so two empty
        // ones give 12 00 twice and remain two.
        m.add_entries();
        m.add_entries();
      }, bytes({0x12, 0x00, 0x12, 0x00})),

      // Sharing.
      wireVector<Pandrel_Agentaccess_V1_GetStateResponse>(
          "GetStateResponse present empty device id", [](auto& m) { m.set_device_id(""); }, bytes({0x12, 0x00})),
      wireVector<Pandrel_Agentaccess_V1_GetStateResponse>("GetStateResponse paused both", [](auto& m) {
        // Enumeration lists are packed like numbers: one tag, a length of 2, then both switches.
        m.add_paused(PAUSE_SWITCH_AGENT_ACCESS);
        m.add_paused(PAUSE_SWITCH_SENDS);
      }, bytes({0x22, 0x02, 0x01, 0x02})),
      wireVector<Pandrel_Agentaccess_V1_GetStateResponse>("GetStateResponse paused agent access and 9", [](auto& m) {
        m.add_paused(PAUSE_SWITCH_AGENT_ACCESS);
        // The number has no declared case, yet it is written in its place like any other.
        m.add_paused(static_cast<PauseSwitch>(9));
      }, bytes({0x22, 0x02, 0x01, 0x09})),
      wireVector<Pandrel_Agentaccess_V1_GetStateResponse>("GetStateResponse every field", [](auto& m) {
        // The fields are set in the reverse of their numbers, from 4 down to 1, and the bytes
        // still come out from 1 up to 4.
        m.add_paused(PAUSE_SWITCH_SENDS);
        m.set_enabled(true);
        m.set_device_id("d");
        m.set_epoch(4);
      }, bytes({0x08, 0x04, 0x12, 0x01, 'd', 0x18, 0x01, 0x22, 0x01, 0x02})),
      wireVector<Pandrel_Agentaccess_V1_TurnSharingOnRequest>("TurnSharingOnRequest both records default", [](auto& m) {
        // Two empty records, both present. Had neither accessor been called, the request would
        // encode to nothing at all.
        m.mutable_share_list();
        m.mutable_key_registry();
      }, bytes({0x12, 0x00, 0x1a, 0x00})),
      wireVector<Pandrel_Agentaccess_V1_TurnSharingOnRequest>(
          "TurnSharingOnRequest expected epoch 0", [](auto& m) { m.set_expected_epoch(0); }, ""),
      wireVector<Pandrel_Agentaccess_V1_PutShareListRequest>(
          "PutShareListRequest epoch 3", [](auto& m) { m.set_epoch(3); }, bytes({0x08, 0x03})),
      wireVector<Pandrel_Agentaccess_V1_PutShareListRequest>(
          "PutShareListRequest default share list", [](auto& m) { m.mutable_share_list(); }, bytes({0x12, 0x00})),
  });
}

// What the records make of the bytes and JSON that arrive: packed lists in either form, fields of
// the wrong wire type, presence, order, and the input that must be refused.
TEST(AgentAccessRecords, DecodingFollowsTheSchemaConventions) {
  using Form = DecodeCase::Form;
  // A binary case lists the bytes that arrive, the bytes the record writes back and a check on
  // what it read. The two differ where a form is normalised: 10 05 10 07 holds one varint per id,
  // and 12 02 05 07 is the packed form that is written. For 81 80 80 80 10 the value is 1 + 16 *
  // 2^28 = 2^32 + 1, whose low 32 bits leave 1.
  const std::vector<DecodeCase> cases = {
      // Key ids: packed or one varint each, in any mix; only the low 32 bits; other wire types aside.
      decodesBinary<Pandrel_Agentaccess_V1_KeyRegistry>(
          "two varint records", bytes({0x10, 0x05, 0x10, 0x07}), bytes({0x12, 0x02, 0x05, 0x07}),
          [](const auto& m) { EXPECT_EQ(keyIDs(m), (std::vector<int>{5, 7})); }),
      decodesBinary<Pandrel_Agentaccess_V1_KeyRegistry>(
          "packed then varint", bytes({0x12, 0x01, 0x05, 0x10, 0x07}), bytes({0x12, 0x02, 0x05, 0x07}),
          [](const auto& m) { EXPECT_EQ(keyIDs(m), (std::vector<int>{5, 7})); }),
      decodesBinary<Pandrel_Agentaccess_V1_KeyRegistry>(
          "varint, packed, varint", bytes({0x10, 0x03, 0x12, 0x02, 0x01, 0x02, 0x10, 0x09}),
          bytes({0x12, 0x04, 0x03, 0x01, 0x02, 0x09}),
          [](const auto& m) { EXPECT_EQ(keyIDs(m), (std::vector<int>{3, 1, 2, 9})); }),
      decodesBinary<Pandrel_Agentaccess_V1_KeyRegistry>(
          "2^32 + 1 as a varint record", bytes({0x10, 0x81, 0x80, 0x80, 0x80, 0x10}), bytes({0x12, 0x01, 0x01}),
          [](const auto& m) { EXPECT_EQ(keyIDs(m), std::vector<int>{1}); }),
      decodesBinary<Pandrel_Agentaccess_V1_KeyRegistry>(
          "2^32 + 1 inside a packed record", bytes({0x12, 0x06, 0x81, 0x80, 0x80, 0x80, 0x10, 0x02}),
          bytes({0x12, 0x02, 0x01, 0x02}),
          [](const auto& m) { EXPECT_EQ(keyIDs(m), (std::vector<int>{1, 2})); }),
      decodesBinary<Pandrel_Agentaccess_V1_KeyRegistry>(
          "ids as fixed32 kept aside", bytes({0x15, 0x01, 0x00, 0x00, 0x00}), bytes({0x15, 0x01, 0x00, 0x00, 0x00}),
          [](const auto& m) {
            // 0x15 is field 2 with the fixed32 wire type, which is neither form of this list, so
            // nothing is added to the ids.
            EXPECT_EQ(m.key_ids_size(), 0);
            // The unknown-field set is looked at directly to show that the bytes are held there
            // and not dropped.
            EXPECT_FALSE(m.GetReflection()->GetUnknownFields(m).empty());
          }),
      decodesBinary<Pandrel_Agentaccess_V1_KeyRegistry>(
          "fixed64 ids kept aside, written after the known fields",
          bytes({0x11, 1, 2, 3, 4, 5, 6, 7, 8, 0x10, 0x04, 0x08, 0x02}),
          bytes({0x08, 0x02, 0x12, 0x01, 0x04, 0x11, 1, 2, 3, 4, 5, 6, 7, 8}),
          [](const auto& m) { EXPECT_EQ(keyIDs(m), std::vector<int>{4}); }),

      // Pause switches: the same two forms; numbers without a name keep their place.
      decodesBinary<Pandrel_Agentaccess_V1_GetStateResponse>(
          "paused as two varint records", bytes({0x20, 0x01, 0x20, 0x02}), bytes({0x22, 0x02, 0x01, 0x02}),
          [](const auto& m) {
            // The size is asserted first, since reading past the end of the list is not allowed.
            // Tag 20 is the single-varint form of the field and 22 the packed one.
            ASSERT_EQ(m.paused_size(), 2);
            EXPECT_EQ(m.paused(0), PAUSE_SWITCH_AGENT_ACCESS);
            EXPECT_EQ(m.paused(1), PAUSE_SWITCH_SENDS);
          }),
      decodesBinary<Pandrel_Agentaccess_V1_GetStateResponse>(
          "paused packed with 9 in the middle", bytes({0x22, 0x01, 0x02, 0x20, 0x09, 0x22, 0x01, 0x01}),
          bytes({0x22, 0x03, 0x02, 0x09, 0x01}),
          [](const auto& m) { EXPECT_EQ(pausedNumbers(m), (std::vector<int>{2, 9, 1})); }),
      decodesBinary<Pandrel_Agentaccess_V1_GetStateResponse>(
          "paused -1 read as a signed 32-bit number",
          bytes({0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
          bytes({0x22, 0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
          [](const auto& m) { EXPECT_EQ(pausedNumbers(m), std::vector<int>{-1}); }),
      decodesBinary<Pandrel_Agentaccess_V1_GetStateResponse>(
          "paused as fixed32 kept aside", bytes({0x25, 0x01, 0x00, 0x00, 0x00}), bytes({0x25, 0x01, 0x00, 0x00, 0x00}),
          [](const auto& m) { EXPECT_EQ(m.paused_size(), 0); }),

      // Presence as decoded.
      decodesBinary<Pandrel_Agentaccess_V1_GetStateResponse>(
          "present empty device id", bytes({0x12, 0x00}), bytes({0x12, 0x00}), [](const auto& m) {
            // The value alone cannot settle this: an absent id also reads as an empty string, so
            // presence has to be asked for separately.
            EXPECT_TRUE(m.has_device_id());
            EXPECT_EQ(m.device_id(), "");
          }),
      decodesBinary<Pandrel_Agentaccess_V1_GetStateResponse>(
          "no device id", bytes({0x08, 0x04}), bytes({0x08, 0x04}),
          [](const auto& m) { EXPECT_FALSE(m.has_device_id()); }),
      decodesBinary<Pandrel_Agentaccess_V1_Refusal>(
          "present epoch 0", bytes({0x10, 0x00}), bytes({0x10, 0x00}), [](const auto& m) {
            EXPECT_TRUE(m.has_current_epoch());
            // No bytes arrived for the reason, so it reads as the unspecified case while the epoch
            // counts as present.
            EXPECT_EQ(m.reason(), REFUSAL_REASON_UNSPECIFIED);
          }),
      decodesBinary<Pandrel_Agentaccess_V1_RegisterBundleResponse>(
          "present zero expiry", bytes({0x12, 0x00}), bytes({0x12, 0x00}),
          [](const auto& m) { EXPECT_TRUE(m.has_expires_at()); }),
      decodesBinary<Pandrel_Agentaccess_V1_TurnSharingOnRequest>(
          "key registry alone", bytes({0x1a, 0x00}), bytes({0x1a, 0x00}), [](const auto& m) {
            // Asking for presence matters here too, because the getter of an absent record returns
            // a default one and would not show the difference.
            EXPECT_FALSE(m.has_share_list());
            EXPECT_TRUE(m.has_key_registry());
          }),
      decodesBinary<Pandrel_Agentaccess_V1_TurnSharingOnRequest>(
          "share list read twice merges", bytes({0x12, 0x02, 0x08, 0x01, 0x12, 0x02, 0x10, 0x01}),
          bytes({0x12, 0x04, 0x08, 0x01, 0x10, 0x01}), [](const auto& m) {
            // The first occurrence carries only the version and the second only the switch. Both
            // must be set afterwards; if the later occurrence replaced the earlier one, the
            // version would fall back to 0. The merged list is written once, as 12 04.
            EXPECT_EQ(m.share_list().version(), 1U);
            EXPECT_TRUE(m.share_list().enabled());
          }),

      // Lists keep the order of the bytes, repeats included; numbers without a name survive.
      decodesBinary<Pandrel_Agentaccess_V1_GetBundleStatusResponse>(
          "results in order", bytes({0x08, 0x03, 0x12, 0x07, 0x0a, 0x01, 0x61, 0x10, 0x01, 0x18, 0x01, 0x12, 0x00}),
          bytes({0x08, 0x03, 0x12, 0x07, 0x0a, 0x01, 0x61, 0x10, 0x01, 0x18, 0x01, 0x12, 0x00}), [](const auto& m) {
            EXPECT_EQ(m.state(), BUNDLE_STATE_PROCESSED);
            ASSERT_EQ(m.results_size(), 2);
            EXPECT_EQ(m.results(0), chatResult("a", 1, CHAT_OUTCOME_COMMITTED));
            // The element that arrived as 12 00 equals a freshly made result, so an empty element
            // is not skipped.
            EXPECT_EQ(m.results(1), ChatResult());
          }),
      decodesBinary<Pandrel_Agentaccess_V1_PublishResponse>(
          "repeated results kept",
          bytes({0x0a, 0x07, 0x0a, 0x01, 's', 0x18, 0x02, 0x20, 0x03, 0x0a, 0x07, 0x0a, 0x01, 's', 0x18, 0x02, 0x20,
                 0x01}),
          bytes({0x0a, 0x07, 0x0a, 0x01, 's', 0x18, 0x02, 0x20, 0x03, 0x0a, 0x07, 0x0a, 0x01, 's', 0x18, 0x02, 0x20,
                 0x01}),
          [](const auto& m) {
            // Both results name share "s" and sequence 2 and differ only in outcome, 3 and then 1.
            // Nothing is merged by key, so a reader sees both in order and has to decide which one
            // counts.
            ASSERT_EQ(m.results_size(), 2);
            EXPECT_EQ(m.results(0).outcome(), CHAT_OUTCOME_CONFLICT);
            EXPECT_EQ(m.results(1).outcome(), CHAT_OUTCOME_COMMITTED);
            EXPECT_EQ(m.results(1).sequence(), 2U);
          }),
      decodesBinary<Pandrel_Agentaccess_V1_LogEntryResult>(
          "outcome 9", bytes({0x20, 0x09}), bytes({0x20, 0x09}),
          [](const auto& m) { EXPECT_EQ(static_cast<int>(m.outcome()), 9); }),
      decodesBinary<Pandrel_Agentaccess_V1_ChatResult>(
          "outcome 7", bytes({0x18, 0x07}), bytes({0x18, 0x07}),
          [](const auto& m) { EXPECT_FALSE(ChatOutcome_IsValid(m.outcome())); }),
      decodesBinary<EnclaveRefusal>(
          "enclave reason 13", bytes({0x08, 0x0d}), bytes({0x08, 0x0d}),
          [](const auto& m) { EXPECT_EQ(static_cast<int>(m.reason()), 13); }),
      decodesBinary<Pandrel_Agentaccess_V1_Refusal>(
          "reason 2", bytes({0x08, 0x02}), bytes({0x08, 0x02}), [](const auto& m) {
            // 2 is a gap in this enumeration, so the validity check says no, but the number itself
            // is kept and written back.
            EXPECT_EQ(static_cast<int>(m.reason()), 2);
            EXPECT_FALSE(RefusalReason_IsValid(m.reason()));
          }),
      decodesBinary<Pandrel_Agentaccess_V1_Refusal>(
          "reason 19", bytes({0x08, 0x13}), bytes({0x08, 0x13}),
          [](const auto& m) { EXPECT_EQ(m.reason(), REFUSAL_REASON_SENDS_PAUSED); }),

      // A known field of the wrong wire type is kept aside and written after the known ones.
      decodesBinary<Pandrel_Agentaccess_V1_LogEntryUpload>(
          "entry as a varint", bytes({0x20, 0x01, 0x0a, 0x01, 's'}), bytes({0x0a, 0x01, 's', 0x20, 0x01}),
          [](const auto& m) { EXPECT_EQ(m.entry(), ""); }),

      // Malformed input.
      refused<Pandrel_Agentaccess_V1_ChatResult>("non-UTF-8 share id", Form::binary, bytes({0x0a, 0x01, 0xff})),
      refused<Pandrel_Agentaccess_V1_GetStateResponse>("non-UTF-8 device id", Form::binary,
                                                       bytes({0x12, 0x02, 0xc3, 0x28})),
      refused<Pandrel_Agentaccess_V1_GetBundleStatusResponse>(
          "non-UTF-8 share id in a nested result", Form::binary, bytes({0x12, 0x03, 0x0a, 0x01, 0x80})),
      refused<Pandrel_Agentaccess_V1_KeyRegistry>("packed body ends inside a varint", Form::binary,
                                                  bytes({0x12, 0x02, 0x05, 0x80})),
      refused<Pandrel_Agentaccess_V1_KeyRegistry>("packed length beyond the end", Form::binary,
                                                  bytes({0x12, 0x05, 0x01})),
      refused<Pandrel_Agentaccess_V1_PublishRequest>("truncated entry", Form::binary, bytes({0x12, 0x04, 0x08, 0x01})),

      // JSON: both names, numbers as text, bytes as base64, and nothing the record does not declare.
      decodesJson<Pandrel_Agentaccess_V1_KeyRegistry>(
          "key ids and signed", R"({"version":"5","keyIds":[1,300],"signed":"/wE="})", [](const auto& m) {
            // JSON allows a number to be written as text, so "5" and the plain 1 and 300 are all
            // accepted.
            EXPECT_EQ(m.version(), 5U);
            EXPECT_EQ(keyIDs(m), (std::vector<int>{1, 300}));
            // "/wE=" is base64 for the two bytes ff 01.
            EXPECT_EQ(m.signed_(), std::string("\xff\x01", 2));
          }),
      decodesJson<Pandrel_Agentaccess_V1_ShareList>(
          "proto name", R"({"account_details":"AA=="})",
          [](const auto& m) { EXPECT_EQ(m.account_details(), std::string(1, '\0')); }),
      decodesJson<Pandrel_Agentaccess_V1_GetStateResponse>(
          "device id, names and numbers", R"({"deviceId":"","paused":["PAUSE_SWITCH_SENDS",9]})",
          [](const auto& m) {
            EXPECT_TRUE(m.has_device_id());
            // Names and numbers may be mixed in one JSON list: the name becomes 2, and 9 stays as
            // it is without needing a name.
            EXPECT_EQ(pausedNumbers(m), (std::vector<int>{2, 9}));
          }),
      decodesJson<Pandrel_Agentaccess_V1_Refusal>(
          "refusal with its epoch", R"({"reason":"REFUSAL_REASON_STALE_EPOCH","currentEpoch":"0"})",
          [](const auto& m) {
            EXPECT_EQ(m.reason(), REFUSAL_REASON_STALE_EPOCH);
            // A zero written out in JSON still makes the epoch present, as 10 00 does in binary.
            EXPECT_TRUE(m.has_current_epoch());
          }),
      refused<EnclaveRefusal>("the other package's reason name", Form::json,
                              R"({"reason":"REFUSAL_REASON_SENDS_PAUSED"})"),
      refused<Pandrel_Agentaccess_V1_RegisterBundleRequest>("unknown name", Form::json, R"({"sha_256":"ab"})"),
      refused<Pandrel_Agentaccess_V1_GetStateResponse>("unknown pause name", Form::json,
                                                       R"({"paused":["PAUSE_SWITCH_EVERYTHING"]})"),
  };
  // Runs both kinds of case. Among the refusals, c3 28 fails because c3 opens a two-byte character
  // that 28 cannot finish, 12 02 05 80 because its last byte promises another, and 12 05 01
  // because five bytes are announced and one follows. An unknown name is an error in JSON, whereas
  // an unknown number in binary is kept.
  schema::testing::expectDecodeCases(cases);
}

// The six records without fields keep whatever well-formed bytes arrive and write them back.
TEST(AgentAccessRecords, RecordsWithoutFieldsKeepWhatArrives) {
  // One field of each wire type in use: 1 as a varint, 2 with a length, 3 as fixed32 and 4 as
  // fixed64. The last four bytes have a two-byte tag: a0 06 is 800, field 100 as a varint, and 96
  // 01 is 150.
  const std::string arrived = bytes({0x08, 0x01, 0x12, 0x01, 'x', 0x1d, 0x01, 0x02, 0x03, 0x04, 0x21, 1, 2, 3, 4, 5,
                                     6, 7, 8, 0xa0, 0x06, 0x96, 0x01});
  // The table holds factories and not records, so the loop can make several fresh instances of
  // each type and no case inherits bytes from another.
  const std::vector<std::pair<const char*, RecordFactory>> records = {
      {"GetStateRequest", recordOf<GetStateRequest>()},
      {"TurnSharingOffRequest", recordOf<TurnSharingOffRequest>()},
      {"TurnSharingOffResponse", recordOf<TurnSharingOffResponse>()},
      {"ResetRequest", recordOf<ResetRequest>()},
      {"ResetResponse", recordOf<ResetResponse>()},
      {"PutShareListResponse", recordOf<PutShareListResponse>()},
  };
  for (const auto& [name, make] : records) {
    SCOPED_TRACE(name);
    const auto empty = make();
    // The baseline: with nothing read, nothing is written, so whatever appears later came from the
    // input.
    EXPECT_EQ(encoded(*empty), "");
    const auto kept = make();
    // Fields a record does not declare are no parse error, which lets an older reader accept what
    // a newer writer sends.
    ASSERT_TRUE(kept->ParseFromString(arrived));
    EXPECT_EQ(hex(encoded(*kept)), hex(arrived));
    // Unknown fields take part in equality: two records of one type differ if only one of them
    // holds such bytes.
    EXPECT_FALSE(schema::messagesEqual(*kept, *empty));
    const auto again = make();
    ASSERT_TRUE(again->ParseFromString(arrived));
    EXPECT_TRUE(schema::messagesEqual(*kept, *again));
    // Equal records must hash alike or lookups in unordered containers would miss them, and that
    // includes the kept bytes.
    EXPECT_EQ(schema::messageHash(*kept), schema::messageHash(*again));
  }
}

// Counts and positions are fixed here on purpose, so adding or renumbering a case has to be
// matched in this test.
TEST(AgentAccessRecords, EnumerationsAreOpenWithTheirDeclaredCases) {
  // The package's refusal reasons: 19 declared cases, none numbered 2.
  ASSERT_EQ(RefusalReason_allCases.size(), 19U);
  EXPECT_EQ(RefusalReason_allCases[0], REFUSAL_REASON_UNSPECIFIED);
  EXPECT_EQ(RefusalReason_allCases[1], REFUSAL_REASON_PLATFORM_NOT_SUPPORTED);
  // The position is not the number. With 2 left out, index 2 holds number 3, and from there on the
  // number is the index plus one, up to 19 at index 18.
  EXPECT_EQ(RefusalReason_allCases[2], REFUSAL_REASON_WRONG_DEVICE);
  EXPECT_EQ(RefusalReason_allCases[18], REFUSAL_REASON_SENDS_PAUSED);
  EXPECT_EQ(static_cast<int>(REFUSAL_REASON_SENDS_PAUSED), 19);
  // Starts at 1 because each case is compared with the one before it. The strict comparison rules
  // out repeated numbers as well as wrong order.
  for (std::size_t i = 1; i < RefusalReason_allCases.size(); ++i) {
    EXPECT_LT(RefusalReason_allCases[i - 1], RefusalReason_allCases[i]) << "in number order";
  }
  const auto two = static_cast<Pandrel_Agentaccess_V1_RefusalReason>(2);
  EXPECT_FALSE(RefusalReason_IsValid(two));
  Pandrel_Agentaccess_V1_Refusal refusal;
  // An open enumeration takes a number without a case. The setter stores it, and it is written as
  // 08 02 like a named one.
  refusal.set_reason(two);
  EXPECT_EQ(hex(encoded(refusal)), hex(bytes({0x08, 0x02})));

  // The enclave's refusal reasons: 13 cases, 0 to 12.
  namespace enclave = agentaccess::enclave::v1;
  ASSERT_EQ(enclave::RefusalReason_allCases.size(), 13U);
  for (std::size_t i = 0; i < enclave::RefusalReason_allCases.size(); ++i) {
    // No gaps in this one: every number equals its index, unlike the list above.
    EXPECT_EQ(static_cast<std::size_t>(enclave::RefusalReason_allCases[i]), i);
  }
  EXPECT_EQ(enclave::RefusalReason_Name(enclave::REFUSAL_REASON_BAD_SIGNATURE), "REFUSAL_REASON_BAD_SIGNATURE");

  // The two enumerations are two types: a shared name has its own number in each, and a reason read
  // by the other package's record is that record's own number, never translated by name.
  static_assert(!std::is_same_v<Pandrel_Agentaccess_V1_RefusalReason, Pandrel_Agentaccess_Enclave_V1_RefusalReason>);
  // Checked in both directions at compile time. Passing one package's reason where the other's is
  // expected does not build; crossing over takes an explicit cast, which keeps the number and not
  // the meaning.
  static_assert(!std::is_convertible_v<Pandrel_Agentaccess_V1_RefusalReason, Pandrel_Agentaccess_Enclave_V1_RefusalReason>);
  static_assert(!std::is_convertible_v<Pandrel_Agentaccess_Enclave_V1_RefusalReason, Pandrel_Agentaccess_V1_RefusalReason>);
  EXPECT_EQ(static_cast<int>(REFUSAL_REASON_ACCOUNT_DELETING), 5);
  EXPECT_EQ(static_cast<int>(enclave::REFUSAL_REASON_ACCOUNT_DELETING), 11);
  EXPECT_EQ(static_cast<int>(REFUSAL_REASON_RATE_LIMITED), 17);
  EXPECT_EQ(static_cast<int>(enclave::REFUSAL_REASON_RATE_LIMITED), 12);
  // Reuses the record from above, so the 2 it held is replaced by 17.
  refusal.set_reason(REFUSAL_REASON_RATE_LIMITED);
  EnclaveRefusal readByTheEnclave;
  ASSERT_TRUE(readByTheEnclave.ParseFromString(encoded(refusal)));
  // A result of 12 would mean the reason had been matched by name. The wire carries only the
  // number, and 17 lies beyond the enclave's last case, so it stays a number without a name.
  EXPECT_EQ(static_cast<int>(readByTheEnclave.reason()), 17);
  EXPECT_FALSE(enclave::RefusalReason_IsValid(readByTheEnclave.reason()));

  // The shared and bundle enumerations, in number order.
  ASSERT_EQ(ChatOutcome_allCases.size(), 5U);
  EXPECT_EQ(ChatOutcome_allCases[2], CHAT_OUTCOME_INCARNATION_RETIRED);
  EXPECT_EQ(ChatOutcome_allCases[4], CHAT_OUTCOME_RETRY);
  ASSERT_EQ(PauseSwitch_allCases.size(), 3U);
  EXPECT_EQ(PauseSwitch_allCases[1], PAUSE_SWITCH_AGENT_ACCESS);
  ASSERT_EQ(BundleState_allCases.size(), 4U);
  // Index and number agree here: processed is 3 on the wire too, the 08 03 of the status replies
  // above.
  EXPECT_EQ(BundleState_allCases[3], BUNDLE_STATE_PROCESSED);
  EXPECT_EQ(PauseSwitch_Name(PAUSE_SWITCH_SENDS), "PAUSE_SWITCH_SENDS");

  // The same number decoded or named is the same value, hashing alike.
  const auto decodedOne = static_cast<Pandrel_Agentaccess_V1_ChatOutcome>(1);
  EXPECT_EQ(decodedOne, CHAT_OUTCOME_COMMITTED);
  // The hash depends on the value alone, so a number cast from decoded input finds the entry
  // stored under the named case.
  EXPECT_EQ(std::hash<Pandrel_Agentaccess_V1_ChatOutcome>()(decodedOne),
            std::hash<Pandrel_Agentaccess_V1_ChatOutcome>()(CHAT_OUTCOME_COMMITTED));
}

TEST(AgentAccessRecords, EqualityPresenceAndNames) {
  // Present with the default and absent are two values; clearing makes them one again.
  Pandrel_Agentaccess_V1_Refusal epochZero;
  epochZero.set_current_epoch(0);
  const Pandrel_Agentaccess_V1_Refusal noEpoch;
  EXPECT_NE(epochZero, noEpoch);
  // The getters agree on 0, so code that reads only the value cannot tell the two records apart.
  EXPECT_EQ(epochZero.current_epoch(), noEpoch.current_epoch());
  // Clearing removes presence along with the value, which setting the epoch to 0 would not do.
  epochZero.clear_current_epoch();
  EXPECT_EQ(encoded(epochZero), "");
  EXPECT_EQ(epochZero, noEpoch);

  Pandrel_Agentaccess_V1_GetStateResponse emptyDevice;
  emptyDevice.set_device_id("");
  EXPECT_NE(emptyDevice, GetStateResponse());
  Pandrel_Agentaccess_V1_RegisterBundleResponse zeroExpiry;
  zeroExpiry.mutable_expires_at();
  EXPECT_NE(zeroExpiry, RegisterBundleResponse());
  // Reading an absent expiry gives a default timestamp and not an error. Zero seconds can
  // therefore mean "no expiry sent", and only the presence check tells which it is.
  EXPECT_EQ(RegisterBundleResponse().expires_at().seconds(), 0);
  Pandrel_Agentaccess_V1_TurnSharingOnRequest withLists;
  withLists.mutable_share_list();
  EXPECT_NE(withLists, TurnSharingOnRequest());
  // Clearing the share list takes the record itself away, so the request equals one on which the
  // accessor was never called.
  withLists.clear_share_list();
  EXPECT_EQ(withLists, TurnSharingOnRequest());

  // Lists compare element by element, in order.
  Pandrel_Agentaccess_V1_GetStateResponse agentThenSends;
  // The two responses hold the same switches in opposite order. The list is not treated as a set,
  // so code that compares states has to agree on an order first.
  agentThenSends.add_paused(PAUSE_SWITCH_AGENT_ACCESS);
  agentThenSends.add_paused(PAUSE_SWITCH_SENDS);
  Pandrel_Agentaccess_V1_GetStateResponse sendsThenAgent;
  sendsThenAgent.add_paused(PAUSE_SWITCH_SENDS);
  sendsThenAgent.add_paused(PAUSE_SWITCH_AGENT_ACCESS);
  EXPECT_NE(agentThenSends, sendsThenAgent);
  // Swapping in place is the only change made, so the equality that follows shows that order alone
  // kept the two apart.
  sendsThenAgent.mutable_paused()->SwapElements(0, 1);
  EXPECT_EQ(agentThenSends, sendsThenAgent);
  EXPECT_EQ(std::hash<Pandrel_Agentaccess_V1_GetStateResponse>()(agentThenSends),
            std::hash<Pandrel_Agentaccess_V1_GetStateResponse>()(sendsThenAgent));

  // Same shape, distinct types: the enclave's refusal and this package's, an upload and a result.
  Pandrel_Agentaccess_V1_Refusal notFound;
  // The cast picks number 1 directly, to match the number of the enclave's not-found reason; only
  // the number matters for the comparison of bytes.
  notFound.set_reason(static_cast<RefusalReason>(1));
  EnclaveRefusal enclaveNotFound;
  enclaveNotFound.set_reason(agentaccess::enclave::v1::REFUSAL_REASON_NOT_FOUND);
  EXPECT_EQ(encoded(notFound), encoded(enclaveNotFound));
  // Both refusals encode to 08 01, yet they are not equal: the type is compared before the
  // contents. Equal bytes are therefore no proof of equal records.
  EXPECT_FALSE(schema::messagesEqual(notFound, enclaveNotFound));
  // Two empty records of different types hold no bytes at all and still differ, so the distinction
  // cannot come from the contents.
  EXPECT_FALSE(schema::messagesEqual(LogEntryUpload(), LogEntryResult()));
  EXPECT_FALSE(schema::messagesEqual(ResetRequest(), ResetResponse()));

  EXPECT_EQ(schema::protoMessageName<Pandrel_Agentaccess_V1_Refusal>(), "pandrel.agentaccess.v1.Refusal");
  EXPECT_EQ(schema::protoMessageName<EnclaveRefusal>(), "pandrel.agentaccess.enclave.v1.Refusal");
  EXPECT_EQ(schema::protoMessageName<Pandrel_Agentaccess_V1_LogEntryResult>(), "pandrel.agentaccess.v1.LogEntryResult");
  // This name comes from the descriptor at run time, while the ones above are asked for by type.
  // It is the generated C++ class name with underscores, not the dotted schema name.
  EXPECT_EQ(schema::generatedTypeName(*Pandrel_Agentaccess_V1_KeyRegistry::descriptor()),
            "Pandrel_Agentaccess_V1_KeyRegistry");

  // A description names the type and nothing of the signed or opaque contents.
  Pandrel_Agentaccess_V1_TurnSharingOnRequest turnOn;
  // Recognisable contents are put in on purpose, a signature and key id 300. The description is
  // compared in full, so if either one leaked into it, the check would fail.
  turnOn.mutable_share_list()->set_signed_("signature-bytes");
  turnOn.mutable_key_registry()->add_key_ids(300);
  EXPECT_EQ(schema::debugDescription(turnOn), "PandrelSchema.Pandrel_Agentaccess_V1_TurnSharingOnRequest");
}

}  // namespace
}  // namespace pandrel
