// The enclave package's records: their exact wire forms, how they decode what arrives (binary and
// JSON, the malformed included), their enumerations, equality and descriptions.

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentaccess/enclave/v1/agent.pandrel.h"
#include "agentaccess/enclave/v1/approval.pandrel.h"
#include "agentaccess/enclave/v1/connection.pandrel.h"
#include "agentaccess/enclave/v1/invite.pandrel.h"
#include "agentaccess/enclave/v1/key.pandrel.h"
#include "agentaccess/enclave/v1/library.pandrel.h"
#include "agentaccess/enclave/v1/send.pandrel.h"
#include "record_table_test_support.h"

namespace pandrel {
namespace {

using namespace agentaccess::enclave::v1;
using schema::testing::bytes;
using schema::testing::DecodeCase;
using schema::testing::decodesBinary;
using schema::testing::decodesJson;
using schema::testing::hex;
using schema::testing::refused;
using schema::testing::wireVector;

// Checks generated protobuf records against literal byte strings and JSON texts, so a changed
// field number, field type or presence rule shows up as a mismatch. Two tests hand tables of cases
// to shared runners: one goes from filled records to bytes, the other from arriving input to
// records or a refusal. The remaining tests work on records directly, using `encoded` to get the
// bytes they compare. Each test builds its own records, so none depends on another having run. In
// the byte strings a field opens with a tag of field number times 8 plus wire type: 0x18 is field
// 3 as a varint, 0x12 is field 2 with a length.
std::string encoded(const google::protobuf::Message& m) {
  std::string out;
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so can't be
  // used in a function that returns a string. After a failure the caller still gets whatever `out`
  // holds.
  EXPECT_TRUE(m.SerializeToString(&out));
  return out;
}

TEST(EnclaveRecords, WireVectors) {
  // The smallest value that needs a 33rd bit: cut to 32 bits it would become 0, so a field
  // narrowed by mistake can't pass.
  constexpr std::uint64_t twoTo32 = std::uint64_t{1} << 32;
  // Each entry gives a label, a function that fills the record, and the exact bytes expected. An
  // empty expected string means that nothing at all is written, which is how a default record and
  // a plain text field set to "" come out. A field that tracks presence is written even when it
  // holds zero or nothing, as in 0x18 0x00 for max_attachments 0.
  schema::testing::expectWireVectors({
      // Agent and answer types.
      wireVector<Pandrel_Agentaccess_Enclave_V1_Grant>("Grant default", [](auto&) {}, ""),
      wireVector<Pandrel_Agentaccess_Enclave_V1_Grant>(
          "Grant max_attachments 0", [](auto& m) { m.set_max_attachments(0); }, bytes({0x18, 0x00})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_Grant>(
          "Grant cannot send to iOS", [](auto& m) { m.set_cannot_send(CANNOT_SEND_IOS); }, bytes({0x10, 0x01})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_Grant>("Grant all fields", [](auto& m) {
        // The explicit length is needed because the text starts with a zero byte; built from the
        // bare literal, the string would end there and be empty. Both bytes must come out after
        // 0x0a 0x02, since a bytes field, unlike a text field, may hold 0xff.
        m.set_signed_grant(std::string("\x00\xff", 2));
        m.set_cannot_send(CANNOT_SEND_IOS);
        m.set_max_attachments(4);
      }, bytes({0x0a, 0x02, 0x00, 0xff, 0x10, 0x01, 0x18, 0x04})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_Answer>("Answer without decision", [](auto&) {}, ""),
      wireVector<Pandrel_Agentaccess_Enclave_V1_Answer>(
          "Answer denying", [](auto& m) { m.mutable_deny(); }, bytes({0x12, 0x00})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_Answer>(
          "Answer allowing a default grant", [](auto& m) { m.mutable_allow(); }, bytes({0x0a, 0x00})),

      // Approvals.
      wireVector<Pandrel_Agentaccess_Enclave_V1_OpenApprovalResponse>(
          "OpenApprovalResponse zero expires_in", [](auto& m) { m.mutable_expires_in(); }, bytes({0x2a, 0x00})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_OpenApprovalResponse>(
          "OpenApprovalResponse verified agent 9", [](auto& m) { m.set_verified_agent(static_cast<KnownAgent>(9)); },
          bytes({0x18, 0x09})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_AnswerApprovalRequest>(
          "AnswerApprovalRequest answer without decision", [](auto& m) { m.mutable_answer(); }, bytes({0x12, 0x00})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_AnswerApprovalResponse>(
          "AnswerApprovalResponse default login", [](auto& m) { m.mutable_login(); }, bytes({0x12, 0x00})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_AnswerApprovalResponse>(
          "AnswerApprovalResponse default invite", [](auto& m) { m.mutable_invite(); }, bytes({0x0a, 0x00})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_BeginLoginRequest>("BeginLoginRequest", [](auto&) {}, ""),

      // Connections.
      wireVector<Pandrel_Agentaccess_Enclave_V1_Connection>("Connection default", [](auto&) {}, ""),
      wireVector<Pandrel_Agentaccess_Enclave_V1_Connection>(
          "Connection one empty share id", [](auto& m) { m.add_share_ids(""); }, bytes({0x4a, 0x00})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_Connection>(
          "Connection scope 7", [](auto& m) { m.set_scope(static_cast<GrantScope>(7)); }, bytes({0x40, 0x07})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_Connection>("Connection zero timestamps", [](auto& m) {
        // Calling the mutable accessor is enough to make a message field present. Its zero value
        // has an empty body, so the field is written as a tag and length 0: 0x2a is field 5 (5 * 8
        // + 2 = 42) and 0x32 is field 6.
        m.mutable_created_at();
        m.mutable_last_used_at();
      }, bytes({0x2a, 0x00, 0x32, 0x00})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_Connection>("Connection id and send policy", [](auto& m) {
        // The policy is set before the id, yet the expected bytes put the id first: the writer
        // goes by field number (1, then 10), not by the order of the calls. 0x50 is 10 * 8 + 0, a
        // varint.
        m.set_send_policy(SEND_POLICY_UNATTENDED);
        m.set_id("c");
      }, bytes({0x0a, 0x01, 'c', 0x50, 0x03})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_UpdateGrantRequest>(
          "UpdateGrantRequest default grant", [](auto& m) { m.mutable_grant(); }, bytes({0x12, 0x00})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_ListConnectionsResponse>("ListConnectionsResponse two equal", [](auto& m) {
        // Repeated fields are lists and not sets, so both equal elements are written. Each outer
        // 0x0a 0x03 wraps a three-byte connection, 0x0a 0x01 'a'.
        m.add_connections()->set_id("a");
        m.add_connections()->set_id("a");
      }, bytes({0x0a, 0x03, 0x0a, 0x01, 'a', 0x0a, 0x03, 0x0a, 0x01, 'a'})),

      // Keys and the library.
      wireVector<Pandrel_Agentaccess_Enclave_V1_GetEnclaveKeysRequest>("GetEnclaveKeysRequest empty nonce",
                                                                       [](auto& m) { m.set_nonce(""); }, ""),
      wireVector<Pandrel_Agentaccess_Enclave_V1_GetEnclaveKeysRequest>(
          "GetEnclaveKeysRequest one-byte nonce", [](auto& m) { m.set_nonce(std::string(1, '\x9c')); },
          bytes({0x0a, 0x01, 0x9c})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_GetEnclaveKeysResponse>(
          "GetEnclaveKeysResponse attestation alone", [](auto& m) { m.set_attestation("A"); },
          bytes({0x1a, 0x01, 'A'})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_GetPinnedKeyResponse>(
          "GetPinnedKeyResponse incarnation 2^32", [twoTo32](auto& m) { m.set_incarnation(twoTo32); },
          bytes({0x10, 0x80, 0x80, 0x80, 0x80, 0x10})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_GetPinnedKeyResponse>(
          "GetPinnedKeyResponse largest incarnation",
          [](auto& m) { m.set_incarnation(std::numeric_limits<std::uint64_t>::max()); },
          bytes({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_ReuploadFlag>(
          "ReuploadFlag largest incarnation", [](auto& m) { m.set_incarnation(0xffffffffU); },
          bytes({0x18, 0xff, 0xff, 0xff, 0xff, 0x0f})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_ListReuploadFlagsResponse>(
          "ListReuploadFlagsResponse one default flag", [](auto& m) { m.add_flags(); }, bytes({0x0a, 0x00})),

      // Invites.
      wireVector<Pandrel_Agentaccess_Enclave_V1_RenewInviteRequest>(
          "RenewInviteRequest c1", [](auto& m) { m.set_connection_id("c1"); }, bytes({0x0a, 0x02, 0x63, 0x31})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_RenewInviteRequest>(
          "RenewInviteRequest empty id", [](auto& m) { m.set_connection_id(""); }, ""),
      wireVector<Pandrel_Agentaccess_Enclave_V1_InviteLink>(
          "InviteLink zero expires_in", [](auto& m) { m.mutable_expires_in(); }, bytes({0x12, 0x00})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_GetInviteResponse>(
          "GetInviteResponse state 7", [](auto& m) { m.set_state(static_cast<InviteState>(7)); }, bytes({0x08, 0x07})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_AnswerInviteRequest>("AnswerInviteRequest undecided answer", [](auto& m) {
        m.set_connection_id("c");
        // The answer is present but neither of its members is chosen, so it adds 0x12 0x00 after
        // the id. Without this call the bytes would end at 'c', and a reader could tell the two
        // requests apart.
        m.mutable_answer();
      }, bytes({0x0a, 0x01, 'c', 0x12, 0x00})),

      // Sends.
      wireVector<Pandrel_Agentaccess_Enclave_V1_PhoneSend>("PhoneSend default", [](auto&) {}, ""),
      wireVector<Pandrel_Agentaccess_Enclave_V1_PhoneSend>(
          "PhoneSend request present and empty", [](auto& m) { m.set_request(""); }, bytes({0x62, 0x00})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_PhoneSend>(
          "PhoneSend state 9", [](auto& m) { m.set_state(static_cast<SendState>(9)); }, bytes({0x20, 0x09})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_PhoneSend>(
          "PhoneSend reason 16", [](auto& m) { m.set_reason(static_cast<SendReason>(16)); }, bytes({0x28, 0x10})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_PhoneSend>(
          "PhoneSend approved alone", [](auto& m) { m.set_approved(true); }, bytes({0x38, 0x01})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_PhoneSend>(
          "PhoneSend asks first alone", [](auto& m) { m.set_asks_first(true); }, bytes({0x30, 0x01})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_PhoneSend>("PhoneSend four zero timestamps", [](auto& m) {
        // The four tags are fields 8 to 11 in rising order, whatever the order of these calls:
        // expires_at is touched last but is field 9, the second one written.
        m.mutable_finished_at();
        m.mutable_created_at();
        m.mutable_claimed_at();
        m.mutable_expires_at();
      }, bytes({0x42, 0x00, 0x4a, 0x00, 0x52, 0x00, 0x5a, 0x00})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_PhoneSend>(
          "PhoneSend one empty file URL", [](auto& m) { m.add_file_urls(""); }, bytes({0x6a, 0x00})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_ClaimedSend>(
          "ClaimedSend empty request", [](auto& m) { m.set_request(""); }, ""),
      wireVector<Pandrel_Agentaccess_Enclave_V1_ClaimNextSendRequest>("ClaimNextSendRequest two ids", [](auto& m) {
        // The ids go out in the order they were added, "r2" before "r1"; a writer that sorted them
        // would fail here.
        m.add_skip_request_ids("r2");
        m.add_skip_request_ids("r1");
      }, bytes({0x0a, 0x02, 'r', '2', 0x0a, 0x02, 'r', '1'})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_GetSendResponse>(
          "GetSendResponse default send", [](auto& m) { m.mutable_send(); }, bytes({0x0a, 0x00})),
      wireVector<Pandrel_Agentaccess_Enclave_V1_ReportOutcomeResponse>(
          "ReportOutcomeResponse claimed send", [](auto& m) { m.mutable_send()->set_state(SEND_STATE_CLAIMED); },
          bytes({0x0a, 0x02, 0x20, 0x02})),
  });

  // The reverse of the 2^32 vector above. The four 0x80 bytes carry only zero bits and the mark
  // that more follows; the fifth, 0x10, adds 16 shifted left by 28, which is 2^32.
  Pandrel_Agentaccess_Enclave_V1_GetPinnedKeyResponse pinned;
  // ASSERT ends the test on a failed parse, so the number below is never compared on a half-read
  // record.
  ASSERT_TRUE(pinned.ParseFromString(bytes({0x10, 0x80, 0x80, 0x80, 0x80, 0x10})));
  EXPECT_EQ(pinned.incarnation(), twoTo32) << "all 64 bits come back";
}

// What the generated records make of the bytes and JSON that arrive: presence, fields of the
// wrong wire type, merges, oneof members, names, and the input that must be refused.
TEST(EnclaveRecords, DecodingFollowsTheSchemaConventions) {
  using Form = DecodeCase::Form;
  // A binary case gives the input, then the bytes expected when the decoded record is written
  // again, then an optional check of the record. The two byte strings differ where decoding
  // reorders, replaces or merges something. A JSON case has only the text and a check, and a
  // refused case names the form of its input.
  const std::vector<DecodeCase> cases = {
      // Presence of message fields and optional scalars as decoded.
      decodesBinary<Pandrel_Agentaccess_Enclave_V1_OpenApprovalResponse>(
          "present empty duration", bytes({0x2a, 0x00}), bytes({0x2a, 0x00}),
          [](const auto& m) { EXPECT_TRUE(m.has_expires_in()); }),
      decodesBinary<Pandrel_Agentaccess_Enclave_V1_GetInviteResponse>(
          "empty body leaves ask absent", "", "", [](const auto& m) {
            EXPECT_EQ(m.state(), INVITE_STATE_UNSPECIFIED);
            // Reading through an absent message field is allowed: the accessor returns the default
            // instance of the type, so the chained call needs no presence check first.
            EXPECT_EQ(m.ask().browser(), "");
            EXPECT_FALSE(m.ask().has_asked_at());
            // This has to come after the reads above, since it shows that they did not create the
            // field. Only a mutable accessor does that, and the record is const here.
            EXPECT_FALSE(m.has_ask()) << "reading an absent field leaves it absent";
          }),
      decodesBinary<Pandrel_Agentaccess_Enclave_V1_PhoneSend>(
          "present empty request payload", bytes({0x62, 0x00}), bytes({0x62, 0x00}), [](const auto& m) {
            // 0x62 is field 12 with a length (12 * 8 + 2 = 98). Length 0 still marks the field as
            // present, so presence and content need separate checks: the text alone would read ""
            // in both cases.
            EXPECT_TRUE(m.has_request());
            EXPECT_EQ(m.request(), "");
          }),
      decodesBinary<Pandrel_Agentaccess_Enclave_V1_Grant>(
          "max_attachments 0 is present", bytes({0x18, 0x00}), bytes({0x18, 0x00}),
          [](const auto& m) { EXPECT_TRUE(m.has_max_attachments()); }),

      // A known field with the wrong wire type is kept as unknown and written after the known ones.
      decodesBinary<Pandrel_Agentaccess_Enclave_V1_Connection>(
          "Connection id as a varint", bytes({0x08, 0x01, 0x12, 0x01, 'n'}), bytes({0x12, 0x01, 'n', 0x08, 0x01}),
          [](const auto& m) {
            // 0x08 is field 1 as a varint, while id is text and expects 0x0a. The parser does not
            // fail on the mismatch; it leaves id at its default and carries on with the next
            // field.
            EXPECT_EQ(m.id(), "");
            EXPECT_EQ(m.client_name(), "n");
            // The pair 0x08 0x01 is held here, which is why it moves from the front of the input
            // to the end of the rewritten bytes.
            EXPECT_FALSE(m.GetReflection()->GetUnknownFields(m).empty());
          }),
      decodesBinary<Pandrel_Agentaccess_Enclave_V1_Connection>(
          "Connection fields in reverse order", bytes({0x50, 0x02, 0x0a, 0x01, 'c'}), bytes({0x0a, 0x01, 'c', 0x50, 0x02})),
      decodesBinary<Pandrel_Agentaccess_Enclave_V1_Deny>(
          "Deny keeps what it does not know", bytes({0x08, 0x05}), bytes({0x08, 0x05}), [](const auto& m) {
            // Unknown fields count in the comparison: the kept 0x08 0x05 alone makes this record
            // differ from an empty one.
            EXPECT_FALSE(schema::messagesEqual(m, Pandrel_Agentaccess_Enclave_V1_Deny()));
          }),
      decodesBinary<Pandrel_Agentaccess_Enclave_V1_CreateInviteRequest>(
          "empty request keeps an unknown field", bytes({0x1a, 0x01, 'x'}), bytes({0x1a, 0x01, 'x'})),

      // Merges: a scalar read again replaces, a message read again merges.
      decodesBinary<Pandrel_Agentaccess_Enclave_V1_RenewInviteRequest>(
          "second text wins", bytes({0x0a, 0x01, 'a', 0x0a, 0x01, 'b'}), bytes({0x0a, 0x01, 'b'})),
      decodesBinary<Pandrel_Agentaccess_Enclave_V1_InviteLink>(
          "duration read twice merges", bytes({0x12, 0x02, 0x08, 0x05, 0x12, 0x02, 0x10, 0x07}),
          bytes({0x12, 0x04, 0x08, 0x05, 0x10, 0x07}), [](const auto& m) {
            // The first body, 0x08 0x05, holds only seconds and the second, 0x10 0x07, only nanos.
            // The second is merged into the first, not put in its place, so both survive in one
            // body of length 4.
            EXPECT_EQ(m.expires_in().seconds(), 5);
            EXPECT_EQ(m.expires_in().nanos(), 7);
          }),

      // Oneof members in binary: the last member read wins; the same member again merges.
      decodesBinary<Pandrel_Agentaccess_Enclave_V1_Answer>(
          "allow then deny leaves deny", bytes({0x0a, 0x00, 0x12, 0x00}), bytes({0x12, 0x00}),
          [](const auto& m) { EXPECT_EQ(m.decision_case(), Pandrel_Agentaccess_Enclave_V1_Answer::kDeny); }),
      decodesBinary<Pandrel_Agentaccess_Enclave_V1_Answer>(
          "second allow merges into the first",
          bytes({0x0a, 0x03, 0x0a, 0x01, 'g', 0x0a, 0x02, 0x10, 0x01}),
          bytes({0x0a, 0x05, 0x0a, 0x01, 'g', 0x10, 0x01}), [](const auto& m) {
            // The first allow brings only the signed grant and the second only cannot_send. As the
            // member stays the same, the second adds to the first, and the rewritten body is 3 + 2
            // = 5 bytes long. A different member in between would have dropped the first.
            EXPECT_EQ(m.allow().signed_grant(), "g");
            EXPECT_EQ(m.allow().cannot_send(), CANNOT_SEND_IOS);
          }),
      decodesBinary<Pandrel_Agentaccess_Enclave_V1_AnswerApprovalResponse>(
          "login replaces invite", bytes({0x0a, 0x00, 0x12, 0x02, 0x0a, 0x00}), bytes({0x12, 0x00}),
          [](const auto& m) { EXPECT_TRUE(m.has_login()); }),

      // Malformed binary input.
      refused<Pandrel_Agentaccess_Enclave_V1_Connection>("non-UTF-8 id", Form::binary, bytes({0x0a, 0x01, 0xff})),
      refused<Pandrel_Agentaccess_Enclave_V1_Login>("non-UTF-8 password", Form::binary,
                                                    bytes({0x12, 0x02, 0xc3, 0x28})),
      refused<Pandrel_Agentaccess_Enclave_V1_PhoneSend>("non-UTF-8 file URL", Form::binary, bytes({0x6a, 0x01, 0x80})),
      refused<Pandrel_Agentaccess_Enclave_V1_ListConnectionsResponse>(
          "non-UTF-8 text in a nested record", Form::binary, bytes({0x0a, 0x03, 0x4a, 0x01, 0xfe})),
      refused<Pandrel_Agentaccess_Enclave_V1_Connection>("length beyond the end", Form::binary,
                                                         bytes({0x0a, 0x05, 'a'})),
      refused<Pandrel_Agentaccess_Enclave_V1_GetPinnedKeyResponse>("unfinished varint", Form::binary,
                                                                   bytes({0x10, 0x80, 0x80})),
      refused<Pandrel_Agentaccess_Enclave_V1_GetSendResponse>("truncated nested send", Form::binary,
                                                              bytes({0x0a, 0x04, 0x20, 0x02})),

      // JSON: both names, and nothing the record does not declare.
      decodesJson<Pandrel_Agentaccess_Enclave_V1_OpenApprovalRequest>(
          "proto name", R"({"approval_id":"a"})", [](const auto& m) { EXPECT_EQ(m.approval_id(), "a"); }),
      decodesJson<Pandrel_Agentaccess_Enclave_V1_OpenApprovalRequest>(
          "JSON name", R"({"approvalId":"a"})", [](const auto& m) { EXPECT_EQ(m.approval_id(), "a"); }),
      decodesJson<Pandrel_Agentaccess_Enclave_V1_Connection>(
          "enum names, 64-bit number as text and a list",
          R"({"verifiedAgent":"KNOWN_AGENT_INSTINCT","send_policy":"SEND_POLICY_ASK","version":"18446744073709551615",)"
          R"("shareIds":["",""],"createdAt":"1970-01-01T00:00:00Z"})",
          [](const auto& m) {
            // The object mixes the two spellings, verifiedAgent and send_policy; each key is
            // matched on its own, so one text may use both.
            EXPECT_EQ(m.verified_agent(), KNOWN_AGENT_INSTINCT);
            EXPECT_EQ(m.send_policy(), SEND_POLICY_ASK);
            // The value is 2^64 - 1, given in JSON as a decimal string because a reader that keeps
            // numbers as doubles can't hold integers above 2^53 exactly.
            EXPECT_EQ(m.version(), std::numeric_limits<std::uint64_t>::max());
            // Empty strings in a list are elements like the others and are not dropped.
            EXPECT_EQ(m.share_ids_size(), 2);
            // The epoch is the zero timestamp, with seconds and nanos both 0, so only the presence
            // check can show that the key was read.
            EXPECT_TRUE(m.has_created_at());
          }),
      decodesJson<Pandrel_Agentaccess_Enclave_V1_Answer>(
          "allow with max_attachments 0", R"({"allow":{"maxAttachments":0}})",
          [](const auto& m) { EXPECT_TRUE(m.allow().has_max_attachments()); }),
      decodesJson<Pandrel_Agentaccess_Enclave_V1_GetInviteResponse>(
          "state by number", R"({"state":7})", [](const auto& m) { EXPECT_EQ(static_cast<int>(m.state()), 7); }),
      refused<Pandrel_Agentaccess_Enclave_V1_OpenApprovalRequest>("unknown name", Form::json,
                                                                  R"({"approvalID":"a"})"),
      refused<Pandrel_Agentaccess_Enclave_V1_OpenApprovalResponse>("unknown enum name", Form::json,
                                                                   R"({"verifiedAgent":"KNOWN_AGENT_ROBOT"})"),
      refused<Pandrel_Agentaccess_Enclave_V1_Answer>("two members of one oneof", Form::json,
                                                     R"({"allow":{},"deny":{}})"),
      refused<Pandrel_Agentaccess_Enclave_V1_PhoneSend>("bad JSON", Form::json, R"({"requestId":)"),
  };
  schema::testing::expectDecodeCases(cases);
}

TEST(EnclaveRecords, EnumerationsAreOpenWithTheirDeclaredCases) {
  // A number without a name is kept; a named number reads as its case.
  Pandrel_Agentaccess_Enclave_V1_Connection connection;
  // 0x18 is field 3 as a varint, and 6 is one past the last declared agent, 5. Parsing must
  // succeed, so that a record from a newer schema can still be read.
  ASSERT_TRUE(connection.ParseFromString(bytes({0x18, 0x06})));
  EXPECT_EQ(static_cast<int>(connection.verified_agent()), 6);
  EXPECT_FALSE(KnownAgent_IsValid(connection.verified_agent()));
  // The unnamed number is written back as it came, so passing a record on does not lose it.
  EXPECT_EQ(hex(encoded(connection)), hex(bytes({0x18, 0x06})));
  // ParseFromString clears the record before reading, so nothing of the 6 above is left in it.
  ASSERT_TRUE(connection.ParseFromString(bytes({0x18, 0x05})));
  EXPECT_EQ(connection.verified_agent(), KNOWN_AGENT_INSTINCT);
  EXPECT_EQ(KnownAgent_Name(connection.verified_agent()), "KNOWN_AGENT_INSTINCT");

  Pandrel_Agentaccess_Enclave_V1_Grant negative;
  // A negative enum value is sign-extended to 64 bits and takes ten bytes: nine 0xff carry 63 one
  // bits and the final 0x01 the last. Its low 32 bits read back as -1.
  ASSERT_TRUE(negative.ParseFromString(bytes({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})));
  EXPECT_EQ(static_cast<int>(negative.cannot_send()), -1);

  // The same number decoded or named is the same value, hashing alike.
  const auto decodedOne = static_cast<Pandrel_Agentaccess_Enclave_V1_KnownAgent>(1);
  EXPECT_EQ(decodedOne, KNOWN_AGENT_CLAUDE);
  EXPECT_EQ(std::hash<Pandrel_Agentaccess_Enclave_V1_KnownAgent>()(decodedOne),
            std::hash<Pandrel_Agentaccess_Enclave_V1_KnownAgent>()(KNOWN_AGENT_CLAUDE));

  // The sizes are checked with ASSERT so that a list that is too short stops the test before it is
  // indexed. The counts include the zero case: six agents are the numbers 0 to 5.
  ASSERT_EQ(KnownAgent_allCases.size(), 6U);
  EXPECT_EQ(KnownAgent_allCases.front(), KNOWN_AGENT_UNSPECIFIED);
  EXPECT_EQ(KnownAgent_allCases.back(), KNOWN_AGENT_INSTINCT);
  ASSERT_EQ(CannotSend_allCases.size(), 2U);
  EXPECT_EQ(CannotSend_allCases[1], CANNOT_SEND_IOS);
  ASSERT_EQ(GrantScope_allCases.size(), 3U);
  EXPECT_EQ(GrantScope_allCases[2], GRANT_SCOPE_CHOSEN);
  ASSERT_EQ(SendPolicy_allCases.size(), 4U);
  EXPECT_EQ(SendPolicy_allCases[3], SEND_POLICY_UNATTENDED);
  ASSERT_EQ(InviteState_allCases.size(), 5U);
  EXPECT_EQ(InviteState_allCases[4], INVITE_STATE_EXPIRED);
  ASSERT_EQ(SendState_allCases.size(), 7U);
  EXPECT_EQ(SendState_allCases[6], SEND_STATE_FAILED);
  ASSERT_EQ(SendReason_allCases.size(), 16U);
  EXPECT_EQ(SendReason_allCases[15], SEND_REASON_RELAY_UNAVAILABLE);
  // Position and number agree for all sixteen reasons, so the declared numbers run from 0 to 15
  // without a gap. That makes 16, used in the wire vectors, the first number without a name.
  for (std::size_t i = 0; i < SendReason_allCases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(SendReason_allCases[i]), i) << "in number order";
  }
}

TEST(EnclaveRecords, EqualityHashingAndDescriptions) {
  // Same shape, distinct types: never equal under the any-type test.
  EXPECT_FALSE(schema::messagesEqual(Pandrel_Agentaccess_Enclave_V1_BeginInviteRequest(),
                                     Pandrel_Agentaccess_Enclave_V1_BeginLoginRequest()));
  Pandrel_Agentaccess_Enclave_V1_OpenApprovalRequest open;
  open.set_approval_id("a");
  Pandrel_Agentaccess_Enclave_V1_BeginInviteResponse begun;
  begun.set_approval_id("a");
  // The two records serialize to the same bytes and still compare unequal, because the comparison
  // takes the message type into account. Equal encodings are therefore no substitute for
  // messagesEqual.
  EXPECT_EQ(encoded(open), encoded(begun));
  EXPECT_FALSE(schema::messagesEqual(open, begun));
  EXPECT_EQ(schema::protoMessageName<Pandrel_Agentaccess_Enclave_V1_BeginLoginRequest>(),
            "pandrel.agentaccess.enclave.v1.BeginLoginRequest");
  // The generated name joins the capitalized package parts and the message name with underscores,
  // while the schema's own name above keeps the dotted lower-case package.
  EXPECT_EQ(schema::generatedTypeName(*Pandrel_Agentaccess_Enclave_V1_PhoneSend::descriptor()),
            "Pandrel_Agentaccess_Enclave_V1_PhoneSend");

  // A login's description names its type and nothing of its contents.
  Pandrel_Agentaccess_Enclave_V1_Login login;
  login.set_username("ada");
  login.set_password("hunter2-secret");
  login.set_address("imap.example.org");
  std::ostringstream described;
  described << login;
  // The whole text is compared, so a description that added even one field would fail.
  EXPECT_EQ(described.str(), "PandrelSchema.Pandrel_Agentaccess_Enclave_V1_Login");
  Pandrel_Agentaccess_Enclave_V1_AnswerApprovalResponse answered;
  *answered.mutable_login() = login;
  // The same must hold when the login sits inside another record, where the outer description
  // walks into its fields. Searching for a piece of the password catches it wherever it might be
  // printed.
  EXPECT_EQ(schema::debugDescription(answered).find("hunter2"), std::string::npos);

  // Lists compare element by element, in order.
  Pandrel_Agentaccess_Enclave_V1_ListReuploadFlagsResponse ab;
  ab.add_flags()->set_share_id("a");
  ab.add_flags()->set_share_id("b");
  Pandrel_Agentaccess_Enclave_V1_ListReuploadFlagsResponse ba;
  ba.add_flags()->set_share_id("b");
  ba.add_flags()->set_share_id("a");
  EXPECT_NE(ab, ba);
  // Swapping the two elements in place turns b, a into a, b. The contents are otherwise untouched,
  // so order alone made the lists unequal.
  ba.mutable_flags()->SwapElements(0, 1);
  EXPECT_EQ(ab, ba);
  // Equal records must hash alike, or unordered containers keyed by them would miss entries.
  EXPECT_EQ(std::hash<Pandrel_Agentaccess_Enclave_V1_ListReuploadFlagsResponse>()(ab),
            std::hash<Pandrel_Agentaccess_Enclave_V1_ListReuploadFlagsResponse>()(ba));

  // A response without a send differs from one holding a default send.
  Pandrel_Agentaccess_Enclave_V1_GetSendResponse without;
  Pandrel_Agentaccess_Enclave_V1_GetSendResponse withDefault;
  withDefault.mutable_send();
  EXPECT_NE(without, withDefault);
  // An absent send reads as the default record, so comparing what send() returns can't tell the
  // two responses apart; has_send() can.
  EXPECT_EQ(without.send(), Pandrel_Agentaccess_Enclave_V1_PhoneSend());
  EXPECT_FALSE(without.has_send());
}

// Copies are independent values; a write that changes nothing leaves two copies equal.
TEST(EnclaveRecords, SendCopiesAreIndependentValues) {
  // The source holds a text, a nested message and a list, so that the copies below cover storage
  // outside the record itself as well as plain values.
  Pandrel_Agentaccess_Enclave_V1_PhoneSend source;
  source.set_request_id("r1");
  source.mutable_created_at()->set_seconds(1700000000);
  source.add_file_urls("https://files.example/1");

  Pandrel_Agentaccess_Enclave_V1_PhoneSend claimed = source;
  claimed.set_state(SEND_STATE_CLAIMED);
  EXPECT_EQ(source.state(), SEND_STATE_UNSPECIFIED);
  EXPECT_NE(source, claimed);

  Pandrel_Agentaccess_Enclave_V1_PhoneSend unchanged = source;
  // approved has no presence of its own, so setting it to false on a record where it is already
  // false leaves no trace. The same call on a field with presence, such as request, would make the
  // copy differ.
  unchanged.set_approved(false);
  EXPECT_EQ(unchanged, source);
  EXPECT_EQ(std::hash<Pandrel_Agentaccess_Enclave_V1_PhoneSend>()(unchanged),
            std::hash<Pandrel_Agentaccess_Enclave_V1_PhoneSend>()(source));

  Pandrel_Agentaccess_Enclave_V1_PhoneSend cleared = source;
  // Clearing the nested timestamp in the copy must not reach the source, which it would if the two
  // shared that object.
  cleared.clear_created_at();
  EXPECT_TRUE(source.has_created_at());

  Pandrel_Agentaccess_Enclave_V1_PhoneSend decodedOver = source;
  // 0x6a is field 13 with a length. The parse first empties the copy and then reads the single URL
  // "x", while the source keeps its own list.
  ASSERT_TRUE(decodedOver.ParseFromString(bytes({0x6a, 0x01, 'x'})));
  EXPECT_EQ(source.file_urls_size(), 1);
  EXPECT_EQ(source.file_urls(0), "https://files.example/1");

  // An in-place change of an absent field leaves it present.
  Pandrel_Agentaccess_Enclave_V1_PhoneSend touched;
  touched.mutable_expires_at();
  EXPECT_TRUE(touched.has_expires_at());
  // Only the tag and a zero length are written: 0x4a is field 9 (9 * 8 + 2 = 74).
  EXPECT_EQ(hex(encoded(touched)), hex(bytes({0x4a, 0x00})));

  Pandrel_Agentaccess_Enclave_V1_Answer answer;
  answer.mutable_allow()->set_signed_grant("g");
  // Reading the member that is not chosen returns its default and does not switch the choice, so
  // this read has to come before the check below.
  EXPECT_EQ(answer.deny(), Pandrel_Agentaccess_Enclave_V1_Deny());
  EXPECT_TRUE(answer.has_allow()) << "reading the other member leaves the decision";
  // Choosing the other member, even without filling it, discards the grant with "g". allow() then
  // reads as a default grant and not as the old one.
  answer.mutable_deny();
  EXPECT_FALSE(answer.has_allow());
  EXPECT_EQ(answer.allow(), Pandrel_Agentaccess_Enclave_V1_Grant());
}

}  // namespace
}  // namespace pandrel
