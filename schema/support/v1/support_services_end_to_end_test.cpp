// The support package's two clients end to end: the stand-in service on 127.0.0.1 answers from
// scripts, the generated clients call it through the Connect client over libcurl. Each of the 17
// methods once, then a user's thread with its live events, an image that fails to finalize and the
// operators' inbox stream, then stream frames that cannot be decoded.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/v1/common.pandrel.h"
#include "core/connect/envelope.h"
#include "scripted_calls_test_support.h"
#include "support/v1/attachments.pandrel.h"
#include "support/v1/events.pandrel.h"
#include "support/v1/inbox.pandrel.h"
#include "support/v1/support_service.pandrel.h"
#include "support/v1/thread.pandrel.h"

namespace pandrel {
namespace {

using namespace support::v1;
using schema::testing::bytes;
using schema::testing::hex;
using schema::testing::readStream;
using schema::testing::scriptedCall;
using schema::testing::scriptedStream;
using schema::testing::ScriptedStandIn;
using schema::testing::secondsSinceEpoch;
using schema::testing::streamMessage;

using Event = Pandrel_Support_V1_StreamEventsResponse;
using InboxEvent = Pandrel_Support_V1_StreamInboxEventsResponse;

constexpr const char* kUserService = "/pandrel.support.v1.SupportService/";
constexpr const char* kAdminService = "/pandrel.support.v1.SupportAdminService/";

// One operand has to be a std::string, as two character pointers cannot be added; hence the
// conversion of the method name.
std::string userPath(const char* method) { return kUserService + std::string(method); }
std::string adminPath(const char* method) { return kAdminService + std::string(method); }

// The creation time is derived from the sequence number, so messages are dated in the order of
// their sequence: number 7 gets 1765880007 seconds. Every message belongs to thread-1 and is of
// the text kind; callers that need more fields set them on the returned copy.
Pandrel_Support_V1_Message textMessage(const std::string& id, std::uint64_t seq, Sender sender, const std::string& text) {
  Pandrel_Support_V1_Message m;
  m.set_id(id);
  m.set_thread_id("thread-1");
  m.set_seq(seq);
  m.set_sender(sender);
  m.set_kind(MESSAGE_KIND_TEXT);
  m.set_text(text);
  *m.mutable_created_at() = secondsSinceEpoch(1765880000 + static_cast<std::int64_t>(seq));
  return m;
}

// Returns a new event on each call, with fixed content, so one call can script a frame and another
// can give the value expected back. The repeated mutable_ready() calls all reach the same member
// and keep what was set before.
Event readyEvent() {
  Event e;
  e.mutable_ready()->set_thread_id("thread-1");
  e.mutable_ready()->set_operator_presence(OPERATOR_PRESENCE_ONLINE);
  *e.mutable_ready()->mutable_created_at() = secondsSinceEpoch(1765880000);
  return e;
}

// Requests and replies are prepared first, then listed in one table with the path, the method's
// metadata and a pointer to the client method. The paths are spelled out by hand rather than taken
// from the metadata, so a renamed service or method shows up as a difference. The sample messages
// favour edge values such as explicit zeros, present empty texts and default submessages, which
// are the ones most easily lost on the way.
TEST(SupportServicesEndToEnd, EveryMethodTravelsWithItsPathAndBytes) {
  using U = Pandrel_Support_V1_SupportServiceClient;
  using A = Pandrel_Support_V1_SupportAdminServiceClient;

  Pandrel_Support_V1_GetThreadResponse thread;
  thread.set_thread_id("thread-1");
  thread.set_last_seq(12);
  thread.set_unread_count(2);
  thread.set_operator_presence(OPERATOR_PRESENCE_AWAY);
  Pandrel_Support_V1_ListMessagesRequest page;
  // An explicit zero is sent because this field tracks presence. before_seq is left alone and so
  // does not travel at all.
  page.set_after_seq(0);
  page.set_limit(50);
  Pandrel_Support_V1_ListMessagesResponse messages;
  *messages.add_messages() = textMessage("m1", 1, SENDER_USER, "hello");
  // Adds a second, entirely default message. An empty element of a repeated field is still written
  // with length 0, so the list must come back with two entries.
  messages.add_messages();
  messages.set_has_more(true);
  Pandrel_Support_V1_SendMessageRequest send;
  send.set_client_message_id("c-1");
  send.set_text("Import is stuck");
  send.mutable_context()->set_origin(SupportContext::ORIGIN_IMPORT_STUCK);
  Pandrel_Support_V1_SendMessageResponse sent;
  *sent.mutable_message() = textMessage("m2", 2, SENDER_USER, "Import is stuck");
  Pandrel_Support_V1_MarkReadRequest markRead;
  markRead.set_up_to_seq(300);
  Pandrel_Support_V1_MarkReadResponse marked;
  // Makes the timestamp present with zero seconds, which differs from a reply without a read time.
  marked.mutable_read_at();
  marked.set_changed(3);
  Pandrel_Support_V1_SetTypingRequest typing;
  typing.set_is_typing(true);
  Pandrel_Support_V1_CreateAttachmentUploadRequest upload;
  upload.set_client_message_id("c-2");
  // The largest 32-bit value, which needs a varint of five bytes and would turn negative if it
  // passed through a signed 32-bit number.
  upload.set_size_bytes(0xffffffffU);
  upload.set_sha256("n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=");
  Pandrel_Support_V1_CreateAttachmentUploadResponse offer;
  offer.set_upload_id("u-1");
  (*offer.mutable_required_headers())["a"] = "b";
  Pandrel_Support_V1_FinalizeAttachmentRequest finalize;
  finalize.set_upload_id("u-1");
  Pandrel_Support_V1_FinalizeAttachmentResponse finalized;
  finalized.mutable_message()->set_kind(MESSAGE_KIND_IMAGE);
  Pandrel_Support_V1_GetAttachmentRequest getAttachment;
  getAttachment.set_message_id("m3");
  Pandrel_Support_V1_GetAttachmentResponse image;
  // The zero byte would end a C string early and 0xff is not valid in UTF-8, so the image arrives
  // intact only if it is handled as raw bytes with a length.
  image.set_image(bytes({0x89, 'P', 'N', 'G', 0x00, 0xff}));

  Pandrel_Support_V1_ListThreadsRequest threadsPage;
  // A present but empty cursor, written as 0a 00 and distinct from a request without a cursor.
  threadsPage.set_cursor("");
  Pandrel_Support_V1_ListThreadsResponse threads;
  threads.add_threads()->set_email("");
  threads.set_next_cursor("next");
  Pandrel_Support_V1_ListThreadMessagesRequest threadMessages;
  threadMessages.set_thread_id("thread-1");
  threadMessages.set_before_seq(0);
  Pandrel_Support_V1_ListThreadMessagesResponse listedThreadMessages;
  *listedThreadMessages.add_messages() = textMessage("m4", 4, SENDER_SUPPORT, "On it");
  Pandrel_Support_V1_SendReplyRequest reply;
  reply.set_thread_id("thread-1");
  reply.set_client_message_id("op-1");
  reply.set_text("On it");
  Pandrel_Support_V1_SendReplyResponse replied;
  replied.mutable_message();
  Pandrel_Support_V1_MarkThreadReadRequest markThread;
  markThread.set_thread_id("thread-1");
  markThread.set_up_to_seq(4);
  Pandrel_Support_V1_MarkThreadReadResponse markedThread;
  markedThread.set_changed(1);
  Pandrel_Support_V1_SetThreadTypingRequest threadTyping;
  // is_typing keeps its default false and is not written, so the thread id is all this request
  // carries.
  threadTyping.set_thread_id("thread-1");
  Pandrel_Support_V1_GetThreadAttachmentRequest threadAttachment;
  threadAttachment.set_thread_id("thread-1");
  threadAttachment.set_message_id("m3");
  Pandrel_Support_V1_TouchPresenceResponse presence;
  presence.set_operator_presence(OPERATOR_PRESENCE_ONLINE);
  // An inbox event wraps an ordinary thread event and adds the thread it belongs to. The stream
  // row below sends this one and then an empty InboxEvent, so a frame with no payload bytes must
  // also arrive as a message.
  InboxEvent inboxEvent;
  inboxEvent.set_thread_id("thread-1");
  *inboxEvent.mutable_event() = readyEvent();
  Event heartbeat;
  heartbeat.mutable_heartbeat();

  ScriptedStandIn standIn;
  // Each row ties a path to a request and its reply, or to a list of replies for the two streams.
  // The member pointer and the metadata must name the same method, as the row's types are taken
  // from them.
  schema::testing::runScriptedCalls(standIn, {
      scriptedCall(userPath("GetThread"), U::Metadata::Methods::getThread, &U::getThread,
                   Pandrel_Support_V1_GetThreadRequest(), thread),
      scriptedCall(userPath("ListMessages"), U::Metadata::Methods::listMessages, &U::listMessages, page, messages),
      scriptedCall(userPath("SendMessage"), U::Metadata::Methods::sendMessage, &U::sendMessage, send, sent),
      scriptedCall(userPath("MarkRead"), U::Metadata::Methods::markRead, &U::markRead, markRead, marked),
      scriptedCall(userPath("SetTyping"), U::Metadata::Methods::setTyping, &U::setTyping, typing,
                   Pandrel_Support_V1_SetTypingResponse()),
      scriptedCall(userPath("CreateAttachmentUpload"), U::Metadata::Methods::createAttachmentUpload,
                   &U::createAttachmentUpload, upload, offer),
      scriptedCall(userPath("FinalizeAttachment"), U::Metadata::Methods::finalizeAttachment, &U::finalizeAttachment,
                   finalize, finalized),
      scriptedCall(userPath("GetAttachment"), U::Metadata::Methods::getAttachment, &U::getAttachment, getAttachment,
                   image),
      scriptedStream(userPath("StreamEvents"), U::Metadata::Methods::streamEvents, &U::streamEvents,
                     Pandrel_Support_V1_StreamEventsRequest(), std::vector<Event>{readyEvent(), heartbeat}),
      scriptedCall(adminPath("ListThreads"), A::Metadata::Methods::listThreads, &A::listThreads, threadsPage, threads),
      scriptedCall(adminPath("ListThreadMessages"), A::Metadata::Methods::listThreadMessages, &A::listThreadMessages,
                   threadMessages, listedThreadMessages),
      scriptedCall(adminPath("SendReply"), A::Metadata::Methods::sendReply, &A::sendReply, reply, replied),
      scriptedCall(adminPath("MarkThreadRead"), A::Metadata::Methods::markThreadRead, &A::markThreadRead, markThread,
                   markedThread),
      scriptedCall(adminPath("SetThreadTyping"), A::Metadata::Methods::setThreadTyping, &A::setThreadTyping,
                   threadTyping, Pandrel_Support_V1_SetThreadTypingResponse()),
      scriptedCall(adminPath("GetThreadAttachment"), A::Metadata::Methods::getThreadAttachment,
                   &A::getThreadAttachment, threadAttachment, Pandrel_Support_V1_GetThreadAttachmentResponse()),
      scriptedCall(adminPath("TouchPresence"), A::Metadata::Methods::touchPresence, &A::touchPresence,
                   Pandrel_Support_V1_TouchPresenceRequest(), presence),
      scriptedStream(adminPath("StreamInboxEvents"), A::Metadata::Methods::streamInboxEvents, &A::streamInboxEvents,
                     Pandrel_Support_V1_StreamInboxEventsRequest(), std::vector<InboxEvent>{inboxEvent, InboxEvent()}),
  });
  // Nine user methods and eight admin methods, one call each. A new method in either service needs
  // a row above and a higher number here.
  EXPECT_EQ(standIn.scriptedCalls().size(), 17U);
  // The user prefix is 35 characters long, so GetThread with 9 gives 44 and StreamEvents with 12
  // gives 47. This pins the length of the hand-written paths apart from the calls.
  EXPECT_EQ(userPath("GetThread").size(), 44U);
  EXPECT_EQ(userPath("StreamEvents").size(), 47U);
}

// A user follows their thread live, writes, attaches an image that fails to finalize and fetches
// another; an operator follows the inbox until the service goes away.
TEST(SupportServicesEndToEnd, AThreadLiveWithAttachmentsAndTheInbox) {
  ScriptedStandIn standIn;
  const auto rpc = standIn.rpcClient();
  const Pandrel_Support_V1_SupportServiceClient user(rpc);
  const Pandrel_Support_V1_SupportAdminServiceClient operators(rpc);
  // The local variable rpc does not get in the way here: a name in front of :: is looked up only
  // among namespaces and types, so this still finds the namespace.
  rpc::CallOptions options;
  // Every call in this test passes these options, because the final check expects the same
  // authorization value on the recorded calls.
  options.headers = {{"authorization", {"Bearer access-1"}}};

  // The thread's events: two frames, a hold, then three more and a clean end.
  Event message;
  // The outer call selects the event's message member and the inner one creates the message inside
  // it. The pointer refers to storage owned by the event, so the event must not switch members
  // while it is in use.
  auto* written = message.mutable_message()->mutable_message();
  *written = textMessage("m7", 7, SENDER_SUPPORT, "Could you restart the import?");
  // These additions have to follow the assignment above, which replaces the whole message and
  // would wipe them out.
  written->set_client_message_id("op-7");
  written->mutable_context()->set_origin(SupportContext::ORIGIN_IMPORT_PAUSED);
  // An explicit zero, set so that its presence can be checked after the trip through the stream.
  written->mutable_context()->set_messages_saved(0);
  Event typing;
  typing.mutable_typing()->set_sender(SENDER_SUPPORT);
  typing.mutable_typing()->set_is_typing(true);
  Event read;
  read.mutable_read()->set_reader(SENDER_SUPPORT);
  read.mutable_read()->set_up_to_seq(3);
  Event away;
  away.mutable_presence()->set_operator_presence(OPERATOR_PRESENCE_AWAY);
  standIn.server().scripts().add(
      {{"path", userPath("StreamEvents")},
       {"count", 1},
       {"stream", {streamMessage(readyEvent()), streamMessage(message), {{"hold", "after-two"}}, streamMessage(typing),
                   streamMessage(read), streamMessage(away)}}});

  auto events = user.streamEvents(options);
  // The request has no fields set and is sent as zero bytes, which is why the final list expects
  // an empty body for this call.
  events.send({});
  const auto firstTwo = readStream(events, 2);
  EXPECT_TRUE(firstTwo.headersFirst);
  ASSERT_EQ(firstTwo.messages.size(), 2U);
  EXPECT_EQ(firstTwo.messages[0].ready().thread_id(), "thread-1");
  EXPECT_EQ(firstTwo.messages[0].ready().operator_presence(), OPERATOR_PRESENCE_ONLINE);
  EXPECT_EQ(firstTwo.messages[1].message().message().text(), "Could you restart the import?");
  EXPECT_EQ(firstTwo.messages[1].message().message().client_message_id(), "op-7");
  EXPECT_TRUE(firstTwo.messages[1].message().message().context().has_messages_saved());
  ASSERT_TRUE(standIn.awaitHold("after-two")) << "the stand-in holds after the second frame";
  standIn.server().scripts().release("after-two");
  // Without a count the read goes on to the end of the stream, so it returns the typing, read and
  // presence events together with the final status.
  const auto rest = readStream(events);
  ASSERT_EQ(rest.messages.size(), 3U);
  EXPECT_EQ(rest.messages[0], typing);
  EXPECT_EQ(rest.messages[1].read().up_to_seq(), 3U);
  EXPECT_EQ(rest.messages[1].read().reader(), SENDER_SUPPORT);
  EXPECT_EQ(rest.messages[2].presence().operator_presence(), OPERATOR_PRESENCE_AWAY);
  // The end is optional and is asserted before it is dereferenced. A clean end means both an ok
  // code and no error object.
  ASSERT_TRUE(rest.end.has_value());
  EXPECT_EQ(rest.end->code, rpc::Code::ok);
  EXPECT_FALSE(rest.end->error.has_value());

  // A message with the situation it was written from.
  Pandrel_Support_V1_SendMessageRequest send;
  send.set_client_message_id("c-8");
  send.set_text("Restarted, still stuck");
  send.mutable_context()->set_origin(SupportContext::ORIGIN_IMPORT_STUCK);
  send.mutable_context()->set_silent_seconds(90);
  Pandrel_Support_V1_SendMessageResponse stored;
  *stored.mutable_message() = textMessage("m8", 8, SENDER_USER, "Restarted, still stuck");
  *stored.mutable_message()->mutable_context() = send.context();
  // The script has to be added before the call below, since the call returns only once it has been
  // answered.
  standIn.scriptReply(userPath("SendMessage"), stored);
  const auto sent = user.sendMessage(send, options);
  ASSERT_TRUE(sent.ok());
  // The scripted reply carries a copy of the request's context, so the 90 seconds seen here were
  // decoded from the reply. What the client actually sent is compared at the end of the test.
  EXPECT_EQ(sent.message()->message().context().silent_seconds(), 90U);

  // An image: an upload offer with two headers and an expiry, a checksum the service refuses.
  Pandrel_Support_V1_CreateAttachmentUploadRequest announce;
  announce.set_client_message_id("c-9");
  announce.set_size_bytes(48213);
  announce.set_sha256("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
  Pandrel_Support_V1_CreateAttachmentUploadResponse offer;
  offer.set_upload_id("u-9");
  offer.set_upload_url("https://uploads.example/u-9");
  (*offer.mutable_required_headers())["content-type"] = "image/jpeg";
  (*offer.mutable_required_headers())["x-amz-checksum-sha256"] = "n4bQgYhMfWWaL+qgxVrQFaO/TxsrC4Is0V1sFbDwCgg=";
  *offer.mutable_upload_expires_at() = secondsSinceEpoch(1765880900);
  standIn.scriptReply(userPath("CreateAttachmentUpload"), offer);
  const auto offered = user.createAttachmentUpload(announce, options);
  ASSERT_TRUE(offered.ok());
  // Both entries must survive as separate map keys. The value is then looked up by key, as the
  // order of map entries carries no meaning.
  EXPECT_EQ(offered.message()->required_headers().size(), 2U);
  EXPECT_EQ(offered.message()->required_headers().at("content-type"), "image/jpeg");
  EXPECT_EQ(offered.message()->upload_expires_at().seconds(), 1765880900);

  common::v1::ErrorInfo info;
  info.set_reason(common::v1::ERROR_REASON_SUPPORT_ATTACHMENT_INCOMPLETE);
  Pandrel_Support_V1_AttachmentIncomplete incomplete;
  incomplete.set_reason(AttachmentIncomplete::REASON_CHECKSUM_MISMATCH);
  // The error carries two details of different types: the general reason and the one specific to
  // attachments. Scripting it by the code's wire name also checks how the client turns that name
  // into its own code.
  standIn.scriptError(userPath("FinalizeAttachment"), "failed_precondition", "upload incomplete",
                      {&info, &incomplete});
  Pandrel_Support_V1_FinalizeAttachmentRequest finalize;
  // The final list expects this request as literal bytes, 0a 03 followed by the three characters
  // of the id, so a change to the id must be made there too.
  finalize.set_upload_id("u-9");
  const auto refused = user.finalizeAttachment(finalize, options);
  ASSERT_FALSE(refused.ok());
  // A failed call has no message, so callers must check ok() before they dereference the pointer.
  EXPECT_EQ(refused.message(), nullptr);
  EXPECT_EQ(refused.code, rpc::Code::failedPrecondition);
  // Details are picked out by type: two were attached, and each of the two queries must find
  // exactly one. The size is asserted before the first element is read.
  const auto infos = refused.error()->unpackedDetails<Pandrel_Common_V1_ErrorInfo>();
  ASSERT_EQ(infos.size(), 1U);
  EXPECT_EQ(infos[0].reason(), common::v1::ERROR_REASON_SUPPORT_ATTACHMENT_INCOMPLETE);
  const auto reasons = refused.error()->unpackedDetails<Pandrel_Support_V1_AttachmentIncomplete>();
  ASSERT_EQ(reasons.size(), 1U);
  EXPECT_EQ(reasons[0].reason(), AttachmentIncomplete::REASON_CHECKSUM_MISMATCH);

  // An image the thread already holds, every byte value in it.
  std::string everyByte;
  // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
  // never end. The cast turns each number into one byte, from 0x00 to 0xff.
  for (int i = 0; i < 256; ++i) everyByte.push_back(static_cast<char>(i));
  Pandrel_Support_V1_GetAttachmentResponse image;
  image.set_image(everyByte);
  standIn.scriptReply(userPath("GetAttachment"), image);
  Pandrel_Support_V1_GetAttachmentRequest getAttachment;
  getAttachment.set_message_id("m5");
  const auto fetched = user.getAttachment(getAttachment, options);
  ASSERT_TRUE(fetched.ok());
  EXPECT_EQ(fetched.message()->image(), everyByte);

  // The operators' inbox: two events of two threads, then the service goes away.
  InboxEvent first;
  first.set_thread_id("thread-1");
  *first.mutable_event() = typing;
  InboxEvent second;
  second.set_thread_id("thread-2");
  *second.mutable_event() = readyEvent();
  // readyEvent() names thread-1, so the inner id is changed after the copy to agree with the outer
  // one.
  second.mutable_event()->mutable_ready()->set_thread_id("thread-2");
  // The script sends both frames first and the error afterwards, so the caller must receive the
  // two events as well as the reason the stream ended.
  standIn.server().scripts().add({{"path", adminPath("StreamInboxEvents")},
                                  {"count", 1},
                                  {"stream", {streamMessage(first), streamMessage(second)}},
                                  {"error", {{"code", "unavailable"}, {"message", "restarting"}}}});
  auto inbox = operators.streamInboxEvents(options);
  inbox.send({});
  // Reads until the stream ends, and an end with an error is still a result: the messages
  // collected before it are returned along with it.
  const auto inboxRead = readStream(inbox);
  ASSERT_EQ(inboxRead.messages.size(), 2U);
  EXPECT_EQ(inboxRead.messages[0], first);
  EXPECT_EQ(inboxRead.messages[1].thread_id(), "thread-2");
  EXPECT_EQ(inboxRead.messages[1].event().ready().thread_id(), "thread-2");
  // Two optionals are involved, the end itself and the error inside it. Each is asserted before it
  // is used, so a stream that ended cleanly by mistake fails the test instead of reading an empty
  // optional.
  ASSERT_TRUE(inboxRead.end.has_value());
  EXPECT_EQ(inboxRead.end->code, rpc::Code::unavailable);
  ASSERT_TRUE(inboxRead.end->error.has_value());
  EXPECT_EQ(inboxRead.end->error->message.value_or(""), "restarting");

  // The stand-in saw each call, in order, with the request as sent.
  schema::testing::expectCallsInOrder(standIn, {
      {userPath("StreamEvents"), ""},
      {userPath("SendMessage"), send.SerializeAsString()},
      {userPath("CreateAttachmentUpload"), announce.SerializeAsString()},
      {userPath("FinalizeAttachment"), bytes({0x0a, 0x03, 'u', '-', '9'})},
      {userPath("GetAttachment"), getAttachment.SerializeAsString()},
      {adminPath("StreamInboxEvents"), ""},
  }, "Bearer access-1");
}

// A frame that does not decode ends either stream with the Connect client's error; the frames
// before it arrive intact.
TEST(SupportServicesEndToEnd, AnUndecodableFrameEndsTheStreamAfterTheFramesBeforeIt) {
  InboxEvent inboxEvent;
  inboxEvent.set_thread_id("thread-1");
  // Selecting the heartbeat is enough to make both the inner event and its member present, so the
  // good inbox frame is more than a bare thread id.
  inboxEvent.mutable_event()->mutable_heartbeat();
  // The two frames are serialized messages without their envelopes, which are added when the reply
  // is built. The path decides both what is scripted and which client is used.
  struct Case {
    const char* name;
    std::string path;
    std::string goodFrame;
    std::string badFrame;
  };
  // Each bad frame breaks in its own way. An ff byte cannot occur in UTF-8, and c3 needs a
  // continuation byte but is followed by 28. In 32 04 08 02 four bytes are announced and two
  // follow. In 12 02 22 80 the length after tag 22 has its continuation bit set, but the enclosing
  // event ends there.
  const std::vector<Case> cases = {
      {"events: ready text not UTF-8", userPath("StreamEvents"), readyEvent().SerializeAsString(),
       bytes({0x0a, 0x03, 0x0a, 0x01, 0xff})},
      {"events: truncated member", userPath("StreamEvents"), readyEvent().SerializeAsString(),
       bytes({0x32, 0x04, 0x08, 0x02})},
      {"inbox: thread id not UTF-8", adminPath("StreamInboxEvents"), inboxEvent.SerializeAsString(),
       bytes({0x0a, 0x02, 0xc3, 0x28})},
      {"inbox: unfinished varint in the event", adminPath("StreamInboxEvents"), inboxEvent.SerializeAsString(),
       bytes({0x12, 0x02, 0x22, 0x80})},
  };
  ScriptedStandIn standIn;
  const auto rpc = standIn.rpcClient();
  for (const Case& c : cases) {
    // Adds the case's name to any failure inside the loop, since all the cases share the same
    // assertions.
    SCOPED_TRACE(c.name);
    // The body is injected as raw bytes because it includes a frame that is not a valid message.
    // Flag 0 marks a message and the last envelope marks the end of the stream, with {} reporting
    // success. The server side thus ends cleanly, and the error checked below can only come from
    // decoding the third frame.
    standIn.injectReply(c.path, "application/connect+proto",
                        connect::encodeEnvelope(0, c.goodFrame) + connect::encodeEnvelope(0, c.goodFrame) +
                            connect::encodeEnvelope(0, c.badFrame) +
                            connect::encodeEnvelope(connect::kEnvelopeEndStream, "{}"));

    // The lambda is generic because the two clients return different stream types and expect
    // different messages. An ASSERT that fails inside it leaves only the lambda, so the loop still
    // goes on to the remaining cases.
    const auto expectCutAfterTwo = [](auto stream, const auto& intact) {
      stream.send({});
      const auto got = readStream(stream);
      // The good frame was sent twice, so exactly two messages must arrive: the bad frame adds
      // none, and it does not take away those already delivered.
      ASSERT_EQ(got.messages.size(), 2U);
      EXPECT_EQ(got.messages[1], intact);
      // Checks the end and then its error in one step, as the error can only be looked at once the
      // end exists.
      ASSERT_TRUE(got.end && got.end->error);
      EXPECT_EQ(got.end->code, rpc::Code::internal);
    };
    // The case's path selects the client, matching the path the reply was injected for. The
    // temporary client lives until the whole statement is done, so it outlasts the reading of its
    // stream.
    if (c.path == userPath("StreamEvents")) {
      expectCutAfterTwo(Pandrel_Support_V1_SupportServiceClient(rpc).streamEvents(), readyEvent());
    } else {
      expectCutAfterTwo(Pandrel_Support_V1_SupportAdminServiceClient(rpc).streamInboxEvents(), inboxEvent);
    }
  }
}

}  // namespace
}  // namespace pandrel
