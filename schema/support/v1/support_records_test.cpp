// The support package's records: their exact wire forms, how the event oneof and the one map field
// read what arrives, their enumerations and equality.

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record_table_test_support.h"
#include "support/v1/attachments.pandrel.h"
#include "support/v1/events.pandrel.h"
#include "support/v1/inbox.pandrel.h"
#include "support/v1/support_service.pandrel.h"
#include "support/v1/thread.pandrel.h"

namespace pandrel {
namespace {

using namespace support::v1;
using schema::testing::bytes;
using schema::testing::DecodeCase;
using schema::testing::decodesBinary;
using schema::testing::decodesJson;
using schema::testing::hex;
using schema::testing::refused;
using schema::testing::wireVector;

using Event = Pandrel_Support_V1_StreamEventsResponse;

// Checks the support records against literal bytes and against each other. The first test fills
// messages and lists the exact bytes each one must be written as. The second goes the other way,
// from binary or JSON input to a decoded message, the bytes it is written back as, or a refusal.
// The last two compare messages built or parsed in the test and look at the generated enumeration
// tables and names. The tests share no state, and a recurring theme is whether a field set to its
// default value still counts as present.
TEST(SupportRecords, WireVectors) {
  // Each row gives a name, a function that fills the message and the expected bytes, where an
  // empty string means that nothing is written. A tag byte is the field number times 8 plus the
  // wire type, so 0x10 is field 2 as a varint and 0x1a is field 3 with a length. Changing a
  // field's number or type changes these bytes and breaks peers that still use the old form.
  schema::testing::expectWireVectors({
      // Thread and messages.
      wireVector<Pandrel_Support_V1_SupportContext>("SupportContext default", [](auto& m) {
        // The origin has no presence of its own, so setting it to its zero value writes nothing.
        // The two counters in the next rows do track presence and write their zeros as 10 00 and
        // 18 00.
        m.set_origin(SupportContext::ORIGIN_UNSPECIFIED);
      }, ""),
      wireVector<Pandrel_Support_V1_SupportContext>(
          "SupportContext messages_saved 0", [](auto& m) { m.set_messages_saved(0); }, bytes({0x10, 0x00})),
      wireVector<Pandrel_Support_V1_SupportContext>(
          "SupportContext silent_seconds 0", [](auto& m) { m.set_silent_seconds(0); }, bytes({0x18, 0x00})),
      wireVector<Pandrel_Support_V1_ListMessagesRequest>("ListMessagesRequest nothing set", [](auto&) {}, ""),
      wireVector<Pandrel_Support_V1_ListMessagesRequest>("ListMessagesRequest three zeros", [](auto& m) {
        // All three fields track presence, so an explicit zero goes out and differs from a field
        // left alone. The limit is field 3, as the next row shows with 18 00, so it is set first
        // here but written last: output follows field numbers, not the order of the setters.
        m.set_limit(0);
        m.set_after_seq(0);
        m.set_before_seq(0);
      }, bytes({0x08, 0x00, 0x10, 0x00, 0x18, 0x00})),
      wireVector<Pandrel_Support_V1_ListMessagesRequest>(
          "ListMessagesRequest limit 0", [](auto& m) { m.set_limit(0); }, bytes({0x18, 0x00})),
      wireVector<Pandrel_Support_V1_Message>("Message default timestamps and context", [](auto& m) {
        // Calling a mutable accessor is enough to make a submessage present. Each one is then
        // written as a tag and a length of 0, here for fields 8, 9 and 10, even though nothing
        // inside was set.
        m.mutable_context();
        m.mutable_read_at();
        m.mutable_created_at();
      }, bytes({0x42, 0x00, 0x4a, 0x00, 0x52, 0x00})),
      wireVector<Pandrel_Support_V1_Message>("Message sender 7 kind 9", [](auto& m) {
        // Numbers outside the declared cases are kept and written as they are: 20 07 for the
        // sender in field 4 and 28 09 for the kind in field 5. A value added by a newer peer
        // therefore survives a program that does not know it.
        m.set_sender(static_cast<Sender>(7));
        m.set_kind(static_cast<MessageKind>(9));
      }, bytes({0x20, 0x07, 0x28, 0x09})),
      wireVector<Pandrel_Support_V1_Message>("Message present empty texts", [](auto& m) {
        // Three empty strings give only two fields. The id has no presence and disappears when
        // empty, while the text (field 6, 32 00) and the client message id (field 7, 3a 00) are
        // written with length 0.
        m.set_id("");
        m.set_text("");
        m.set_client_message_id("");
      }, bytes({0x32, 0x00, 0x3a, 0x00})),
      wireVector<Pandrel_Support_V1_MarkReadRequest>(
          "MarkReadRequest up to 300", [](auto& m) { m.set_up_to_seq(300); }, bytes({0x08, 0xac, 0x02})),
      wireVector<Pandrel_Support_V1_ListMessagesResponse>(
          "ListMessagesResponse has more", [](auto& m) { m.set_has_more(true); }, bytes({0x10, 0x01})),
      wireVector<Pandrel_Support_V1_SetTypingRequest>(
          "SetTypingRequest typing", [](auto& m) { m.set_is_typing(true); }, bytes({0x08, 0x01})),
      wireVector<Pandrel_Support_V1_SendMessageRequest>(
          "SendMessageRequest default context", [](auto& m) { m.mutable_context(); }, bytes({0x1a, 0x00})),

      // Attachments.
      wireVector<Pandrel_Support_V1_CreateAttachmentUploadResponse>("required headers a to b", [](auto& m) {
        (*m.mutable_required_headers())["a"] = "b";
      }, bytes({0x1a, 0x06, 0x0a, 0x01, 0x61, 0x12, 0x01, 0x62})),
      wireVector<Pandrel_Support_V1_CreateAttachmentUploadResponse>(
          "upload expiry zero", [](auto& m) { m.mutable_upload_expires_at(); }, bytes({0x22, 0x00})),
      wireVector<Pandrel_Support_V1_CreateAttachmentUploadRequest>(
          "size_bytes 4294967295", [](auto& m) { m.set_size_bytes(std::numeric_limits<std::uint32_t>::max()); },
          bytes({0x10, 0xff, 0xff, 0xff, 0xff, 0x0f})),
      wireVector<Pandrel_Support_V1_CreateAttachmentUploadRequest>(
          "size_bytes 1024", [](auto& m) { m.set_size_bytes(1024); }, bytes({0x10, 0x80, 0x08})),
      wireVector<Pandrel_Support_V1_AttachmentIncomplete>(
          "AttachmentIncomplete expired", [](auto& m) { m.set_reason(AttachmentIncomplete::REASON_EXPIRED); },
          bytes({0x08, 0x05})),
      wireVector<Pandrel_Support_V1_AttachmentIncomplete>(
          "AttachmentIncomplete reason 9",
          [](auto& m) { m.set_reason(static_cast<Pandrel_Support_V1_AttachmentIncomplete::Reason>(9)); },
          bytes({0x08, 0x09})),
      wireVector<Pandrel_Support_V1_GetAttachmentResponse>(
          "image 01 02 03", [](auto& m) { m.set_image(bytes({1, 2, 3})); }, bytes({0x0a, 0x03, 0x01, 0x02, 0x03})),
      wireVector<Pandrel_Support_V1_FinalizeAttachmentResponse>(
          "FinalizeAttachmentResponse default message", [](auto& m) { m.mutable_message(); }, bytes({0x0a, 0x00})),

      // Events.
      wireVector<Event>("no event", [](auto&) {}, ""),
      wireVector<Event>("default ready", [](auto& m) { m.mutable_ready(); }, bytes({0x0a, 0x00})),
      wireVector<Event>("default heartbeat", [](auto& m) { m.mutable_heartbeat(); }, bytes({0x12, 0x00})),
      wireVector<Event>("default message event", [](auto& m) { m.mutable_message(); }, bytes({0x1a, 0x00})),
      wireVector<Event>("message event with a default message",
                        [](auto& m) { m.mutable_message()->mutable_message(); }, bytes({0x1a, 0x02, 0x0a, 0x00})),
      wireVector<Event>("read by support up to 300", [](auto& m) {
        // The event is field 4 with 5 bytes inside: 08 02 for the reader, then 10 ac 02 for the
        // sequence number. 300 is split into groups of 7 bits, lowest first: 0x2c with the
        // continuation bit gives ac, and the remaining 2 gives 02. Both mutable_read() calls work
        // on the same active member, so the second keeps the reader.
        m.mutable_read()->set_reader(SENDER_SUPPORT);
        m.mutable_read()->set_up_to_seq(300);
      }, bytes({0x22, 0x05, 0x08, 0x02, 0x10, 0xac, 0x02})),
      wireVector<Event>("user typing", [](auto& m) {
        // Both inner fields differ from their defaults, so the event holds 4 bytes: 08 01 for the
        // sender and 10 01 for the flag.
        m.mutable_typing()->set_sender(SENDER_USER);
        m.mutable_typing()->set_is_typing(true);
      }, bytes({0x2a, 0x04, 0x08, 0x01, 0x10, 0x01})),
      wireVector<Event>("user not typing", [](auto& m) {
        // A false flag is not written, so the length drops from 4 to 2 and only the sender
        // remains. A receiver reads the missing flag as false, which makes "stopped typing" the
        // same as a typing event whose flag was never set.
        m.mutable_typing()->set_sender(SENDER_USER);
        m.mutable_typing()->set_is_typing(false);
      }, bytes({0x2a, 0x02, 0x08, 0x01})),
      wireVector<Event>("operator away",
                        [](auto& m) { m.mutable_presence()->set_operator_presence(OPERATOR_PRESENCE_AWAY); },
                        bytes({0x32, 0x02, 0x08, 0x02})),
      wireVector<Event>("operator presence 7",
                        [](auto& m) { m.mutable_presence()->set_operator_presence(static_cast<OperatorPresence>(7)); },
                        bytes({0x32, 0x02, 0x08, 0x07})),
      wireVector<Event>("ready with zero created_at", [](auto& m) { m.mutable_ready()->mutable_created_at(); },
                        bytes({0x0a, 0x02, 0x1a, 0x00})),

      // Operator inbox.
      wireVector<Pandrel_Support_V1_InboxThread>("InboxThread default", [](auto&) {}, ""),
      wireVector<Pandrel_Support_V1_InboxThread>(
          "InboxThread empty email", [](auto& m) { m.set_email(""); }, bytes({0x1a, 0x00})),
      wireVector<Pandrel_Support_V1_InboxThread>("InboxThread empty optional texts", [](auto& m) {
        // These three texts track presence like the email in the row above, so empty is different
        // from absent. They are fields 4, 5 and 7; the gap at 6 is the last sender, seen in the
        // next row.
        m.set_last_message_preview("");
        m.set_platform("");
        m.set_device_name("");
      }, bytes({0x22, 0x00, 0x2a, 0x00, 0x3a, 0x00})),
      wireVector<Pandrel_Support_V1_InboxThread>("InboxThread unread by support", [](auto& m) {
        // The setters run in the opposite order to the wire: the last sender is field 6 (30 02)
        // and the unread count is field 9 (48 01).
        m.set_unread_count(1);
        m.set_last_sender(SENDER_SUPPORT);
      }, bytes({0x30, 0x02, 0x48, 0x01})),
      wireVector<Pandrel_Support_V1_InboxThread>("InboxThread zero timestamps", [](auto& m) {
        m.mutable_created_at();
        m.mutable_last_message_at();
      }, bytes({0x42, 0x00, 0x52, 0x00})),
      wireVector<Pandrel_Support_V1_ListThreadsRequest>(
          "ListThreadsRequest empty cursor", [](auto& m) { m.set_cursor(""); }, bytes({0x0a, 0x00})),
      wireVector<Pandrel_Support_V1_ListThreadsResponse>(
          "ListThreadsResponse empty next cursor", [](auto& m) { m.set_next_cursor(""); }, bytes({0x12, 0x00})),
      wireVector<Pandrel_Support_V1_ListThreadMessagesRequest>("ListThreadMessagesRequest three zeros", [](auto& m) {
        // Here the thread id has no presence and vanishes when empty, while the two sequence
        // bounds and the limit are written as fields 2, 3 and 4. In this request the limit follows
        // the bounds as field 4, whereas ListMessagesRequest has it as field 3.
        m.set_thread_id("");
        m.set_after_seq(0);
        m.set_before_seq(0);
        m.set_limit(0);
      }, bytes({0x10, 0x00, 0x18, 0x00, 0x20, 0x00})),
      wireVector<Pandrel_Support_V1_SetThreadTypingRequest>(
          "SetThreadTypingRequest typing", [](auto& m) { m.set_is_typing(true); }, bytes({0x10, 0x01})),
      wireVector<Pandrel_Support_V1_MarkThreadReadRequest>(
          "MarkThreadReadRequest zero", [](auto& m) { m.set_up_to_seq(0); }, ""),
      wireVector<Pandrel_Support_V1_TouchPresenceResponse>(
          "TouchPresenceResponse away", [](auto& m) { m.set_operator_presence(OPERATOR_PRESENCE_AWAY); },
          bytes({0x08, 0x02})),
      wireVector<Pandrel_Support_V1_StreamInboxEventsResponse>(
          "StreamInboxEventsResponse default event", [](auto& m) { m.mutable_event(); }, bytes({0x12, 0x00})),
      wireVector<Pandrel_Support_V1_StreamInboxEventsResponse>(
          "StreamInboxEventsResponse empty thread id", [](auto& m) { m.set_thread_id(""); }, bytes({0x0a, 0x00})),
  });
}

// The event oneof and the map field as they read binary and JSON input.
TEST(SupportRecords, DecodingEventsAndHeaders) {
  using Form = DecodeCase::Form;
  using Upload = Pandrel_Support_V1_CreateAttachmentUploadResponse;
  // A binary row holds the input, the bytes the message is written back as, and sometimes a check
  // of the decoded message. Input and output differ where decoding normalises: merged members,
  // repeated map keys, entry halves filled in with defaults, unknown fields moved to the end.
  // Refused rows must fail to decode as a whole. "Entry cut short", for instance, announces 6
  // bytes with 0x06 but only 3 follow, and the bytes ff, c0 and a lone 80 cannot form UTF-8 text.
  const std::vector<DecodeCase> cases = {
      decodesBinary<Event>(
          "ready twice merges", bytes({0x0a, 0x04, 0x0a, 0x02, 0x61, 0x62, 0x0a, 0x02, 0x10, 0x01}),
          bytes({0x0a, 0x06, 0x0a, 0x02, 0x61, 0x62, 0x10, 0x01}), [](const Event& m) {
            // The same member arriving twice is merged, not replaced. The first part brings the
            // thread id "ab" in 4 bytes and the second the presence 1 in 2 bytes, so the message
            // is written back as a single member of 6 bytes.
            ASSERT_EQ(m.event_case(), Event::kReady);
            EXPECT_EQ(m.ready().thread_id(), "ab");
            EXPECT_EQ(m.ready().operator_presence(), OPERATOR_PRESENCE_ONLINE);
          }),
      decodesBinary<Event>(
          "ready then presence leaves presence",
          bytes({0x0a, 0x04, 0x0a, 0x02, 0x61, 0x62, 0x32, 0x02, 0x08, 0x02}), bytes({0x32, 0x02, 0x08, 0x02}),
          [](const Event& m) {
            // A different member arriving later replaces the earlier one, so the last member on
            // the wire wins. Reading ready() afterwards is still allowed and gives the default
            // record, which is why the case has to be checked before the content is relied on.
            ASSERT_EQ(m.event_case(), Event::kPresence);
            EXPECT_EQ(m.ready().thread_id(), "") << "nothing of the ready event remains";
          }),
      decodesBinary<Event>("ready then heartbeat leaves heartbeat", bytes({0x0a, 0x00, 0x12, 0x00}),
                           bytes({0x12, 0x00}),
                           [](const Event& m) { EXPECT_EQ(m.event_case(), Event::kHeartbeat); }),
      decodesBinary<Event>("member as a varint sets no member", bytes({0x08, 0x01}), bytes({0x08, 0x01}),
                           [](const Event& m) { EXPECT_EQ(m.event_case(), Event::EVENT_NOT_SET); }),
      decodesBinary<Event>("unknown field before a member is written last", bytes({0x38, 0x05, 0x0a, 0x00}),
                           bytes({0x0a, 0x00, 0x38, 0x05}),
                           [](const Event& m) { EXPECT_EQ(m.event_case(), Event::kReady); }),
      decodesBinary<Pandrel_Support_V1_StreamInboxEventsResponse>(
          "inbox event present without a member", bytes({0x12, 0x00}), bytes({0x12, 0x00}), [](const auto& m) {
            // Two levels are checked separately: the event field is present because 12 00 arrived,
            // yet no member inside it was chosen. Code that handles inbox events has to expect
            // EVENT_NOT_SET even when has_event() is true.
            EXPECT_TRUE(m.has_event());
            EXPECT_EQ(m.event().event_case(), Event::EVENT_NOT_SET);
            EXPECT_FALSE(m.has_thread_id());
          }),
      decodesBinary<Upload>(
          "a key read again takes the later value",
          bytes({0x1a, 0x06, 0x0a, 0x01, 'a', 0x12, 0x01, '1', 0x1a, 0x06, 0x0a, 0x01, 'a', 0x12, 0x01, '2'}),
          bytes({0x1a, 0x06, 0x0a, 0x01, 'a', 0x12, 0x01, '2'}), [](const Upload& m) {
            // Map entries travel as repeated records, so a key can arrive twice. The second entry
            // overwrites the first, the size stays at 1, and only the surviving entry is written
            // back.
            ASSERT_EQ(m.required_headers().size(), 1U);
            EXPECT_EQ(m.required_headers().at("a"), "2");
          }),
      decodesBinary<Upload>("an entry without its value", bytes({0x1a, 0x03, 0x0a, 0x01, 'a'}),
                            bytes({0x1a, 0x05, 0x0a, 0x01, 'a', 0x12, 0x00}),
                            [](const Upload& m) { EXPECT_EQ(m.required_headers().at("a"), ""); }),
      decodesBinary<Upload>("an entry without its key", bytes({0x1a, 0x03, 0x12, 0x01, 'b'}),
                            bytes({0x1a, 0x05, 0x0a, 0x00, 0x12, 0x01, 'b'}),
                            [](const Upload& m) { EXPECT_EQ(m.required_headers().at(""), "b"); }),
      decodesBinary<Pandrel_Support_V1_GetThreadRequest>("empty request keeps what arrives", bytes({0x08, 0x01}),
                                                         bytes({0x08, 0x01})),
      decodesBinary<Pandrel_Support_V1_Message>(
          "present empty text", bytes({0x32, 0x00}), bytes({0x32, 0x00}), [](const auto& m) {
            // A length of 0 on the wire is enough to make the text present, while the client
            // message id, which did not arrive, stays absent.
            EXPECT_TRUE(m.has_text());
            EXPECT_FALSE(m.has_client_message_id());
          }),
      refused<Upload>("key not UTF-8", Form::binary, bytes({0x1a, 0x03, 0x0a, 0x01, 0xff})),
      refused<Upload>("value not UTF-8", Form::binary, bytes({0x1a, 0x05, 0x0a, 0x00, 0x12, 0x01, 0xc0})),
      refused<Upload>("entry cut short", Form::binary, bytes({0x1a, 0x06, 0x0a, 0x01, 'a'})),
      refused<Event>("ready text not UTF-8", Form::binary, bytes({0x0a, 0x03, 0x0a, 0x01, 0x80})),

      decodesJson<Upload>("headers as an object", R"({"requiredHeaders":{"a":"b","content-type":"image/png"}})",
                          [](const Upload& m) { EXPECT_EQ(m.required_headers().size(), 2U); }),
      decodesJson<Event>("one member by its proto name", R"({"typing":{"sender":"SENDER_USER","is_typing":true}})",
                         [](const Event& m) { EXPECT_TRUE(m.typing().is_typing()); }),
      refused<Event>("two members", Form::json, R"({"ready":{},"heartbeat":{}})"),
      refused<Event>("unknown member", Form::json, R"({"farewell":{}})"),
      refused<Pandrel_Support_V1_SupportContext>("unknown origin name", Form::json,
                                                 R"({"origin":"ORIGIN_SOMEWHERE"})"),
  };
  schema::testing::expectDecodeCases(cases);
}

TEST(SupportRecords, MapsAndEventsCompareByContent) {
  using Upload = Pandrel_Support_V1_CreateAttachmentUploadResponse;
  // One whole map entry in 8 bytes: 1a 06 for field 3 with 6 bytes, then the key in field 1 and
  // the value in field 2. Serialized messages may be joined end to end and parsed as one, so ab +
  // cd and cd + ab each give a map of two entries.
  const std::string ab = bytes({0x1a, 0x06, 0x0a, 0x01, 'a', 0x12, 0x01, '1'});
  const std::string cd = bytes({0x1a, 0x06, 0x0a, 0x01, 'c', 0x12, 0x01, '2'});
  Upload first;
  ASSERT_TRUE(first.ParseFromString(ab + cd));
  Upload second;
  ASSERT_TRUE(second.ParseFromString(cd + ab));
  EXPECT_EQ(first, second);
  // Equal messages must have equal hashes or unordered containers would lose them, so the hash may
  // not depend on the order in which the entries arrived.
  EXPECT_EQ(std::hash<Upload>()(first), std::hash<Upload>()(second));
  (*second.mutable_required_headers())["c"] = "3";
  // Both maps still have the keys a and c, so this fails to be equal only if the values are
  // compared as well.
  EXPECT_NE(first, second);

  Event ready;
  ready.mutable_ready();
  Event heartbeat;
  heartbeat.mutable_heartbeat();
  EXPECT_NE(ready, heartbeat) << "different members, both default";
  EXPECT_NE(ready, Event()) << "a default member differs from none";

  // Reading another member leaves the active one; changing it in place switches the member.
  EXPECT_EQ(ready.typing(), Pandrel_Support_V1_TypingEvent());
  // Has to be checked before the mutable call that follows, since that call discards the ready
  // member and makes typing the active one.
  EXPECT_EQ(ready.event_case(), Event::kReady);
  ready.mutable_typing()->set_is_typing(true);
  EXPECT_EQ(ready.event_case(), Event::kTyping);
  EXPECT_EQ(ready.ready(), Pandrel_Support_V1_Ready());

  Pandrel_Support_V1_SendMessageRequest withContext;
  withContext.mutable_context();
  EXPECT_NE(withContext, Pandrel_Support_V1_SendMessageRequest());

  Pandrel_Support_V1_InboxThread emailed;
  emailed.set_email("");
  EXPECT_NE(emailed, Pandrel_Support_V1_InboxThread());
  // Setting the email to an empty string left it present; only clearing it removes the presence
  // and makes the record equal to a fresh one again.
  emailed.clear_email();
  EXPECT_EQ(emailed, Pandrel_Support_V1_InboxThread());

  Pandrel_Support_V1_ListThreadsResponse withCursor;
  withCursor.set_next_cursor("");
  EXPECT_NE(withCursor, Pandrel_Support_V1_ListThreadsResponse()) << "cursors agree in presence too";

  // Same fields, distinct types.
  EXPECT_FALSE(schema::messagesEqual(Pandrel_Support_V1_SendReplyResponse(), Pandrel_Support_V1_SendMessageResponse()));
  EXPECT_EQ(SupportContext_Origin_descriptor()->full_name(), "pandrel.support.v1.SupportContext.Origin");
}

// The tables are compared by size, by last element and by position. Adding, removing or reordering
// a case in the schema therefore means updating the numbers here as well.
TEST(SupportRecords, EnumerationsHoldTheirDeclaredCasesInOrder) {
  EXPECT_EQ(Sender_allCases.size(), 3U);
  EXPECT_EQ(MessageKind_allCases.back(), MESSAGE_KIND_IMAGE);
  EXPECT_EQ(OperatorPresence_allCases.back(), OPERATOR_PRESENCE_AWAY);
  // The size is asserted before index 4 is read, because a shorter table would make that access
  // run past its end. With 5 cases, index 4 is also the last one.
  ASSERT_EQ(SupportContext_Origin_allCases.size(), 5U);
  EXPECT_EQ(SupportContext_Origin_allCases[4], SupportContext::ORIGIN_FINDING_FIRST_SYNC);
  // Index 4 is the last but one of 6 cases. REASON_EXPIRED is not among the indexes tested here,
  // but its wire value 5 is fixed by the AttachmentIncomplete row of the wire vectors.
  ASSERT_EQ(AttachmentIncomplete_Reason_allCases.size(), 6U);
  EXPECT_EQ(AttachmentIncomplete_Reason_allCases[4], AttachmentIncomplete::REASON_CHECKSUM_MISMATCH);
  EXPECT_EQ(SupportContext::Origin_Name(SupportContext::ORIGIN_IMPORT_FOUND_NOTHING), "ORIGIN_IMPORT_FOUND_NOTHING");
  // The generated name is derived from the descriptor: the nested package and message names become
  // one identifier joined by underscores, unlike the dotted full name checked in the previous
  // test.
  EXPECT_EQ(schema::generatedTypeName(*Pandrel_Support_V1_SupportContext::descriptor()),
            "Pandrel_Support_V1_SupportContext");
}

}  // namespace
}  // namespace pandrel
