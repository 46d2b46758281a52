// The assistant package's configuration, daily-plan and insight records: exact wire forms, how
// triggers, packed indexes and reserved numbers decode, enumerations outside their names, and
// equality (oneof cases, negative zero, presence).

#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "ai/v1/config.pandrel.h"
#include "ai/v1/home_daily.pandrel.h"
#include "ai/v1/insight.pandrel.h"
#include "ai_records_test_support.h"

namespace pandrel {
namespace {

using namespace ai_records_testing;
using Trigger = Pandrel_Ai_V1_SuggestedPromptTrigger;

// A vector pairs a function that fills a message with the exact bytes its encoding must give. A
// tag is the field number times eight plus the wire type: 0x12 is field 2 with a length in front,
// 0x40 is field 8 with a varint. Changing a field's number, type or presence in the schema
// therefore breaks the vector that covers it, which signals that stored or transmitted data would
// no longer match.
TEST(AiConfigInsightRecords, WireVectors) {
  // Two encodings here are worth tracing. The varint for 300 takes the low seven bits first: 300
  // is 2 * 128 + 44, so 44 with the continuation bit gives 0xAC, and 0x02 follows. The confidence
  // of -0.0 is a little-endian double behind tag 0x41 (field 8, eight bytes), so its sign bit
  // lands in the last byte as 0x80.
  schema::testing::expectWireVectors(
      {
          // Configuration and limits.
          wireVector<Pandrel_Ai_V1_AIConfig>("AIConfig default", [](auto&) {}, ""),
          wireVector<Pandrel_Ai_V1_AIConfig>("AIConfig empty tools", [](auto& m) { m.mutable_tools(); },
                                             bytes({0x12, 0x00})),
          wireVector<Pandrel_Ai_V1_GetConfigResponse>("GetConfigResponse without config", [](auto&) {}, ""),
          wireVector<Pandrel_Ai_V1_GetConfigResponse>("GetConfigResponse default config",
                                                      [](auto& m) { m.mutable_config(); }, bytes({0x0A, 0x00})),
          wireVector<Pandrel_Ai_V1_ResponseTimeConfig>(
              "ResponseTimeConfig flag", [](auto& m) { m.set_count_long_gaps_as_new_topic_aware(true); },
              bytes({0x08, 0x01})),
          wireVector<Pandrel_Ai_V1_ToolLimit>("ToolLimit max 50 only", [](auto& m) {
            // default_limit has no presence, so setting it to 0 is the same as leaving it alone
            // and adds no bytes. The output is max_limit by itself: 0x10 for field 2, then 0x32
            // for 50.
            m.set_default_limit(0);
            m.set_max_limit(50);
          }, bytes({0x10, 0x32})),

          // Model workloads.
          wireVector<Pandrel_Ai_V1_WorkloadModelConfig>("prompt_version empty",
                                                        [](auto& m) { m.set_prompt_version(""); }, bytes({0x32, 0x00})),
          wireVector<Pandrel_Ai_V1_WorkloadModelConfig>("max_selected_conversations 0",
                                                        [](auto& m) { m.set_max_selected_conversations(0); },
                                                        bytes({0x40, 0x00})),
          wireVector<Pandrel_Ai_V1_WorkloadModelConfig>("max_selected_conversations largest",
                                                        [](auto& m) { m.set_max_selected_conversations(4294967295u); },
                                                        bytes({0x40, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F})),
          wireVector<Pandrel_Ai_V1_WorkloadModelConfig>("reasoning effort 7",
                                                        [](auto& m) { m.set_reasoning_effort(static_cast<ReasoningEffort>(7)); },
                                                        bytes({0x18, 0x07})),
          wireVector<Pandrel_Ai_V1_ModelWorkloads>("agentReply default", [](auto& m) { m.mutable_agent_reply(); },
                                                   bytes({0x0A, 0x00})),

          // Suggested prompts.
          wireVector<Trigger>("trigger without member", [](auto&) {}, ""),
          wireVector<Trigger>("trigger none", [](auto& m) { m.mutable_none(); }, bytes({0x0A, 0x00})),
          wireVector<Trigger>("trigger keywords a", [](auto& m) { m.mutable_keywords()->add_keywords("a"); },
                              bytes({0x12, 0x03, 0x0A, 0x01, 0x61})),
          wireVector<Trigger>("trigger sharedMedia", [](auto& m) { m.mutable_shared_media(); }, bytes({0x1A, 0x00})),
          wireVector<Trigger>("trigger threadHistory", [](auto& m) { m.mutable_thread_history(); },
                              bytes({0x22, 0x00})),
          wireVector<Trigger>("trigger groupChat", [](auto& m) { m.mutable_group_chat(); }, bytes({0x2A, 0x00})),
          wireVector<Pandrel_Ai_V1_SuggestedPromptCategory>("category with a trigger of no member",
                                                            [](auto& m) { m.mutable_trigger(); }, bytes({0x3A, 0x00})),
          wireVector<Pandrel_Ai_V1_SuggestedPromptCategory>("category trigger none",
                                                            [](auto& m) { m.mutable_trigger()->mutable_none(); },
                                                            bytes({0x3A, 0x02, 0x0A, 0x00})),
          wireVector<Pandrel_Ai_V1_SuggestedPromptCategory>("category empty featured symbol",
                                                            [](auto& m) { m.set_featured_symbol(""); },
                                                            bytes({0x22, 0x00})),
          wireVector<Pandrel_Ai_V1_SuggestedPrompt>("prompt empty fallback", [](auto& m) { m.set_fallback(""); },
                                                    bytes({0x12, 0x00})),
          wireVector<Pandrel_Ai_V1_SuggestedPrompts>("featured count 0", [](auto& m) { m.set_featured_card_count(0); },
                                                     ""),

          // Daily plans and stories.
          wireVector<Pandrel_Ai_V1_PlanDecision>("decision c1 with empty plan", [](auto& m) {
            // Calling mutable_plan() is enough to make the plan present, although nothing is set
            // in it. It is written as 0x12 with length 0 after the id, so a reader can tell an
            // empty plan from no plan.
            m.set_id("c1");
            m.mutable_plan();
          }, bytes({0x0A, 0x02, 0x63, 0x31, 0x12, 0x00})),
          wireVector<Pandrel_Ai_V1_StorySentence>("sentence a [0, 2]", [](auto& m) {
            // Line indexes are packed: one tag, a byte length, then the values without tags of
            // their own. Here 0x12 0x02 announces two bytes, 0x00 and 0x02. A zero inside a
            // repeated field is an element and must be written, whereas a zero in a singular field
            // without presence is dropped.
            m.set_text("a");
            m.add_line_indexes(0);
            m.add_line_indexes(2);
          }, bytes({0x0A, 0x01, 0x61, 0x12, 0x02, 0x00, 0x02})),
          wireVector<Pandrel_Ai_V1_StorySentence>("sentence [0]", [](auto& m) { m.add_line_indexes(0); },
                                                  bytes({0x12, 0x01, 0x00})),
          wireVector<Pandrel_Ai_V1_DayMessageLine>("line from reader hi", [](auto& m) {
            // Fields come out in order of their numbers: from_reader is field 2 (0x10), text is
            // field 4 (0x22) with the two bytes of "hi".
            m.set_from_reader(true);
            m.set_text("hi");
          }, bytes({0x10, 0x01, 0x22, 0x02, 0x68, 0x69})),
          wireVector<Pandrel_Ai_V1_PlanCandidate>("candidate marked 300", [](auto& m) { m.set_marked_index(300); },
                                                  bytes({0x28, 0xAC, 0x02})),
          wireVector<Pandrel_Ai_V1_PlanCandidate>("candidate others with an empty name", [](auto& m) {
            // Repeated strings repeat the tag for each element, so the empty name still costs 0x1A
            // 0x00. Dropping it would shift the names after it and change the count.
            m.add_others("");
            m.add_others("b");
          }, bytes({0x1A, 0x00, 0x1A, 0x01, 0x62})),

          // Insight request and artifact.
          wireVector<Pandrel_Ai_V1_EvidenceDiagnostics>("burst_lane_count 0", [](auto& m) {
            // Both counts are set to 0, but burst_lane_count tracks presence and search_lane_count
            // does not. The first is written as 0x50 0x00 (field 10), the second leaves no trace,
            // so a measured zero can be told from a missing value for the first one.
            m.set_burst_lane_count(0);
            m.set_search_lane_count(0);
          }, bytes({0x50, 0x00})),
          wireVector<Pandrel_Ai_V1_ComputedMetrics>("user_reply_p75_minutes 0", [](auto& m) {
            // The same contrast for metrics: a 75th percentile of 0 minutes is a result and is
            // written as field 7, while a sent_count of 0 equals its default and is left out.
            m.set_user_reply_p75_minutes(0);
            m.set_sent_count(0);
          }, bytes({0x38, 0x00})),
          wireVector<Pandrel_Ai_V1_GenerateInsightsRequest>("empty conversation id and metrics", [](auto& m) {
            // An empty conversation id is written because the field has presence, and the metrics
            // section is written with length 0. Both would vanish from the request if the fields
            // lost their presence.
            m.set_conversation_id("");
            m.mutable_computed_metrics();
          }, bytes({0x0A, 0x00, 0x1A, 0x00})),
          wireVector<Pandrel_Ai_V1_InsightTurn>("turn self, not from me", [](auto& m) {
            // SPEAKER_ROLE_SELF is 1 and goes out as field 5. is_from_me is false, its default,
            // and is omitted, so the role is the sole sign of the speaker in these bytes.
            m.set_speaker_role(SPEAKER_ROLE_SELF);
            m.set_is_from_me(false);
          }, bytes({0x28, 0x01})),
          wireVector<Pandrel_Ai_V1_InsightsArtifact>("extract_model_id empty", [](auto& m) {
            // Of two strings set to "", extract_model_id has presence and is written as field 10
            // (0x52 0x00), and model_id has none and is skipped.
            m.set_extract_model_id("");
            m.set_model_id("");
          }, bytes({0x52, 0x00})),
          wireVector<Pandrel_Ai_V1_InsightsArtifact>("analysis mode chunked",
                                                     [](auto& m) { m.set_analysis_mode(ANALYSIS_MODE_CHUNKED); },
                                                     bytes({0x70, 0x02})),
          wireVector<Pandrel_Ai_V1_InsightsArtifact>("source_message_count 300",
                                                     [](auto& m) { m.set_source_message_count(300); },
                                                     bytes({0x78, 0xAC, 0x02})),
          wireVector<Pandrel_Ai_V1_GenerateInsightsResponse>("default artifact", [](auto& m) { m.mutable_artifact(); },
                                                             bytes({0x0A, 0x00})),
          wireVector<Pandrel_Ai_V1_Relationship>("confidence -0.0", [](auto& m) { m.set_confidence(-0.0); },
                                                 bytes({0x41, 0, 0, 0, 0, 0, 0, 0, 0x80})),
          wireVector<Pandrel_Ai_V1_InsightItem>("interest shared", [](auto& m) { m.set_shared(true); },
                                                bytes({0x18, 0x01})),
          wireVector<Pandrel_Ai_V1_ConversationFlowScore>(
              "flow score playfulness", [](auto& m) { m.set_kind(CONVERSATION_FLOW_SCORE_KIND_PLAYFULNESS); },
              bytes({0x08, 0x03})),
      },
      TextEquality::canonicalEquivalence);
}

// A binary case gives the input, then the bytes expected when the decoded message is encoded
// again, and optionally a check on the message itself. The two byte strings differ where decoding
// normalises: a replaced oneof member disappears, merged members share one tag, and indexes become
// one packed run. A refused case expects the parse to fail.
TEST(AiConfigInsightRecords, Decoding) {
  using Form = DecodeCase::Form;
  // The reserved tag 0x80 0x01 is the varint 128, which is field 16 as a varint. It arrives before
  // field 14 (0x70) and leaves after it, because unknown fields are kept apart from known ones.
  // The same reordering happens inside a nested message: in the line with 0x48 0x01 0x10 0x01,
  // unknown field 9 moves behind field 2 and the outer lengths stay the same.
  schema::testing::expectDecodeCases({
      // Trigger members: the last one wins, keywords merge.
      decodesBinary<Trigger>("keywords then sharedMedia", bytes({0x12, 0x03, 0x0A, 0x01, 0x61, 0x1A, 0x00}),
                             bytes({0x1A, 0x00}), [](const auto& m) {
                               // The later member replaces the earlier one while parsing, so the
                               // bytes of "a" are gone from the message as well as from its new
                               // encoding.
                               EXPECT_EQ(m.kind_case(), SuggestedPromptTrigger::kSharedMedia);
                               // Reading keywords() while another member is held returns the
                               // default instance. It does not switch the case, so this check
                               // leaves the message as it was.
                               EXPECT_EQ(m.keywords().keywords_size(), 0);
                             }),
      decodesBinary<Trigger>("sharedMedia then keywords", bytes({0x1A, 0x00, 0x12, 0x03, 0x0A, 0x01, 0x61}),
                             bytes({0x12, 0x03, 0x0A, 0x01, 0x61})),
      decodesBinary<Trigger>("two keyword members merge",
                             bytes({0x12, 0x03, 0x0A, 0x01, 0x61, 0x12, 0x03, 0x0A, 0x01, 0x62}),
                             bytes({0x12, 0x06, 0x0A, 0x01, 0x61, 0x0A, 0x01, 0x62}), [](const auto& m) {
                               // ASSERT stops the check here when the count is wrong, since the
                               // next line indexes element 1. Merging appends the second list to
                               // the first, so two payloads of three bytes become one of six.
                               ASSERT_EQ(m.keywords().keywords_size(), 2);
                               EXPECT_EQ(m.keywords().keywords(1), "b");
                             }),
      decodesBinary<Pandrel_Ai_V1_SuggestedPromptCategory>("trigger of no member", bytes({0x3A, 0x00}),
                                                           bytes({0x3A, 0x00}), [](const auto& m) {
                                                             // A field with length 0 still counts as present. The
                                                             // category then has a trigger whose oneof is empty,
                                                             // a state that callers must handle separately from
                                                             // having no trigger.
                                                             EXPECT_TRUE(m.has_trigger());
                                                             EXPECT_EQ(m.trigger().kind_case(),
                                                                       SuggestedPromptTrigger::KIND_NOT_SET);
                                                           }),
      decodesBinary<Pandrel_Ai_V1_SuggestedPromptCategory>("empty input", "", "", [](const auto& m) {
        // No bytes at all is a valid message. Fields with presence report absent, and enabled,
        // which is read directly, falls back to false.
        EXPECT_FALSE(m.has_trigger());
        EXPECT_FALSE(m.has_featured_symbol());
        EXPECT_FALSE(m.enabled());
      }),

      // Packed and unpacked indexes.
      decodesBinary<Pandrel_Ai_V1_StorySentence>("indexes one by one", bytes({0x10, 0x05, 0x10, 0x07}),
                                                 bytes({0x12, 0x02, 0x05, 0x07})),
      decodesBinary<Pandrel_Ai_V1_StorySentence>("two packed runs", bytes({0x12, 0x01, 0x05, 0x12, 0x01, 0x07}),
                                                 bytes({0x12, 0x02, 0x05, 0x07})),

      // Reserved numbers are kept and written after the known fields.
      decodesBinary<Pandrel_Ai_V1_InsightsArtifact>("reserved 16 before a known field",
                                                    bytes({0x80, 0x01, 0x01, 0x70, 0x02}),
                                                    bytes({0x70, 0x02, 0x80, 0x01, 0x01})),
      decodesBinary<Pandrel_Ai_V1_InsightsArtifact>("reserved 16 alone", bytes({0x80, 0x01, 0x01}),
                                                    bytes({0x80, 0x01, 0x01})),
      decodesBinary<Pandrel_Ai_V1_Relationship>("reserved 1 before highlights",
                                                bytes({0x0A, 0x01, 0x78, 0x2A, 0x01, 0x61}),
                                                bytes({0x2A, 0x01, 0x61, 0x0A, 0x01, 0x78}),
                                                [](const auto& m) { EXPECT_EQ(m.highlights_size(), 1); }),
      decodesBinary<Pandrel_Ai_V1_GetConfigRequest>("a field of a request without fields", bytes({0x08, 0x01}),
                                                    bytes({0x08, 0x01})),
      decodesBinary<Pandrel_Ai_V1_CheckTodayPlansRequest>(
          "unknown field inside a nested line",
          bytes({0x0A, 0x06, 0x22, 0x04, 0x48, 0x01, 0x10, 0x01}),
          bytes({0x0A, 0x06, 0x22, 0x04, 0x10, 0x01, 0x48, 0x01})),
      decodesBinary<Pandrel_Ai_V1_PlanDecision>("plan twice merges",
                                                bytes({0x12, 0x03, 0x0A, 0x01, 0x64, 0x12, 0x03, 0x12, 0x01, 0x74}),
                                                bytes({0x12, 0x06, 0x0A, 0x01, 0x64, 0x12, 0x01, 0x74})),

      // Numbers outside the named values come back unchanged.
      decodesBinary<Pandrel_Ai_V1_WorkloadModelConfig>("reasoning effort 7", bytes({0x18, 0x07}), bytes({0x18, 0x07})),
      decodesBinary<Pandrel_Ai_V1_WorkloadModelConfig>("reasoning effort 6 is max", bytes({0x18, 0x06}),
                                                       bytes({0x18, 0x06}), [](const auto& m) {
                                                         // Ties the constant to the number 6 on the wire. The
                                                         // case before it, with 7, shows that a number
                                                         // without a name passes through and is not clamped
                                                         // to this one.
                                                         EXPECT_EQ(m.reasoning_effort(), REASONING_EFFORT_MAX);
                                                       }),
      decodesBinary<Pandrel_Ai_V1_SuggestedPromptCategory>("scope 7", bytes({0x28, 0x07}), bytes({0x28, 0x07})),
      decodesBinary<Pandrel_Ai_V1_InsightsArtifact>("analysis mode 7", bytes({0x70, 0x07}), bytes({0x70, 0x07})),
      decodesBinary<Pandrel_Ai_V1_InsightTurn>("speaker role 3", bytes({0x28, 0x03}), bytes({0x28, 0x03})),

      // JSON: reserved names are unknown fields, two trigger members conflict.
      refused<Pandrel_Ai_V1_InsightsArtifact>("JSON is_partial", Form::json, R"({"is_partial": true})"),
      refused<Pandrel_Ai_V1_InsightsArtifact>("JSON isPartial", Form::json, R"({"isPartial": true})"),
      refused<Pandrel_Ai_V1_Relationship>("JSON tone", Form::json, R"({"tone": "warm"})"),
      refused<Trigger>("JSON two members", Form::json, R"({"none": {}, "sharedMedia": {}})"),
      decodesJson<Trigger>("JSON keywords", R"({"keywords": {"keywords": ["a", "b"]}})", [](const auto& m) {
        // The outer "keywords" selects the trigger member and the inner one is its list, so both
        // levels are needed in the JSON.
        EXPECT_EQ(m.keywords().keywords_size(), 2);
      }),
      decodesJson<Pandrel_Ai_V1_EvidenceDiagnostics>("JSON burst lane 0", R"({"burstLaneCount": "0"})",
                                                     [](const auto& m) { EXPECT_TRUE(m.has_burst_lane_count()); }),
  });

  // Text format follows JSON here, not binary: naming two members of the oneof is an error instead
  // of the last one winning.
  SuggestedPromptTrigger trigger;
  EXPECT_FALSE(google::protobuf::TextFormat::ParseFromString("none {} group_chat {}", &trigger));
}

// Equality is neither byte equality nor plain field comparison. It is stricter than comparing
// values, since presence and oneof case count, and looser than comparing bytes, since zeros of
// either sign and canonically equivalent texts match. Where two values are equal, their hashes
// must agree too, or lookups in hashed containers would miss.
TEST(AiConfigInsightRecords, EqualityAndValues) {
  // A trigger holding none is not a trigger without member; cases count before values.
  SuggestedPromptTrigger none;
  // none is a real member with nothing to set inside it, so calling the mutable accessor is what
  // selects it.
  none.mutable_none();
  SuggestedPromptTrigger noneAgain;
  noneAgain.mutable_none();
  SuggestedPromptTrigger shared;
  shared.mutable_shared_media();
  SuggestedPromptTrigger history;
  history.mutable_thread_history();
  EXPECT_FALSE(none == SuggestedPromptTrigger());
  EXPECT_TRUE(none == noneAgain);
  // Neither trigger holds any content, so the case alone separates them. On the wire it is the tag
  // that differs: 0x1A 0x00 against 0x22 0x00.
  EXPECT_FALSE(shared == history);
  EXPECT_NE(encoded(shared), encoded(history));

  // Writing another member drops the keywords.
  SuggestedPromptTrigger keywords;
  keywords.mutable_keywords()->add_keywords("a");
  // Selecting a member of a oneof destroys the one held before. Anything still needed from the
  // keywords has to be copied out before this call, and references into them are invalid
  // afterwards.
  keywords.mutable_group_chat();
  EXPECT_EQ(keywords.kind_case(), SuggestedPromptTrigger::kGroupChat);
  EXPECT_EQ(keywords.keywords().keywords_size(), 0);

  // -0.0 is written, equals +0.0 and hashes alike.
  Relationship negative;
  negative.set_confidence(-0.0);
  Relationship positive;
  positive.set_confidence(0.0);
  // +0.0 is the default and is skipped, while -0.0 has its sign bit set and is written. The two
  // messages therefore encode differently and still have to compare equal, which rules out
  // comparing encodings as a shortcut.
  EXPECT_EQ(encoded(positive), "");
  EXPECT_TRUE(negative == positive);
  // Hashing the raw bits of the double would separate the two zeros. The hash has to treat them as
  // one value to stay consistent with the equality above.
  EXPECT_EQ(hashOf(negative), hashOf(positive));

  // Presence: a present empty section differs from an absent one.
  AIConfig withTools;
  withTools.mutable_tools();
  EXPECT_FALSE(withTools == AIConfig());
  AIConfig cleared;
  // Clearing a section that was not set must leave it absent. If it made the section present, the
  // result would differ from a default AIConfig.
  cleared.clear_agent();
  EXPECT_TRUE(cleared == AIConfig());
  PlanDecision absentPlan;
  PlanDecision emptyPlan;
  emptyPlan.mutable_plan();
  EXPECT_FALSE(absentPlan == emptyPlan);

  // Copies are independent values, at every level of the tree.
  AIConfig original;
  original.set_version(1);
  // The nested mutable calls create the sections on the way down, so one line makes both tools and
  // search_hits present.
  original.mutable_tools()->mutable_search_hits()->set_max_limit(5);
  AIConfig copy = original;
  copy.set_version(3);
  // This write creates models, workloads and chat_title in the copy alone. Sharing a subtree
  // between the two objects would make the title show up in the original.
  copy.mutable_models()->mutable_workloads()->mutable_chat_title()->set_default_model_id("m");
  EXPECT_EQ(original.version(), 1u);
  // The read-only accessors return default instances for absent sections, so the chain can be
  // followed without null checks and without creating models in the original.
  EXPECT_FALSE(original.models().workloads().has_chat_title());
  EXPECT_FALSE(original == copy);
  EXPECT_TRUE(original.tools().has_search_hits());
  // search and search_hits are separate fields, and setting a limit on one must not make the other
  // present.
  EXPECT_FALSE(original.tools().has_search());
  InsightsArtifact artifact;
  artifact.mutable_relationship()->set_confidence(0.5);
  // Absent sections are read through a shared default instance. A mutable accessor has to allocate
  // a section of its own, because writing into the shared one would change what other messages
  // read.
  EXPECT_FALSE(InsightsArtifact::default_instance().has_relationship());

  // Canonically equivalent texts are equal and hash alike.
  PlanCandidate composed;
  // The accented letter is one code point here, the bytes C3 A9. Below it is a plain e followed by
  // the combining accent CC 81, so the names take five and six bytes but are the same text under
  // canonical equivalence.
  composed.set_reader_name("Ren\xC3\xA9");
  PlanCandidate decomposed;
  decomposed.set_reader_name("Rene\xCC\x81");
  EXPECT_TRUE(composed == decomposed);
  EXPECT_EQ(hashOf(composed), hashOf(decomposed));

  // YourWordItem and MemoryItem share a shape and stay distinct types.
  YourWordItem word;
  word.set_phrase("x");
  MemoryItem memory;
  memory.set_title("x");
  // phrase and title carry the same field number and type, so the bytes do not tell which record
  // they came from. A reader has to know the message type beforehand.
  EXPECT_EQ(encoded(word), encoded(memory));
  // Compares descriptor pointers. A generated type has a single descriptor in the process, so
  // different pointers mean different types.
  EXPECT_FALSE(word.GetDescriptor() == memory.GetDescriptor());
  EXPECT_EQ(memory.GetDescriptor()->full_name(), "pandrel.ai.v1.MemoryItem");

  // keywords holds groupChat by now, and the description shows neither that nor the earlier text:
  // it is the type name and nothing more.
  EXPECT_EQ(descriptionOf(keywords), "PandrelSchema.Pandrel_Ai_V1_SuggestedPromptTrigger");
  EXPECT_EQ(SuggestedPromptTrigger::Keywords::descriptor()->full_name(), "pandrel.ai.v1.SuggestedPromptTrigger.Keywords");
  // The generated name joins the package and message with underscores but puts a dot before the
  // nested type, unlike the full name above, which has dots throughout.
  EXPECT_EQ(schema::generatedTypeName(*SuggestedPromptTrigger::Empty::descriptor()),
            "Pandrel_Ai_V1_SuggestedPromptTrigger.Empty");
}

// The counts fail when a value is added to or dropped from an enumeration, which is a reminder to
// revisit code that switches over it. The two numbers are checked directly because the wire
// carries numbers, not names.
TEST(AiConfigInsightRecords, Enumerations) {
  EXPECT_EQ(ReasoningEffort_allCases.size(), 7u);
  EXPECT_EQ(ServiceTier_allCases.size(), 4u);
  EXPECT_EQ(Verbosity_allCases.size(), 4u);
  EXPECT_EQ(SuggestedPromptScope_allCases.size(), 3u);
  EXPECT_EQ(SuggestedPromptAudience_allCases.size(), 4u);
  EXPECT_EQ(EvidenceSelectionMode_allCases.size(), 3u);
  EXPECT_EQ(SpeakerRole_allCases.size(), 3u);
  EXPECT_EQ(AnalysisMode_allCases.size(), 3u);
  EXPECT_EQ(ConversationFlowScoreKind_allCases.size(), 4u);
  EXPECT_EQ(static_cast<int>(SPEAKER_ROLE_SELF), 1);
  EXPECT_EQ(static_cast<int>(EVIDENCE_SELECTION_MODE_BUDGETED), 2);

  WorkloadModelConfig config;
  config.set_default_model_id("m1");
  config.set_service_tier(SERVICE_TIER_FLEX);
  // A zero set explicitly on a field with presence must survive into the JSON, where it appears as
  // maxSelectedConversations 0. Fields that were not set do not appear, and the service tier is
  // printed by its name.
  config.set_max_selected_conversations(0);
  EXPECT_EQ(jsonOf(config), R"({"defaultModelId":"m1","serviceTier":"SERVICE_TIER_FLEX","maxSelectedConversations":0})");
}

}  // namespace
}  // namespace pandrel
