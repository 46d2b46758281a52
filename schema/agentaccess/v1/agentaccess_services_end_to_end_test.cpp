// The agent-access package's three clients end to end: the stand-in service on 127.0.0.1 answers
// from scripts, the generated clients call it through the Connect client over libcurl. Each of the
// 8 methods once, then a sharing, bundle and publication sequence as an app would run it, with a
// stale epoch refused and retried, then replies that cannot be decoded.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentaccess/enclave/v1/refusal.pandrel.h"
#include "agentaccess/v1/bundle.pandrel.h"
#include "agentaccess/v1/publication.pandrel.h"
#include "agentaccess/v1/refusal.pandrel.h"
#include "agentaccess/v1/shared.pandrel.h"
#include "agentaccess/v1/sharing.pandrel.h"
#include "scripted_calls_test_support.h"

namespace pandrel {
namespace {

using namespace agentaccess::v1;
using schema::testing::bytes;
using schema::testing::hex;
using schema::testing::scriptedCall;
using schema::testing::ScriptedStandIn;
using schema::testing::secondsSinceEpoch;

// Ends in a dot so the service name can follow directly: "SharingService/GetState" becomes
// "/pandrel.agentaccess.v1.SharingService/GetState". Paths are spelled out here instead of being
// read from the generated clients' metadata, so a renamed package has to be changed here too.
constexpr const char* kPrefix = "/pandrel.agentaccess.v1.";

std::string pathOf(const char* serviceAndMethod) { return std::string(kPrefix) + serviceAndMethod; }

Pandrel_Agentaccess_V1_ChatResult chatResult(const std::string& shareID, std::uint32_t incarnation,
                                             ChatOutcome outcome) {
  Pandrel_Agentaccess_V1_ChatResult result;
  result.set_share_id(shareID);
  result.set_incarnation(incarnation);
  result.set_outcome(outcome);
  return result;
}

Pandrel_Agentaccess_V1_ShareList shareList(std::uint64_t version) {
  Pandrel_Agentaccess_V1_ShareList list;
  list.set_version(version);
  list.set_enabled(true);
  // The explicit length keeps the zero byte. Built from the bare literal, the string would stop
  // after four of its six bytes. The setter ends in an underscore because signed is a C++ keyword.
  list.set_signed_(std::string("\x30\x44\x02\x20\x00\xff", 6));
  // The literal is split because a hex escape takes in every hex digit after it: joined up, \x04
  // would swallow the a, c and c of "acct". The length 6 is two bytes plus four letters.
  list.set_account_details(std::string("\x0a\x04" "acct", 6));
  return list;
}

// The entry is raw bytes, not text, so a caller whose entry holds a zero byte must pass a string
// built with its length.
Pandrel_Agentaccess_V1_LogEntryUpload logEntry(const std::string& shareID, std::uint32_t incarnation,
                                               std::uint64_t sequence, const std::string& entry) {
  Pandrel_Agentaccess_V1_LogEntryUpload upload;
  upload.set_share_id(shareID);
  upload.set_incarnation(incarnation);
  upload.set_sequence(sequence);
  upload.set_entry(entry);
  return upload;
}

// Copies share id, incarnation and sequence from the upload, so a scripted result always names the
// entry it answers and only the outcome is chosen by the caller.
Pandrel_Agentaccess_V1_LogEntryResult logResult(const Pandrel_Agentaccess_V1_LogEntryUpload& upload,
                                                ChatOutcome outcome) {
  Pandrel_Agentaccess_V1_LogEntryResult result;
  result.set_share_id(upload.share_id());
  result.set_incarnation(upload.incarnation());
  result.set_sequence(upload.sequence());
  result.set_outcome(outcome);
  return result;
}

TEST(AgentAccessServicesEndToEnd, EveryMethodTravelsWithItsPathAndBytes) {
  using B = Pandrel_Agentaccess_V1_BundleServiceClient;
  using P = Pandrel_Agentaccess_V1_PublicationServiceClient;
  using S = Pandrel_Agentaccess_V1_SharingServiceClient;

  Pandrel_Agentaccess_V1_RegisterBundleRequest registerRequest;
  registerRequest.set_bundle_id("b1");
  registerRequest.set_epoch(7);
  registerRequest.set_size(1024);
  registerRequest.set_chat_count(2);
  Pandrel_Agentaccess_V1_RegisterBundleResponse registered;
  registered.set_token("tok-1");
  // Asking for the mutable submessage marks it present without setting any of its fields. The
  // reply therefore carries an empty timestamp, which is different on the wire from having none.
  registered.mutable_expires_at();
  registered.set_upload_url("https://uploads.example/b1");
  Pandrel_Agentaccess_V1_GetBundleStatusRequest statusRequest;
  statusRequest.set_bundle_id("b1");
  Pandrel_Agentaccess_V1_GetBundleStatusResponse status;
  status.set_state(static_cast<BundleState>(9));
  *status.add_results() = chatResult("a", 1, CHAT_OUTCOME_COMMITTED);
  // Adds an element with every field at its default. It has no content but still counts, so the
  // list must arrive with two results and not one.
  status.add_results();

  Pandrel_Agentaccess_V1_PublishRequest publish;
  // 300 does not fit in one byte. The first entry below goes further, with the largest 32-bit
  // incarnation, the largest 64-bit sequence and an entry byte that is not valid UTF-8 by itself.
  publish.set_epoch(300);
  *publish.add_entries() = logEntry("s", 0xffffffffU, 18446744073709551615ULL, std::string(1, '\xff'));
  publish.add_entries();
  Pandrel_Agentaccess_V1_PublishResponse published;
  *published.add_results() = logResult(publish.entries(0), static_cast<ChatOutcome>(9));
  // A default result stands opposite the default entry added to the request, so both lists have
  // two elements.
  published.add_results();

  Pandrel_Agentaccess_V1_GetStateResponse state;
  // Calling the setter is what marks this field present. has_device_id() reports presence
  // separately from the value.
  state.set_device_id("");
  state.add_paused(PAUSE_SWITCH_AGENT_ACCESS);
  // A number without a name on this client's side is still a legal list element, because the enum
  // is open and carries the raw value.
  state.add_paused(static_cast<PauseSwitch>(9));
  Pandrel_Agentaccess_V1_TurnSharingOnRequest turnOn;
  // Both submessages are present but empty, as with the expiry time above.
  turnOn.mutable_share_list();
  turnOn.mutable_key_registry();
  Pandrel_Agentaccess_V1_TurnSharingOnResponse turnedOn;
  turnedOn.set_epoch(1);
  Pandrel_Agentaccess_V1_PutShareListRequest putList;
  putList.set_epoch(3);

  ScriptedStandIn standIn;
  // Each entry ties a hand-written path to the generated method metadata, the client's member
  // function, the request to send and the reply to script. The list holds two bundle methods, one
  // publication method and five sharing methods. A new method needs an entry here and a higher
  // count below.
  schema::testing::runScriptedCalls(standIn, {
      scriptedCall(pathOf("BundleService/RegisterBundle"), B::Metadata::Methods::registerBundle,
                   &B::registerBundle, registerRequest, registered),
      scriptedCall(pathOf("BundleService/GetBundleStatus"), B::Metadata::Methods::getBundleStatus,
                   &B::getBundleStatus, statusRequest, status),
      scriptedCall(pathOf("PublicationService/Publish"), P::Metadata::Methods::publish, &P::publish, publish,
                   published),
      scriptedCall(pathOf("SharingService/GetState"), S::Metadata::Methods::getState, &S::getState,
                   Pandrel_Agentaccess_V1_GetStateRequest(), state),
      scriptedCall(pathOf("SharingService/TurnSharingOn"), S::Metadata::Methods::turnSharingOn, &S::turnSharingOn,
                   turnOn, turnedOn),
      scriptedCall(pathOf("SharingService/TurnSharingOff"), S::Metadata::Methods::turnSharingOff,
                   &S::turnSharingOff, Pandrel_Agentaccess_V1_TurnSharingOffRequest(),
                   Pandrel_Agentaccess_V1_TurnSharingOffResponse()),
      scriptedCall(pathOf("SharingService/Reset"), S::Metadata::Methods::reset, &S::reset,
                   Pandrel_Agentaccess_V1_ResetRequest(), Pandrel_Agentaccess_V1_ResetResponse()),
      scriptedCall(pathOf("SharingService/PutShareList"), S::Metadata::Methods::putShareList, &S::putShareList,
                   putList, Pandrel_Agentaccess_V1_PutShareListResponse()),
  });
  EXPECT_EQ(standIn.scriptedCalls().size(), 8U);
}

// Read the sharing state, turn sharing on (a stale epoch refused, then retried), register a bundle
// and read its status, publish log entries, then turn sharing off and reset.
TEST(AgentAccessServicesEndToEnd, ShareRegisterPublishAndReset) {
  ScriptedStandIn standIn;
  const auto rpc = standIn.rpcClient();
  const Pandrel_Agentaccess_V1_SharingServiceClient sharing(rpc);
  const Pandrel_Agentaccess_V1_BundleServiceClient bundles(rpc);
  const Pandrel_Agentaccess_V1_PublicationServiceClient publication(rpc);
  rpc::CallOptions options;
  // The same options go with every call in this test, and the order check at the end expects this
  // header value.
  options.headers = {{"authorization", {"Bearer access-1"}}};

  // The state: epoch 4, this device, agent access and a switch this client has no name for paused.
  Pandrel_Agentaccess_V1_GetStateResponse current;
  // enabled is left unset here, and the client must then read it as false.
  current.set_epoch(4);
  current.set_device_id("mac-1");
  current.add_paused(PAUSE_SWITCH_AGENT_ACCESS);
  current.add_paused(static_cast<PauseSwitch>(9));
  standIn.scriptReply(pathOf("SharingService/GetState"), current);
  const auto state = sharing.getState({}, options);
  // An assertion, not an expectation: message() is null on a failed call, so the test has to stop
  // before the lines below dereference it.
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state.message()->epoch(), 4U);
  EXPECT_TRUE(state.message()->has_device_id());
  EXPECT_EQ(state.message()->device_id(), "mac-1");
  EXPECT_FALSE(state.message()->enabled());
  ASSERT_EQ(state.message()->paused_size(), 2);
  EXPECT_EQ(state.message()->paused(0), PAUSE_SWITCH_AGENT_ACCESS);
  EXPECT_EQ(static_cast<int>(state.message()->paused(1)), 9);

  // Turning sharing on under epoch 4 is refused: the epoch moved on to 5.
  Pandrel_Agentaccess_V1_TurnSharingOnRequest turnOn;
  // Uses the epoch just read, 4, as an app would, so the refusal below follows from the state
  // reply and not from a separate constant.
  turnOn.set_expected_epoch(state.message()->epoch());
  *turnOn.mutable_share_list() = shareList(2);
  turnOn.mutable_key_registry()->set_version(1);
  turnOn.mutable_key_registry()->add_key_ids(1);
  turnOn.mutable_key_registry()->add_key_ids(300);
  turnOn.mutable_key_registry()->set_signed_("registry-signature");
  // The refusal travels as a typed detail of the error. Besides the reason it carries the current
  // epoch, which gives the caller what it needs to retry without reading the state again.
  Pandrel_Agentaccess_V1_Refusal stale;
  stale.set_reason(REFUSAL_REASON_STALE_EPOCH);
  stale.set_current_epoch(5);
  standIn.scriptError(pathOf("SharingService/TurnSharingOn"), "failed_precondition", "stale epoch", {&stale});
  const auto refused = sharing.turnSharingOn(turnOn, options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), nullptr);
  EXPECT_EQ(refused.code, rpc::Code::failedPrecondition);
  // The code is available both on the response and on its error object, and the two must agree.
  EXPECT_EQ(refused.error()->code, rpc::Code::failedPrecondition);
  EXPECT_EQ(refused.error()->message.value_or(""), "stale epoch");
  const auto refusals = refused.error()->unpackedDetails<Pandrel_Agentaccess_V1_Refusal>();
  ASSERT_EQ(refusals.size(), 1U);
  EXPECT_EQ(refusals[0], stale);
  EXPECT_EQ(refusals[0].reason(), REFUSAL_REASON_STALE_EPOCH);
  // Presence is checked before the value is used: an absent epoch would read as 0 and the retry
  // would quietly be sent with that.
  ASSERT_TRUE(refusals[0].has_current_epoch());
  // Details are picked by their full message type, so a type from another package that is also
  // called Refusal finds nothing here.
  EXPECT_TRUE(refused.error()->unpackedDetails<Pandrel_Agentaccess_Enclave_V1_Refusal>().empty())
      << "the enclave's refusal is another type";

  // The retry under the current epoch goes through.
  Pandrel_Agentaccess_V1_TurnSharingOnRequest retry = turnOn;
  retry.set_expected_epoch(refusals[0].current_epoch());
  Pandrel_Agentaccess_V1_TurnSharingOnResponse turnedOn;
  turnedOn.set_epoch(6);
  standIn.scriptReply(pathOf("SharingService/TurnSharingOn"), turnedOn);
  const auto on = sharing.turnSharingOn(retry, options);
  // The streamed text is evaluated only when the assertion fails, which is when error() has
  // something to point to.
  ASSERT_TRUE(on.ok()) << on.error()->message.value_or("");
  EXPECT_EQ(on.message()->epoch(), 6U);

  // A bundle of two chats: registered, then processed.
  Pandrel_Agentaccess_V1_RegisterBundleRequest registerRequest;
  registerRequest.set_bundle_id("bundle-1");
  registerRequest.set_epoch(6);
  registerRequest.set_sha256("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  registerRequest.set_size(1 << 20);
  // Matches the two chat results scripted for this bundle's status below.
  registerRequest.set_chat_count(2);
  Pandrel_Agentaccess_V1_RegisterBundleResponse registeredReply;
  registeredReply.set_token("bundle-token");
  *registeredReply.mutable_expires_at() = secondsSinceEpoch(1765883600);
  registeredReply.set_upload_url("https://uploads.example/bundle-1?sig=abc");
  standIn.scriptReply(pathOf("BundleService/RegisterBundle"), registeredReply);
  const auto registered = bundles.registerBundle(registerRequest, options);
  ASSERT_TRUE(registered.ok());
  EXPECT_EQ(*registered.message(), registeredReply);
  EXPECT_EQ(registered.message()->expires_at().seconds(), 1765883600);

  Pandrel_Agentaccess_V1_GetBundleStatusRequest statusRequest;
  // The order check spells out this request by hand: 0a is field 1 as length-delimited, 08 its
  // length, then the eight characters of "bundle-1".
  statusRequest.set_bundle_id("bundle-1");
  Pandrel_Agentaccess_V1_GetBundleStatusResponse processed;
  // The bundle as a whole is processed even though its second chat was not committed. A caller has
  // to read each chat's outcome as well as the state.
  processed.set_state(BUNDLE_STATE_PROCESSED);
  *processed.add_results() = chatResult("share-1", 1, CHAT_OUTCOME_COMMITTED);
  *processed.add_results() = chatResult("share-2", 3, CHAT_OUTCOME_INCARNATION_RETIRED);
  standIn.scriptReply(pathOf("BundleService/GetBundleStatus"), processed);
  const auto status = bundles.getBundleStatus(statusRequest, options);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.message()->state(), BUNDLE_STATE_PROCESSED);
  ASSERT_EQ(status.message()->results_size(), 2);
  EXPECT_EQ(status.message()->results(0), processed.results(0));
  EXPECT_EQ(status.message()->results(1).outcome(), CHAT_OUTCOME_INCARNATION_RETIRED);

  // Two log entries, answered in the order sent.
  Pandrel_Agentaccess_V1_PublishRequest publish;
  // The epoch is the one returned by the successful retry. The first entry has a zero in the
  // middle, so it is built with length 3; without that only its first byte would be sent.
  publish.set_epoch(6);
  *publish.add_entries() = logEntry("share-1", 1, 41, std::string("\x01\x00\xfe", 3));
  *publish.add_entries() = logEntry("share-2", 3, 7, "entry");
  Pandrel_Agentaccess_V1_PublishResponse results;
  *results.add_results() = logResult(publish.entries(0), CHAT_OUTCOME_COMMITTED);
  *results.add_results() = logResult(publish.entries(1), CHAT_OUTCOME_RETRY);
  standIn.scriptReply(pathOf("PublicationService/Publish"), results);
  const auto answered = publication.publish(publish, options);
  // The call succeeds although the second entry is answered with a retry outcome: outcomes belong
  // to single entries and do not turn into call errors.
  ASSERT_TRUE(answered.ok());
  ASSERT_EQ(answered.message()->results_size(), 2);
  EXPECT_EQ(answered.message()->results(0).sequence(), 41U);
  EXPECT_EQ(answered.message()->results(0).outcome(), CHAT_OUTCOME_COMMITTED);
  EXPECT_EQ(answered.message()->results(1).share_id(), "share-2");
  EXPECT_EQ(answered.message()->results(1).outcome(), CHAT_OUTCOME_RETRY);

  // Off, then reset: empty bodies both ways.
  standIn.scriptReply(pathOf("SharingService/TurnSharingOff"), Pandrel_Agentaccess_V1_TurnSharingOffResponse());
  const auto off = sharing.turnSharingOff({}, options);
  ASSERT_TRUE(off.ok());
  // A reply of zero bytes is still a decoded message, not a missing one.
  EXPECT_EQ(off.message()->SerializeAsString(), "");
  standIn.scriptReply(pathOf("SharingService/Reset"), Pandrel_Agentaccess_V1_ResetResponse());
  const auto reset = sharing.reset({}, options);
  ASSERT_TRUE(reset.ok());
  EXPECT_EQ(reset.message()->SerializeAsString(), "");

  // The stand-in saw each call, in order, with the request as sent.
  schema::testing::expectCallsInOrder(standIn, {
      {pathOf("SharingService/GetState"), ""},
      {pathOf("SharingService/TurnSharingOn"), turnOn.SerializeAsString()},
      {pathOf("SharingService/TurnSharingOn"), retry.SerializeAsString()},
      {pathOf("BundleService/RegisterBundle"), registerRequest.SerializeAsString()},
      {pathOf("BundleService/GetBundleStatus"), bytes({0x0a, 0x08, 'b', 'u', 'n', 'd', 'l', 'e', '-', '1'})},
      {pathOf("PublicationService/Publish"), publish.SerializeAsString()},
      {pathOf("SharingService/TurnSharingOff"), ""},
      {pathOf("SharingService/Reset"), ""},
  }, "Bearer access-1");
  const auto calls = standIn.scriptedCalls();
  // Byte 08 is the tag of field 1 as a varint, and the next byte is the epoch itself. Index 0 is
  // the state call, so the refused call is 1 and the retry 2.
  EXPECT_EQ(hex(calls[1].message->substr(0, 2)), "08 04") << "the refused call named epoch 4";
  EXPECT_EQ(hex(calls[2].message->substr(0, 2)), "08 05") << "the retry names epoch 5";
}

// Replies are outside bytes: whatever does not decode ends the call with the Connect client's
// error and no message; a packed list in another wire type is kept aside, and an oversized number
// keeps its low 32 bits.
TEST(AgentAccessServicesEndToEnd, UndecodableRepliesEndTheCallWithAnError) {
  struct Case {
    const char* name;
    std::string body;
    bool decodes;
    // Compared only when the body decodes; the failing cases leave it empty.
    std::vector<int> paused;
  };
  // Tags give field number and wire type: 12 is field 2 length-delimited, 22, 25 and 20 are field
  // 4 as length-delimited, fixed32 and varint. In the second case 80 promises another byte that
  // the two-byte list lacks; in the third, five bytes are announced and one follows. In the last,
  // 81 80 80 80 10 gives 1 plus 16 times 2^28, which is 2^32 + 1.
  const std::vector<Case> cases = {
      {"device id not UTF-8", bytes({0x12, 0x01, 0xff}), false, {}},
      {"packed list ends inside a varint", bytes({0x22, 0x02, 0x01, 0x80}), false, {}},
      {"truncated device id", bytes({0x12, 0x05, 'm'}), false, {}},
      {"paused as fixed32, kept aside", bytes({0x25, 0x01, 0x00, 0x00, 0x00}), true, {}},
      {"paused 2^32 + 1 reads as 1", bytes({0x20, 0x81, 0x80, 0x80, 0x80, 0x10}), true, {1}},
  };
  ScriptedStandIn standIn;
  const Pandrel_Agentaccess_V1_SharingServiceClient sharing(standIn.rpcClient());
  const std::string path = pathOf("SharingService/GetState");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sends the body exactly as given. scriptReply takes a message, which could not express these
    // malformed bytes.
    standIn.injectReply(path, "application/proto", c.body);

    const auto state = sharing.getState({}, {});
    EXPECT_EQ(state.ok(), c.decodes);
    if (c.decodes) {
      const std::vector<int> paused(state.message()->paused().begin(), state.message()->paused().end());
      EXPECT_EQ(paused, c.paused);
      // Neither decoding case contains field 2, so the device id must stay absent.
      EXPECT_FALSE(state.message()->has_device_id());
    } else {
      EXPECT_EQ(state.message(), nullptr);
      // The reply did arrive; the failure comes from decoding it on the client's side, and it is
      // reported as internal.
      EXPECT_EQ(state.code, rpc::Code::internal);
      EXPECT_EQ(state.error()->code, rpc::Code::internal);
    }
  }

  // A fixed32 record of the paused field comes back as it arrived.
  standIn.injectReply(path, "application/proto", bytes({0x08, 0x04, 0x25, 0x01, 0x00, 0x00, 0x00}));
  const auto kept = sharing.getState({}, {});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(hex(kept.message()->SerializeAsString()), hex(bytes({0x08, 0x04, 0x25, 0x01, 0x00, 0x00, 0x00})));
}

}  // namespace
}  // namespace pandrel
