// The assistant package's agent-run, summary and title records: their exact wire forms, how they
// decode what arrives (binary, JSON and text, the conflicting included), their enumerations outside
// the named values, and equality and hashing of text as Unicode text.

#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "ai/v1/agent_request.pandrel.h"
#include "ai/v1/agent_run.pandrel.h"
#include "ai/v1/summary.pandrel.h"
#include "ai/v1/title.pandrel.h"
#include "ai_records_test_support.h"

namespace pandrel {
namespace {

using namespace ai_records_testing;

// "é" precomposed (U+00E9) and decomposed (e, U+0301).
const std::string kComposed = "caf\xC3\xA9";
// The escapes keep the two spellings apart in the source, where they would look identical and an
// editor could normalise them. The first is five bytes long, this one six.
const std::string kDecomposed = "cafe\xCC\x81";

// These vectors fix field numbers, presence and order for the run protocol. Presence differs
// between similar fields: sequence 0 on an event is written as 0x08 0x00, while after 0 on the
// stream request is dropped. Adding or removing presence in the schema changes these bytes even
// though the getters would return the same values.
TEST(AiRecords, WireVectors) {
  // A negative enum number is sign-extended to 64 bits before it is written as a varint. At seven
  // bits a byte, -1 needs nine bytes of 0xFF for 63 bits and a final 0x01 for the last one, so it
  // takes ten bytes after the tag.
  schema::testing::expectWireVectors(
      {
          // Run events and errors.
          wireVector<Pandrel_Ai_V1_RunEvent>("RunEvent default", [](auto&) {}, ""),
          wireVector<Pandrel_Ai_V1_RunEvent>("RunEvent done", [](auto& m) { m.mutable_done(); }, bytes({0x3A, 0x00})),
          wireVector<Pandrel_Ai_V1_RunEvent>("RunEvent sequence 0", [](auto& m) { m.set_sequence(0); },
                                             bytes({0x08, 0x00})),
          wireVector<Pandrel_Ai_V1_RunEvent>("RunEvent sequence then member", [](auto& m) {
            // The member is set first and the sequence second, yet the sequence leads in the
            // output because it has the lower field number. The 0x03 after 0x22 is the length of
            // the nested message: tag, string length and the letter "a".
            m.mutable_thinking()->set_content("a");
            m.set_sequence(3);
          }, bytes({0x08, 0x03, 0x22, 0x03, 0x0A, 0x01, 0x61})),
          wireVector<Pandrel_Ai_V1_RunError>("RunError agentError unspecified",
                                             [](auto& m) { m.set_agent_error(AGENT_ERROR_CODE_UNSPECIFIED); },
                                             bytes({0x10, 0x00})),
          wireVector<Pandrel_Ai_V1_RunError>("RunError appError empty", [](auto& m) { m.mutable_app_error(); },
                                             bytes({0x0A, 0x00})),
          wireVector<Pandrel_Ai_V1_RunError>("RunError agentError 9 then message", [](auto& m) {
            m.set_message("x");
            // 9 has no name in the enumeration but is stored and written as it is. Field 2 goes
            // before the message in field 3, regardless of the order of the setters.
            m.set_agent_error(static_cast<AgentErrorCode>(9));
          }, bytes({0x10, 0x09, 0x1A, 0x01, 0x78})),
          wireVector<Pandrel_Ai_V1_ToolCallsRequested>("ToolCallsRequested present empty chain hash",
                                                       [](auto& m) { m.set_tool_context_chain_hash(""); },
                                                       bytes({0x22, 0x00})),
          wireVector<Pandrel_Ai_V1_StartRunResponse>("StartRunResponse empty event", [](auto& m) { m.mutable_event(); },
                                                     bytes({0x0A, 0x00})),
          wireVector<Pandrel_Ai_V1_StartRunResponse>("StartRunResponse without event", [](auto&) {}, ""),
          wireVector<Pandrel_Ai_V1_StreamRunEventsRequest>("StreamRunEventsRequest empty id, after 0", [](auto& m) {
            // Neither field has presence, so an empty id and a starting point of 0 produce an
            // empty request. The receiver cannot tell them from fields that were not set.
            m.set_run_id("");
            m.set_after(0);
          }, ""),
          wireVector<Pandrel_Ai_V1_ReportToolProgressRequest>("ReportToolProgressRequest id then empty id",
                                                              [](auto& m) {
                                                                m.add_completed_tool_call_ids("a");
                                                                // The empty id is an element of the list and is
                                                                // written as 0x1A 0x00, which keeps the count at
                                                                // two.
                                                                m.add_completed_tool_call_ids("");
                                                              },
                                                              bytes({0x1A, 0x01, 0x61, 0x1A, 0x00})),
          wireVector<Pandrel_Ai_V1_ToolCall>("ToolCall empty arguments Struct", [](auto& m) { m.mutable_arguments(); },
                                             bytes({0x1A, 0x00})),

          // The run request.
          wireVector<Pandrel_Ai_V1_ToolResult>("ToolResult error_code -1",
                                               [](auto& m) { m.set_error_code(static_cast<ToolErrorCode>(-1)); },
                                               bytes({0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})),
          wireVector<Pandrel_Ai_V1_ToolResult>("ToolResult error_code 9",
                                               [](auto& m) { m.set_error_code(static_cast<ToolErrorCode>(9)); },
                                               bytes({0x28, 0x09})),
          wireVector<Pandrel_Ai_V1_AgentRequest>("AgentRequest last_event_sequence 0, empty question", [](auto& m) {
            // last_event_sequence has presence, so 0 is sent and differs from having no last
            // event. The empty question has none and disappears.
            m.set_last_event_sequence(0);
            m.set_question("");
          }, bytes({0x10, 0x00})),
          wireVector<Pandrel_Ai_V1_ConversationContext>("ConversationContext allows_all false",
                                                        [](auto& m) { m.set_allows_all_conversations(false); },
                                                        bytes({0x30, 0x00})),
          wireVector<Pandrel_Ai_V1_ToolTelemetry>("ToolTelemetry false flags, conversation_exists false", [](auto& m) {
            // Three flags are set to false and one is written. conversation_exists has presence
            // (field 11, 0x58), so "does not exist" stays distinct from "not known"; for the other
            // two, false and unset are the same.
            m.set_has_time_filter(false);
            m.set_result_truncated(false);
            m.set_conversation_exists(false);
          }, bytes({0x58, 0x00})),
          wireVector<Pandrel_Ai_V1_HistoryMessage>("HistoryMessage empty id", [](auto& m) { m.set_id(""); },
                                                   bytes({0x0A, 0x00})),

          // Summaries and titles.
          wireVector<Pandrel_Ai_V1_SummaryMessage>("SummaryMessage user hi target", [](auto& m) {
            // The role is field 1, the content field 2 and the target flag field 5. Sender and
            // timestamp are left unset and take no bytes.
            m.set_role(SUMMARY_ROLE_USER);
            m.set_content("hi");
            m.set_is_target(true);
          }, bytes({0x08, 0x01, 0x12, 0x02, 0x68, 0x69, 0x28, 0x01})),
          wireVector<Pandrel_Ai_V1_SummaryMessage>("SummaryMessage user hi empty timestamp target", [](auto& m) {
            m.set_role(SUMMARY_ROLE_USER);
            m.set_content("hi");
            // Compared with the vector above, the empty timestamp adds exactly 0x1A 0x00 between
            // the content and the flag, since this field has presence.
            m.set_timestamp("");
            m.set_is_target(true);
          }, bytes({0x08, 0x01, 0x12, 0x02, 0x68, 0x69, 0x1A, 0x00, 0x28, 0x01})),
          wireVector<Pandrel_Ai_V1_SummaryMessage>("SummaryMessage role -1",
                                                   [](auto& m) { m.set_role(static_cast<SummaryRole>(-1)); },
                                                   bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                          0x01})),
          wireVector<Pandrel_Ai_V1_SummaryMessage>("SummaryMessage defaults", [](auto& m) {
            // Setting a field without presence to its default is the same as not touching it, so
            // the encoding is empty.
            m.set_is_target(false);
            m.set_content("");
          }, ""),
          wireVector<Pandrel_Ai_V1_SummarizeRequest>("SummarizeRequest empty conversation id",
                                                     [](auto& m) { m.set_conversation_id(""); }, bytes({0x12, 0x00})),
          wireVector<Pandrel_Ai_V1_GenerateTitleRequest>("GenerateTitleRequest answer only",
                                                         [](auto& m) { m.set_answer("x"); }, bytes({0x12, 0x01, 0x78})),
          wireVector<Pandrel_Ai_V1_GenerateTitleResponse>("GenerateTitleResponse abc",
                                                          [](auto& m) { m.set_title("abc"); },
                                                          bytes({0x0A, 0x03, 0x61, 0x62, 0x63})),
      },
      TextEquality::canonicalEquivalence);
}

// The expected bytes are what the decoded message gives when encoded again, so they also show what
// was lost or rearranged. Most of the cases concern a oneof: repeating a member merges into the
// held one, while switching to another member discards it.
TEST(AiRecords, Decoding) {
  using Form = DecodeCase::Form;
  // Three cases show the difference. A second text without content leaves "a" in place, because
  // merging an absent field changes nothing. A second text with content overwrites it with "b".
  // With a thinking member in between, the first text is already gone, so the last one starts from
  // nothing. Among the malformed inputs, one string claims five bytes and has one, another follows
  // the lead byte C3 with 0x28, which is no continuation byte, and one message claims two bytes
  // and has one.
  schema::testing::expectDecodeCases({
      // Oneof members on the wire: the last member wins, the same message member merges.
      decodesBinary<Pandrel_Ai_V1_RunEvent>("text then thinking", bytes({0x1A, 0x00, 0x22, 0x00}),
                                            bytes({0x22, 0x00}), [](const auto& m) {
                                              EXPECT_EQ(m.event_case(), RunEvent::kThinking);
                                            }),
      decodesBinary<Pandrel_Ai_V1_RunEvent>("text twice, the second without content",
                                            bytes({0x1A, 0x03, 0x0A, 0x01, 0x61, 0x1A, 0x00}),
                                            bytes({0x1A, 0x03, 0x0A, 0x01, 0x61}),
                                            [](const auto& m) { EXPECT_EQ(m.text().content(), "a"); }),
      decodesBinary<Pandrel_Ai_V1_RunEvent>("text twice, the second with content",
                                            bytes({0x1A, 0x03, 0x0A, 0x01, 0x61, 0x1A, 0x03, 0x0A, 0x01, 0x62}),
                                            bytes({0x1A, 0x03, 0x0A, 0x01, 0x62})),
      decodesBinary<Pandrel_Ai_V1_RunEvent>("text, thinking, text",
                                            bytes({0x1A, 0x03, 0x0A, 0x01, 0x61, 0x22, 0x03, 0x0A, 0x01, 0x78, 0x1A,
                                                   0x03, 0x0A, 0x01, 0x62}),
                                            bytes({0x1A, 0x03, 0x0A, 0x01, 0x62}), [](const auto& m) {
                                              // The case is text again after the detour through
                                              // thinking, and nothing of the thinking content "x"
                                              // is left in the bytes.
                                              EXPECT_EQ(m.event_case(), RunEvent::kText);
                                            }),
      decodesBinary<Pandrel_Ai_V1_RunEvent>("no bytes", "", "", [](const auto& m) {
        EXPECT_FALSE(m.has_sequence());
        // An event without a member is valid to decode, so code that switches on the case has to
        // handle EVENT_NOT_SET.
        EXPECT_EQ(m.event_case(), RunEvent::EVENT_NOT_SET);
      }),
      decodesBinary<Pandrel_Ai_V1_RunError>("agent error replaces app error", bytes({0x0A, 0x00, 0x10, 0x02}),
                                            bytes({0x10, 0x02})),
      decodesBinary<Pandrel_Ai_V1_RunError>("agent error 9", bytes({0x10, 0x09}), bytes({0x10, 0x09}),
                                            [](const auto& m) { EXPECT_EQ(static_cast<int>(m.agent_error()), 9); }),
      // Reserved and unknown numbers are kept and written after the known fields.
      decodesBinary<Pandrel_Ai_V1_ConversationContext>(
          "reserved field 1 before scope", bytes({0x08, 0x05, 0x10, 0x01}), bytes({0x10, 0x01, 0x08, 0x05}),
          [](const auto& m) { EXPECT_EQ(m.scope(), CONVERSATION_SCOPE_CONVERSATION); }),
      decodesBinary<Pandrel_Ai_V1_ConversationContext>("reserved field 8 alone", bytes({0x40, 0x01}),
                                                       bytes({0x40, 0x01}), [](const auto& m) {
                                                         EXPECT_EQ(encoded(ConversationContext()), "");
                                                         // The known fields match a default context, yet the
                                                         // kept unknown field makes the two unequal. The line
                                                         // before shows that the default encodes to nothing,
                                                         // so the unknown bytes are the whole difference.
                                                         EXPECT_FALSE(m == ConversationContext());
                                                       }),
      decodesBinary<Pandrel_Ai_V1_CancelRunResponse>("fields of a response without fields",
                                                     bytes({0x0A, 0x01, 0x61, 0x10, 0x02}),
                                                     bytes({0x0A, 0x01, 0x61, 0x10, 0x02})),
      decodesBinary<Pandrel_Ai_V1_SummaryMessage>("role 9", bytes({0x08, 0x09}), bytes({0x08, 0x09})),
      // An over-long varint in an unknown field comes back in its shortest form (libprotobuf).
      decodesBinary<Pandrel_Ai_V1_RunDone>("over-long unknown varint", bytes({0x48, 0x85, 0x00}), bytes({0x48, 0x05})),
      decodesBinary<Pandrel_Ai_V1_ReportToolProgressRequest>(
          "repeated ids in order", bytes({0x1A, 0x01, 0x61, 0x1A, 0x00}), bytes({0x1A, 0x01, 0x61, 0x1A, 0x00}),
          [](const auto& m) {
            // The size is asserted because the next line reads element 1. That element is the
            // empty id, which decoding must not skip.
            ASSERT_EQ(m.completed_tool_call_ids_size(), 2);
            EXPECT_EQ(m.completed_tool_call_ids(1), "");
          }),

      // Malformed input.
      refused<Pandrel_Ai_V1_RunText>("truncated string", Form::binary, bytes({0x0A, 0x05, 0x61})),
      refused<Pandrel_Ai_V1_RunText>("string not UTF-8", Form::binary, bytes({0x0A, 0x02, 0xC3, 0x28})),
      refused<Pandrel_Ai_V1_RunEvent>("cut embedded message", Form::binary, bytes({0x3A, 0x02, 0x08})),

      // JSON: one member at most, names in lowerCamelCase or as in the schema.
      refused<Pandrel_Ai_V1_RunEvent>("JSON text and thinking", Form::json, R"({"text": {}, "thinking": {}})"),
      refused<Pandrel_Ai_V1_RunError>("JSON appError and agentError", Form::json,
                                      R"({"appError": {}, "agentError": "AGENT_ERROR_CODE_FAILED"})"),
      refused<Pandrel_Ai_V1_ConversationContext>("JSON reserved name", Form::json, R"({"total_messages": 3})"),
      decodesJson<Pandrel_Ai_V1_RunEvent>("JSON thinking", R"({"sequence": "0", "thinking": {"content": "a"}})",
                                          [](const auto& m) {
                                            // The sequence arrives as a quoted number, which the
                                            // JSON mapping accepts for integers. Its value is the
                                            // default 0, so the presence flag is what proves that
                                            // it was read.
                                            EXPECT_TRUE(m.has_sequence());
                                            EXPECT_EQ(m.thinking().content(), "a");
                                          }),
      decodesJson<Pandrel_Ai_V1_ToolCall>("JSON Struct arguments", R"({"arguments": {"query": "dinner", "n": 2}})",
                                          [](const auto& m) {
                                            // Struct keys are free-form and are not checked
                                            // against a schema. at() requires the key to exist, so
                                            // a lost argument stops the test here instead of
                                            // yielding an empty string.
                                            EXPECT_EQ(m.arguments().fields().at("query").string_value(), "dinner");
                                          }),
  });

  // The text form refuses two members of one oneof too.
  RunEvent event;
  EXPECT_FALSE(google::protobuf::TextFormat::ParseFromString("text {} thinking {}", &event));
  // The same event is parsed into again after the failure. ParseFromString clears its target
  // first, so nothing of the refused text can leak into this result.
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString("thinking { content: \"a\" }", &event));
  EXPECT_EQ(event.thinking().content(), "a");
}

// Equality decides when two records count as the same value, and the hash has to follow it: equal
// values with different hashes would be stored twice in a hashed container. Bytes alone cannot
// serve for either, as the accented texts and the signed zeros below show.
TEST(AiRecords, EqualityAndHashing) {
  // The oneof case counts before the value.
  RunEvent text;
  text.mutable_text()->set_content("x");
  RunEvent thinking;
  thinking.mutable_thinking()->set_content("x");
  // Both members hold the same string, so a comparison that looked at the content without the case
  // would wrongly match them.
  EXPECT_FALSE(text == thinking);
  RunError agentUnspecified;
  agentUnspecified.set_agent_error(AGENT_ERROR_CODE_UNSPECIFIED);
  // The unspecified code is 0, but setting it selects the oneof member. An error with an
  // unspecified agent code is therefore not the same as an error with no code.
  EXPECT_FALSE(agentUnspecified == RunError());

  // Canonically equivalent texts are equal and hash alike, though their bytes differ.
  AgentRequest composed;
  composed.set_question(kComposed);
  AgentRequest decomposed;
  decomposed.set_question(kDecomposed);
  // Confirms that the inputs really differ before equality is tested. If both constants held the
  // same bytes, the next two checks would pass without proving anything.
  EXPECT_NE(encoded(composed), encoded(decomposed));
  EXPECT_TRUE(composed == decomposed);
  EXPECT_EQ(hashOf(composed), hashOf(decomposed));
  // Canonical equivalence does not ignore accents: without the combining mark this is a different
  // text, so equality must fail.
  decomposed.set_question("cafe");
  EXPECT_FALSE(composed == decomposed);

  SummaryMessage absentSender;
  SummaryMessage emptySender;
  emptySender.set_sender("");
  // The sender has presence, so an empty name is a value of its own and not the same as no sender.
  EXPECT_FALSE(absentSender == emptySender);

  // -0.0 and +0.0 in a Struct encode apart, yet the tool calls are equal and hash alike.
  ToolCall negative;
  (*negative.mutable_arguments()->mutable_fields())["n"].set_number_value(-0.0);
  ToolCall positive;
  (*positive.mutable_arguments()->mutable_fields())["n"].set_number_value(0.0);
  // In a Struct the number is a oneof member of its value, so +0.0 is written as well, as eight
  // zero bytes. The encodings have the same length and differ in the sign bit alone.
  EXPECT_NE(encoded(negative), encoded(positive));
  // The comparison has to go down through the map and into the number to see that the zeros are
  // equal; comparing the serialized arguments would fail here.
  EXPECT_TRUE(negative == positive);
  EXPECT_EQ(hashOf(negative), hashOf(positive));

  // Unknown bytes count.
  CancelRunResponse plain;
  CancelRunResponse withUnknown;
  // 0x08 0x01 is field 1 with the value 1, which this response does not declare. Parsing succeeds
  // and keeps it as an unknown field, so the record is no longer equal to an empty one.
  ASSERT_TRUE(withUnknown.ParseFromString(bytes({0x08, 0x01})));
  EXPECT_FALSE(plain == withUnknown);

  // Copies are independent values.
  AgentRequest original;
  original.add_tool_results()->set_tool_call_id("t1");
  AgentRequest copy = original;
  // The second result is added after the copy was made, so the original must still hold one. A
  // shared list would show two.
  copy.add_tool_results()->set_tool_call_id("t2");
  EXPECT_EQ(original.tool_results_size(), 1);
  EXPECT_FALSE(original == copy);

  // Descriptions show no field value.
  EXPECT_EQ(descriptionOf(composed), "PandrelSchema.Pandrel_Ai_V1_AgentRequest");
}

TEST(AiRecords, EnumerationsAndNames) {
  EXPECT_EQ(ContextSummaryReason_allCases.size(), 2u);
  EXPECT_EQ(AgentErrorCode_allCases.size(), 6u);
  EXPECT_EQ(ConversationScope_allCases.size(), 3u);
  EXPECT_EQ(HistoryRole_allCases.size(), 3u);
  EXPECT_EQ(ToolErrorCode_allCases.size(), 9u);
  EXPECT_EQ(SummaryRole_allCases.size(), 4u);
  // Checks the end of the list along with its size, which catches a value added behind this one or
  // a change in order.
  EXPECT_EQ(ToolErrorCode_allCases.back(), TOOL_ERROR_CODE_DATABASE_ERROR);

  // A number outside the named values is kept, negative ones included.
  for (const int number : {7, -1}) {
    SummaryMessage message;
    // The cast puts a number without a name into the field. The generated enumeration has int as
    // its underlying type, so it can hold 7 and -1 alike.
    message.set_role(static_cast<SummaryRole>(number));
    SummaryMessage back;
    ASSERT_TRUE(back.ParseFromString(encoded(message)));
    // For -1 the ten-byte varint is cut back to 32 bits on decoding and gives -1 again. For 7 the
    // path is a single byte. Neither may turn into the unspecified value.
    EXPECT_EQ(static_cast<int>(back.role()), number);
    EXPECT_TRUE(back == message);
  }

  EXPECT_EQ(Pandrel_Ai_V1_RunEvent::descriptor()->full_name(), "pandrel.ai.v1.RunEvent");
  // Gets the name from the type alone, without a message at hand. It is the dotted schema name,
  // not the underscored C++ alias used as the argument.
  EXPECT_EQ(schema::protoMessageName<Pandrel_Ai_V1_SummaryMessage>(), "pandrel.ai.v1.SummaryMessage");
  ConversationContext context;
  context.set_conversation_id("c1");
  // false is set explicitly on a field with presence, so it has to appear in the JSON. The scope
  // was not set and is left out.
  context.set_allows_all_conversations(false);
  EXPECT_EQ(jsonOf(context), R"({"conversationId":"c1","allowsAllConversations":false})");
}

}  // namespace
}  // namespace pandrel
