// The enclave package's six clients end to end: the stand-in service on 127.0.0.1 answers from
// scripts, the generated clients call it through the Connect client over libcurl. Each of the 21
// methods once, then an invite, connection and send sequence as an app would run it, then replies
// that cannot be decoded.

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
#include "common/v1/common.pandrel.h"
#include "scripted_calls_test_support.h"

namespace pandrel {
namespace {

using namespace agentaccess::enclave::v1;
using schema::testing::bytes;
using schema::testing::hex;
using schema::testing::scriptedCall;
using schema::testing::ScriptedStandIn;
using schema::testing::secondsSinceEpoch;

// The trailing dot is part of the prefix: pathOf appends straight after it, so
// "InviteService/GetInvite" becomes "/pandrel.agentaccess.enclave.v1.InviteService/GetInvite", the
// Connect form of a slash, the full service name, a slash and the method.
constexpr const char* kPrefix = "/pandrel.agentaccess.enclave.v1.";

// Plain concatenation, so the argument brings the slash between service and method and must not
// start with one.
std::string pathOf(const char* serviceAndMethod) { return std::string(kPrefix) + serviceAndMethod; }

// Sets the signature and nothing else, so a caller that needs further grant fields adds them to
// the returned copy, as the UpdateGrant step of the sequence test does with max_attachments.
Pandrel_Agentaccess_Enclave_V1_Grant signedGrant(const std::string& signature) {
  Pandrel_Agentaccess_Enclave_V1_Grant grant;
  grant.set_signed_grant(signature);
  return grant;
}

// Two sends built here differ in their request id, their state and the file URL derived from the
// id. The other values are fixed, with an expiry 3600 seconds after creation, so comparing a whole
// list of sends also covers the fields no check names.
Pandrel_Agentaccess_Enclave_V1_PhoneSend phoneSend(const std::string& requestID, SendState state) {
  Pandrel_Agentaccess_Enclave_V1_PhoneSend send;
  send.set_request_id(requestID);
  send.set_connection_id("conn-7");
  send.set_share_id("share-1");
  send.set_state(state);
  send.set_reason(SEND_REASON_BY_AGENT);
  send.set_asks_first(true);
  *send.mutable_created_at() = secondsSinceEpoch(1765880000);
  *send.mutable_expires_at() = secondsSinceEpoch(1765883600);
  // The length is given because the second byte is zero: built from the bare literal, the string
  // would stop there and hold one byte instead of three.
  send.set_request(std::string("\x01\x00\xfe", 3));
  // The id becomes a path segment, so "r1" gives a URL ending in r1/1.jpg and each send's file can
  // be told from the others'.
  send.add_file_urls("https://files.example/" + requestID + "/1.jpg");
  return send;
}

// Requests and replies are filled first, grouped by service, and the table at the end pairs them
// with their methods. Messages that need no content are passed there as default-constructed
// temporaries. A method added to one of these services needs its own table entry and a higher
// count in the last check.
TEST(EnclaveServicesEndToEnd, EveryMethodTravelsWithItsPathAndBytes) {
  using A = Pandrel_Agentaccess_Enclave_V1_ApprovalServiceClient;
  using C = Pandrel_Agentaccess_Enclave_V1_ConnectionServiceClient;
  using K = Pandrel_Agentaccess_Enclave_V1_KeyServiceClient;
  using L = Pandrel_Agentaccess_Enclave_V1_LibraryServiceClient;
  using I = Pandrel_Agentaccess_Enclave_V1_InviteServiceClient;
  using S = Pandrel_Agentaccess_Enclave_V1_SendServiceClient;

  Pandrel_Agentaccess_Enclave_V1_OpenApprovalRequest open;
  open.set_approval_id("ap-1");
  Pandrel_Agentaccess_Enclave_V1_OpenApprovalResponse opened;
  opened.set_connection_id("conn-1");
  opened.set_client_name("Research helper");
  opened.set_verified_agent(KNOWN_AGENT_CLAUDE);
  opened.set_client_origin("https://claude.ai");
  opened.mutable_expires_in()->set_seconds(300);
  Pandrel_Agentaccess_Enclave_V1_AnswerApprovalRequest answerApproval;
  answerApproval.set_approval_id("ap-1");
  // Calling the mutable accessor is what chooses the denial: it makes the answer and the empty
  // deny record inside it present, although no field is set in either.
  answerApproval.mutable_answer()->mutable_deny();
  Pandrel_Agentaccess_Enclave_V1_AnswerApprovalResponse loginAnswer;
  loginAnswer.mutable_login()->set_username("agent-1");
  loginAnswer.mutable_login()->set_password("p4ss");
  loginAnswer.mutable_login()->set_address("https://enclave.example");
  Pandrel_Agentaccess_Enclave_V1_BeginInviteResponse beganInvite;
  beganInvite.set_approval_id("ap-2");
  Pandrel_Agentaccess_Enclave_V1_BeginLoginResponse beganLogin;
  beganLogin.set_approval_id("ap-3");

  Pandrel_Agentaccess_Enclave_V1_ListConnectionsResponse connections;
  connections.add_connections()->set_id("conn-1");
  // A second connection with nothing set. It still takes a tag and a zero length on the wire, so
  // the list has two elements, not one.
  connections.add_connections();
  Pandrel_Agentaccess_Enclave_V1_UpdateGrantRequest update;
  update.set_connection_id("conn-1");
  // The accessor makes the grant present whatever the zero adds to its bytes, so the request
  // carries a grant next to the connection id.
  update.mutable_grant()->set_max_attachments(0);
  Pandrel_Agentaccess_Enclave_V1_DisconnectRequest disconnect;
  disconnect.set_connection_id("conn-1");

  Pandrel_Agentaccess_Enclave_V1_PinSigningKeyRequest pin;
  // Neither the zero byte nor 0xff is harmless in text: the first ends a C string and the second
  // never occurs in UTF-8, so the key has to travel as raw bytes of explicit length.
  pin.set_verifying_key(std::string("\x04\x00\xff", 3));
  Pandrel_Agentaccess_Enclave_V1_GetPinnedKeyResponse pinned;
  pinned.set_fingerprint("SHA256:ab12");
  // 2^32 is 4294967296, one more than 32 bits can hold. Cut to 32 bits anywhere on the way, it
  // would arrive as 0.
  pinned.set_incarnation(std::uint64_t{1} << 32);
  Pandrel_Agentaccess_Enclave_V1_GetEnclaveKeysRequest keysRequest;
  // The count-and-character constructor yields one zero byte. Built from a literal holding only
  // that byte, the string would be empty and there would be no nonce to send.
  keysRequest.set_nonce(std::string(1, '\x00'));
  Pandrel_Agentaccess_Enclave_V1_GetEnclaveKeysResponse keys;
  keys.set_hpke_key("hpke");
  keys.set_attestation(std::string("\x84\x43\xa1\x01", 4));
  Pandrel_Agentaccess_Enclave_V1_ListReuploadFlagsResponse flags;
  flags.add_flags()->set_share_id("share-1");
  // Index 0 is the flag added on the line before. The number is the largest unsigned 32-bit value,
  // which would read as -1 if it were taken as signed.
  flags.mutable_flags(0)->set_incarnation(0xffffffffU);
  flags.add_flags();

  Pandrel_Agentaccess_Enclave_V1_CreateInviteResponse created;
  created.set_connection_id("conn-2");
  created.mutable_invite()->set_link("https://pandrel.example/i/x");
  Pandrel_Agentaccess_Enclave_V1_GetInviteRequest getInvite;
  getInvite.set_connection_id("conn-2");
  Pandrel_Agentaccess_Enclave_V1_GetInviteResponse invite;
  // The state is given as a bare number through a cast, so the reply can carry 7 without relying
  // on an enumerator for it.
  invite.set_state(static_cast<InviteState>(7));
  Pandrel_Agentaccess_Enclave_V1_AnswerInviteRequest answerInvite;
  answerInvite.set_connection_id("conn-2");
  *answerInvite.mutable_answer()->mutable_allow() = signedGrant("sig");
  Pandrel_Agentaccess_Enclave_V1_RenewInviteRequest renew;
  renew.set_connection_id("c1");
  Pandrel_Agentaccess_Enclave_V1_RenewInviteResponse renewed;
  // Both levels are present and empty. The reply is 0a 02 12 00: an invite of two bytes that holds
  // a duration of zero bytes.
  renewed.mutable_invite()->mutable_expires_in();

  Pandrel_Agentaccess_Enclave_V1_EnrolReceivingKeyRequest enrol;
  enrol.set_signed_receiving_key("signed-key");
  Pandrel_Agentaccess_Enclave_V1_ClaimNextSendRequest claim;
  claim.add_skip_request_ids("r1");
  Pandrel_Agentaccess_Enclave_V1_ClaimNextSendResponse claimed;
  // A send that is present but empty, which is a different reply from one without a send.
  claimed.mutable_send();
  Pandrel_Agentaccess_Enclave_V1_ListSendsResponse sends;
  *sends.add_sends() = phoneSend("r1", SEND_STATE_PENDING);
  Pandrel_Agentaccess_Enclave_V1_GetSendRequest getSend;
  getSend.set_request_id("r1");
  Pandrel_Agentaccess_Enclave_V1_GetSendResponse got;
  // The request field tracks presence, so setting it to an empty string is not the same as leaving
  // it out.
  got.mutable_send()->set_request("");
  Pandrel_Agentaccess_Enclave_V1_ReportOutcomeRequest report;
  report.set_request_id("r1");
  report.set_signed_outcome("outcome");
  Pandrel_Agentaccess_Enclave_V1_ReportOutcomeResponse reported;
  *reported.mutable_send() = phoneSend("r1", SEND_STATE_SENT);
  Pandrel_Agentaccess_Enclave_V1_DropRequestRequest drop;
  drop.set_request_id("r1");

  ScriptedStandIn standIn;
  // Each entry must name one method three times over: in the path, in the client's metadata and in
  // the pointer to the client's member function. The request and reply that follow have to be that
  // method's own types.
  schema::testing::runScriptedCalls(standIn, {
      scriptedCall(pathOf("ApprovalService/OpenApproval"), A::Metadata::Methods::openApproval, &A::openApproval,
                   open, opened),
      scriptedCall(pathOf("ApprovalService/AnswerApproval"), A::Metadata::Methods::answerApproval,
                   &A::answerApproval, answerApproval, loginAnswer),
      scriptedCall(pathOf("ApprovalService/BeginInvite"), A::Metadata::Methods::beginInvite, &A::beginInvite,
                   Pandrel_Agentaccess_Enclave_V1_BeginInviteRequest(), beganInvite),
      scriptedCall(pathOf("ApprovalService/BeginLogin"), A::Metadata::Methods::beginLogin, &A::beginLogin,
                   Pandrel_Agentaccess_Enclave_V1_BeginLoginRequest(), beganLogin),
      scriptedCall(pathOf("ConnectionService/ListConnections"), C::Metadata::Methods::listConnections,
                   &C::listConnections, Pandrel_Agentaccess_Enclave_V1_ListConnectionsRequest(), connections),
      scriptedCall(pathOf("ConnectionService/UpdateGrant"), C::Metadata::Methods::updateGrant, &C::updateGrant,
                   update, Pandrel_Agentaccess_Enclave_V1_UpdateGrantResponse()),
      scriptedCall(pathOf("ConnectionService/Disconnect"), C::Metadata::Methods::disconnect, &C::disconnect,
                   disconnect, Pandrel_Agentaccess_Enclave_V1_DisconnectResponse()),
      scriptedCall(pathOf("KeyService/PinSigningKey"), K::Metadata::Methods::pinSigningKey, &K::pinSigningKey, pin,
                   Pandrel_Agentaccess_Enclave_V1_PinSigningKeyResponse()),
      scriptedCall(pathOf("KeyService/GetPinnedKey"), K::Metadata::Methods::getPinnedKey, &K::getPinnedKey,
                   Pandrel_Agentaccess_Enclave_V1_GetPinnedKeyRequest(), pinned),
      scriptedCall(pathOf("KeyService/GetEnclaveKeys"), K::Metadata::Methods::getEnclaveKeys, &K::getEnclaveKeys,
                   keysRequest, keys),
      scriptedCall(pathOf("LibraryService/ListReuploadFlags"), L::Metadata::Methods::listReuploadFlags,
                   &L::listReuploadFlags, Pandrel_Agentaccess_Enclave_V1_ListReuploadFlagsRequest(), flags),
      scriptedCall(pathOf("InviteService/CreateInvite"), I::Metadata::Methods::createInvite, &I::createInvite,
                   Pandrel_Agentaccess_Enclave_V1_CreateInviteRequest(), created),
      scriptedCall(pathOf("InviteService/GetInvite"), I::Metadata::Methods::getInvite, &I::getInvite, getInvite,
                   invite),
      scriptedCall(pathOf("InviteService/AnswerInvite"), I::Metadata::Methods::answerInvite, &I::answerInvite,
                   answerInvite, Pandrel_Agentaccess_Enclave_V1_AnswerInviteResponse()),
      scriptedCall(pathOf("InviteService/RenewInvite"), I::Metadata::Methods::renewInvite, &I::renewInvite, renew,
                   renewed),
      scriptedCall(pathOf("SendService/EnrolReceivingKey"), S::Metadata::Methods::enrolReceivingKey,
                   &S::enrolReceivingKey, enrol, Pandrel_Agentaccess_Enclave_V1_EnrolReceivingKeyResponse()),
      scriptedCall(pathOf("SendService/ClaimNextSend"), S::Metadata::Methods::claimNextSend, &S::claimNextSend,
                   claim, claimed),
      scriptedCall(pathOf("SendService/ListSends"), S::Metadata::Methods::listSends, &S::listSends,
                   Pandrel_Agentaccess_Enclave_V1_ListSendsRequest(), sends),
      scriptedCall(pathOf("SendService/GetSend"), S::Metadata::Methods::getSend, &S::getSend, getSend, got),
      scriptedCall(pathOf("SendService/ReportOutcome"), S::Metadata::Methods::reportOutcome, &S::reportOutcome,
                   report, reported),
      scriptedCall(pathOf("SendService/DropRequest"), S::Metadata::Methods::dropRequest, &S::dropRequest, drop,
                   Pandrel_Agentaccess_Enclave_V1_DropRequestResponse()),
  });
  // 4 approval, 3 connection, 3 key, 1 library, 4 invite and 6 send methods make 21.
  EXPECT_EQ(standIn.scriptedCalls().size(), 21U);
}

// Invite an agent, let it in, look after its connections and serve its sends.
TEST(EnclaveServicesEndToEnd, InviteConnectAndServeSends) {
  // Declared before the clients, so it is destroyed after them and is still there for as long as
  // they can call it.
  ScriptedStandIn standIn;
  const auto rpc = standIn.rpcClient();
  const Pandrel_Agentaccess_Enclave_V1_InviteServiceClient invites(rpc);
  const Pandrel_Agentaccess_Enclave_V1_ConnectionServiceClient connections(rpc);
  const Pandrel_Agentaccess_Enclave_V1_SendServiceClient sends(rpc);
  rpc::CallOptions options;
  // Headers travel per call, not per client: each call below passes these options, and the closing
  // check expects the same authorization value. A header maps to a list of values, hence the inner
  // braces.
  options.headers = {{"authorization", {"Bearer access-1"}}};

  // The invite and its link.
  Pandrel_Agentaccess_Enclave_V1_CreateInviteResponse created;
  // Every step keeps this order: build the reply, script it, then call. The client method returns
  // a finished result, so a reply scripted after the call would come too late.
  created.set_connection_id("conn-7");
  created.mutable_invite()->set_link("https://pandrel.example/i/Zq3");
  created.mutable_invite()->mutable_expires_in()->set_seconds(600);
  standIn.scriptReply(pathOf("InviteService/CreateInvite"), created);
  // The braces stand for a default request, which encodes to no bytes. That is why the closing
  // check expects an empty body for this call, as for the two list calls.
  const auto invite = invites.createInvite({}, options);
  // A failed call has a null message, so the test must stop here before the next line dereferences
  // it.
  ASSERT_TRUE(invite.ok());
  // The id is taken from the reply, as an app would take it, and carried into the later invite and
  // grant requests. The string is a copy with its own lifetime.
  const std::string connectionID = invite.message()->connection_id();
  EXPECT_EQ(connectionID, "conn-7");
  EXPECT_EQ(invite.message()->invite().expires_in().seconds(), 600);

  // An agent opened the link: the invite asks.
  Pandrel_Agentaccess_Enclave_V1_GetInviteResponse asking;
  // Asking is the state in which the reply also carries an ask record; the two calls after this
  // fill in its browser and time.
  asking.set_state(INVITE_STATE_ASKING);
  asking.mutable_ask()->set_browser("Firefox 133 on Linux");
  *asking.mutable_ask()->mutable_asked_at() = secondsSinceEpoch(1765880042);
  standIn.scriptReply(pathOf("InviteService/GetInvite"), asking);
  Pandrel_Agentaccess_Enclave_V1_GetInviteRequest getInvite;
  getInvite.set_connection_id(connectionID);
  const auto state = invites.getInvite(getInvite, options);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state.message()->state(), INVITE_STATE_ASKING);
  EXPECT_EQ(state.message()->ask().browser(), "Firefox 133 on Linux");
  EXPECT_EQ(state.message()->ask().asked_at().seconds(), 1765880042);

  // Allowed, with a signed grant.
  Pandrel_Agentaccess_Enclave_V1_AnswerInviteRequest allow;
  allow.set_connection_id(connectionID);
  // Points into allow, which keeps ownership. Reaching through both accessors also makes the
  // answer and its allow record present.
  auto* grant = allow.mutable_answer()->mutable_allow();
  // Six bytes with a zero as the fifth. Without the explicit length the signature would end after
  // four.
  grant->set_signed_grant(std::string("\x30\x45\x02\x21\x00\xc3", 6));
  grant->set_cannot_send(CANNOT_SEND_IOS);
  grant->set_max_attachments(4);
  standIn.scriptReply(pathOf("InviteService/AnswerInvite"), Pandrel_Agentaccess_Enclave_V1_AnswerInviteResponse());
  // The reply has no content worth reading, so success is the whole result here; the request
  // itself is compared in the closing check.
  ASSERT_TRUE(invites.answerInvite(allow, options).ok());

  // Two connections.
  Pandrel_Agentaccess_Enclave_V1_ListConnectionsResponse listed;
  // This pointer is read again after the second connection has been added. That holds because
  // protobuf keeps the elements of a repeated message field at fixed addresses when the list
  // grows.
  auto* first = listed.add_connections();
  first->set_id(connectionID);
  first->set_client_name("Research helper");
  first->set_verified_agent(KNOWN_AGENT_CLAUDE);
  first->set_client_origin("https://claude.ai");
  *first->mutable_created_at() = secondsSinceEpoch(1765880100);
  *first->mutable_last_used_at() = secondsSinceEpoch(1765890000);
  first->set_version(3);
  first->set_scope(GRANT_SCOPE_CHOSEN);
  first->add_share_ids("share-1");
  first->add_share_ids("share-2");
  first->set_send_policy(SEND_POLICY_ASK);
  auto* second = listed.add_connections();
  second->set_id("conn-8");
  second->set_client_name("Inbox sorter");
  second->set_verified_agent(KNOWN_AGENT_CHATGPT);
  *second->mutable_created_at() = secondsSinceEpoch(1765000000);
  second->set_scope(GRANT_SCOPE_ALL_SHARED);
  second->set_send_policy(SEND_POLICY_OFF);
  standIn.scriptReply(pathOf("ConnectionService/ListConnections"), listed);
  const auto list = connections.listConnections({}, options);
  ASSERT_TRUE(list.ok());
  // The size is asserted before any element is read, since indexing past the end of a repeated
  // field is not allowed.
  ASSERT_EQ(list.message()->connections_size(), 2);
  // Comparing the whole record covers the fields without a check of their own, such as version 3,
  // the scope and both timestamps.
  EXPECT_EQ(list.message()->connections(0), *first);
  EXPECT_EQ(list.message()->connections(0).share_ids(1), "share-2");
  EXPECT_EQ(list.message()->connections(1).send_policy(), SEND_POLICY_OFF);
  // No last use was set on the second connection. It must come back absent, not as a timestamp of
  // zero, which would read as 1 January 1970.
  EXPECT_FALSE(list.message()->connections(1).has_last_used_at());

  // The first gets a narrower grant; the second is disconnected.
  Pandrel_Agentaccess_Enclave_V1_UpdateGrantRequest update;
  update.set_connection_id(connectionID);
  *update.mutable_grant() = signedGrant("narrower");
  // The accessor returns the grant assigned on the line before, so the signature stays and only
  // the limit is added.
  update.mutable_grant()->set_max_attachments(0);
  standIn.scriptReply(pathOf("ConnectionService/UpdateGrant"), Pandrel_Agentaccess_Enclave_V1_UpdateGrantResponse());
  ASSERT_TRUE(connections.updateGrant(update, options).ok());
  Pandrel_Agentaccess_Enclave_V1_DisconnectRequest disconnect;
  // The closing check spells this request out by hand: 0a 06 and the six letters of "conn-8".
  // Fixed bytes catch an encoder error that comparing with SerializeAsString would repeat on both
  // sides.
  disconnect.set_connection_id("conn-8");
  standIn.scriptReply(pathOf("ConnectionService/Disconnect"), Pandrel_Agentaccess_Enclave_V1_DisconnectResponse());
  ASSERT_TRUE(connections.disconnect(disconnect, options).ok());

  // The phone claims the next send, skipping two it already handles.
  Pandrel_Agentaccess_Enclave_V1_ClaimNextSendRequest claim;
  // Strings in a repeated field are never packed. Each id gets its own tag and length, so these
  // two become 0a 05 "req-1" 0a 05 "req-2", in the order added.
  claim.add_skip_request_ids("req-1");
  claim.add_skip_request_ids("req-2");
  Pandrel_Agentaccess_Enclave_V1_ClaimNextSendResponse claimedReply;
  claimedReply.mutable_send()->set_request_id("req-3");
  // A zero byte and 0xff inside the payload show that the request comes back by length and as raw
  // bytes, not as text.
  claimedReply.mutable_send()->set_request(std::string("\x0a\x00\xff\x10", 4));
  claimedReply.mutable_send()->add_file_urls("https://files.example/req-3/1.jpg");
  claimedReply.mutable_send()->add_file_urls("https://files.example/req-3/2.png");
  standIn.scriptReply(pathOf("SendService/ClaimNextSend"), claimedReply);
  const auto claimed = sends.claimNextSend(claim, options);
  ASSERT_TRUE(claimed.ok());
  EXPECT_EQ(claimed.message()->send().request_id(), "req-3");
  EXPECT_EQ(claimed.message()->send().request(), std::string("\x0a\x00\xff\x10", 4));
  ASSERT_EQ(claimed.message()->send().file_urls_size(), 2);
  EXPECT_EQ(claimed.message()->send().file_urls(1), "https://files.example/req-3/2.png");

  Pandrel_Agentaccess_Enclave_V1_ListSendsResponse listedSends;
  *listedSends.add_sends() = phoneSend("req-3", SEND_STATE_CLAIMED);
  *listedSends.add_sends() = phoneSend("req-4", SEND_STATE_PENDING);
  standIn.scriptReply(pathOf("SendService/ListSends"), listedSends);
  const auto all = sends.listSends({}, options);
  ASSERT_TRUE(all.ok());
  // Whole lists are compared, so a change in the order of the two sends fails as well as a change
  // in a field.
  EXPECT_EQ(*all.message(), listedSends);
  EXPECT_EQ(all.message()->sends(1).state(), SEND_STATE_PENDING);
  EXPECT_TRUE(all.message()->sends(0).has_request());

  // A send the service does not know: the error and its detail come back in the record.
  common::v1::ErrorInfo info;
  info.set_reason(common::v1::ERROR_REASON_COMMON_NOT_FOUND);
  info.set_detail("send req-9");
  // The Connect error name "not_found" is what the client turns into rpc::Code::notFound. The
  // detail is passed by pointer, so info stays owned here and is compared with the unpacked copy
  // below.
  standIn.scriptError(pathOf("SendService/GetSend"), "not_found", "no such send", {&info});
  Pandrel_Agentaccess_Enclave_V1_GetSendRequest getSend;
  getSend.set_request_id("req-9");
  const auto missing = sends.getSend(getSend, options);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), nullptr);
  // The code can be read from the result directly and from its error record; both must agree.
  EXPECT_EQ(missing.code, rpc::Code::notFound);
  EXPECT_EQ(missing.error()->code, rpc::Code::notFound);
  // The error text is optional. Falling back to an empty string makes a missing text fail the
  // comparison instead of being read while absent.
  EXPECT_EQ(missing.error()->message.value_or(""), "no such send");
  // Details are asked for by type, and the result is a list, so its size is asserted before the
  // first one is read.
  const auto details = missing.error()->unpackedDetails<Pandrel_Common_V1_ErrorInfo>();
  ASSERT_EQ(details.size(), 1U);
  EXPECT_EQ(details[0], info);

  // The stand-in saw each call, in order, with the request as sent.
  schema::testing::expectCallsInOrder(standIn, {
      {pathOf("InviteService/CreateInvite"), ""},
      {pathOf("InviteService/GetInvite"), getInvite.SerializeAsString()},
      {pathOf("InviteService/AnswerInvite"), allow.SerializeAsString()},
      {pathOf("ConnectionService/ListConnections"), ""},
      {pathOf("ConnectionService/UpdateGrant"), update.SerializeAsString()},
      {pathOf("ConnectionService/Disconnect"), bytes({0x0a, 0x06, 'c', 'o', 'n', 'n', '-', '8'})},
      {pathOf("SendService/ClaimNextSend"),
       bytes({0x0a, 0x05, 'r', 'e', 'q', '-', '1', 0x0a, 0x05, 'r', 'e', 'q', '-', '2'})},
      {pathOf("SendService/ListSends"), ""},
      {pathOf("SendService/GetSend"), getSend.SerializeAsString()},
  }, "Bearer access-1");
}

// Replies are outside bytes: whatever does not decode ends the call with the Connect client's
// error and no message; a known field of the wrong wire type is no failure.
TEST(EnclaveServicesEndToEnd, UndecodableRepliesEndTheCallWithAnError) {
  // The flag decides which half of the checks runs: a body that decodes must survive being written
  // back, any other must leave an error.
  struct Case {
    const char* name;
    std::string body;
    bool decodes;
  };
  // In these bodies 0a opens the invite, and inside it 0a is the link and 12 the duration. The
  // second case announces five bytes but has three. In the third, 80 says another varint byte
  // follows, yet the duration ends there. In the last, 08 is the link's field number with the
  // varint wire type, so it counts as an unknown field.
  const std::vector<Case> cases = {
      {"link not UTF-8", bytes({0x0a, 0x03, 0x0a, 0x01, 0xff}), false},
      {"truncated invite", bytes({0x0a, 0x05, 0x0a, 0x01, 'x'}), false},
      {"unfinished varint in the duration", bytes({0x0a, 0x04, 0x12, 0x02, 0x08, 0x80}), false},
      {"link as a varint, kept aside", bytes({0x0a, 0x02, 0x08, 0x01}), true},
  };
  ScriptedStandIn standIn;
  const Pandrel_Agentaccess_Enclave_V1_InviteServiceClient invites(standIn.rpcClient());
  const std::string path = pathOf("InviteService/RenewInvite");
  for (const Case& c : cases) {
    // Puts the case's name into any failure message, since all cases run through the same lines.
    SCOPED_TRACE(c.name);
    // Raw bytes are injected because a reply built from a message could only be well formed.
    standIn.injectReply(path, "application/proto", c.body);

    Pandrel_Agentaccess_Enclave_V1_RenewInviteRequest renew;
    renew.set_connection_id("c1");
    const auto renewed = invites.renewInvite(renew, {});
    EXPECT_EQ(renewed.ok(), c.decodes);
    if (c.decodes) {
      // The varint is not converted into text: the link keeps its default.
      EXPECT_EQ(renewed.message()->invite().link(), "");
      // The unread field is held inside the nested invite, so writing the reply again gives the
      // same four bytes, 0a 02 08 01. Comparing as hex keeps a mismatch readable.
      EXPECT_EQ(hex(renewed.message()->SerializeAsString()), hex(c.body));
    } else {
      EXPECT_EQ(renewed.message(), nullptr);
      // The HTTP exchange itself worked; it is the decoding that failed, and the client reports
      // that as internal.
      EXPECT_EQ(renewed.code, rpc::Code::internal);
      EXPECT_EQ(renewed.error()->code, rpc::Code::internal);
    }
  }
}

}  // namespace
}  // namespace pandrel
