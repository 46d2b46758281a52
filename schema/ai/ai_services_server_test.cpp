// The assistant's agent-run, summary and title clients end to end: the generated clients over the
// Connect client and libcurl, against the stand-in service on 127.0.0.1 answering from scripts.

#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "ai/v1/agent_run.pandrel.h"
#include "ai/v1/config.pandrel.h"
#include "ai/v1/home_daily.pandrel.h"
#include "ai/v1/insight.pandrel.h"
#include "ai/v1/summary.pandrel.h"
#include "ai/v1/title.pandrel.h"
#include "core/connect/connect_client.h"
#include "core/connect/curl_http_client.h"
#include "crypto/encoding.h"
#include "devserver_test_support.h"

namespace pandrel {
namespace {

using nlohmann::json;
using rpc::Code;
using namespace ai::v1;

// Passes the length along with the pointer, so encoded messages that contain zero bytes are taken
// whole instead of ending at the first one.
std::string base64(const std::string& bytes) {
  return crypto::base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// A message as the scripts take it in proto JSON.
json asJSON(const google::protobuf::Message& message) {
  std::string text;
  // EXPECT_TRUE rather than ASSERT_TRUE, because the fatal form works only in a function returning
  // void. After a failure the parse below still runs on whatever text was written.
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(message, &text).ok());
  return json::parse(text);
}

// Everything a server stream delivered: its messages in order and how it ended.
template <class Response>
struct StreamRead {
  // Set once a HeadersReceived result has come in; a stream that fails before that leaves it
  // false.
  bool sawHeaders = false;
  std::vector<Response> messages;
  // Stays empty when receive() ran out without ever giving a Complete, so tests assert it before
  // they look at the code or error.
  std::optional<typename rpc::StreamResult<Response>::Complete> end;
};

// Sends the one request, then drains the stream in a blocking loop, so the caller gets control
// back only when the stream is over. The result must be one of three alternatives: headers, a
// message or the completion.
template <class Request, class Response>
StreamRead<Response> readAll(rpc::ServerStream<Request, Response> stream, const Request& request) {
  stream.send(request);
  StreamRead<Response> read;
  // receive() hands back an empty result when nothing more will come, and that alone ends the
  // loop; a Complete is stored but does not break out of it.
  while (auto result = stream.receive()) {
    if (std::holds_alternative<typename rpc::StreamResult<Response>::HeadersReceived>(result->value)) {
      read.sawHeaders = true;
    } else if (auto* message = std::get_if<Response>(&result->value)) {
      // The result lives for one turn of the loop, so its message can be moved out without a copy.
      read.messages.push_back(std::move(*message));
    } else {
      // The last alternative is taken with std::get, which throws if the variant ever holds
      // something other than the three kinds handled here.
      read.end = std::get<typename rpc::StreamResult<Response>::Complete>(result->value);
    }
  }
  return read;
}

// Builds a response of any type that has an event field, so the three streaming calls share it.
// The sequence is set first, then fill picks the event's kind by touching one of its mutable
// accessors. For example, sequence 7 with mutable_done() gives event 7 of kind done.
template <class Response>
Response withEvent(std::uint64_t sequence, const std::function<void(RunEvent&)>& fill) {
  Response response;
  response.mutable_event()->set_sequence(sequence);
  fill(*response.mutable_event());
  return response;
}

// GoogleTest makes a new fixture object for each test, so every test starts its own server and
// finds only its own scripts, faults and logged requests there. Tests add scripts first, then call
// through a generated client on rpc_, then read the server's log.
class AiServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to be running before the options are filled in, since its base URL is known
    // only from the started object.
    server_ = devserver::startDevServer(folder_.path());
    connect::ConnectClientOptions options;
    options.baseURL = server_->baseURL();
    rpc_ = std::make_shared<connect::ConnectClient>(std::make_shared<connect::CurlHTTPClient>(), options);
  }

  // A stream script whose messages are given as binary.
  template <class Response>
  void scriptStream(const std::string& path, const std::vector<Response>& messages, json extra = json::object()) {
    // Turns each message into an object with its serialized bytes in base64, in delivery order.
    // The caller's extra fields, such as an error or trailers, are kept, while path, stream and
    // count are written over them.
    json items = json::array();
    // The double braces matter: nlohmann reads a list of key and value pairs as an object. With
    // single braces the entry would become an array of two strings.
    for (const Response& m : messages) items.push_back({{"messageBase64", base64(m.SerializeAsString())}});
    extra["path"] = path;
    extra["stream"] = items;
    // One test scripts StartRun twice and expects the second call to get the second script, so
    // each script is added with a count of one.
    extra["count"] = 1;
    server_->scripts().add(extra);
  }

  // Members are destroyed in reverse order, so this fixture lets go of its client first, then the
  // server, and removes the folder last. The server therefore never outlives the folder it was
  // started in.
  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  std::shared_ptr<connect::ConnectClient> rpc_;
};

// Walks one conversation through the calls in order and checks each reply as it comes. Every call
// is also recorded through note, and the end of the test compares that record with the server's
// log by position, so a call added here needs its own note in the same place.
TEST_F(AiServicesTest, AgentRunSummaryAndTitleCallsEndToEnd) {
  const AgentRunServiceClient runs(rpc_);
  std::vector<std::pair<std::string, std::string>> sent;  // path, request bytes, in call order
  // Serializes the request at once, so later changes to the object don't alter the record. The
  // path is completed from the short form: "AgentRunService/StartRun" becomes
  // "/pandrel.ai.v1.AgentRunService/StartRun".
  const auto note = [&](const char* method, const google::protobuf::Message& request) {
    sent.emplace_back(std::string("/pandrel.ai.v1.") + method, request.SerializeAsString());
  };

  // startRun: accepted, two texts and a tool-call step whose query is a Struct (scripted as JSON).
  ToolCall call;
  call.set_id("t1");
  call.set_name("search_messages");
  (*call.mutable_arguments()->mutable_fields())["query"].set_string_value("dinner plans");
  (*call.mutable_arguments()->mutable_fields())["limit"].set_number_value(5);
  // Holds the same two arguments as the Struct above, this time as JSON text, so both forms travel
  // in one message.
  call.set_arguments_json(R"({"query":"dinner plans","limit":5})");
  const std::vector<StartRunResponse> started = {
      withEvent<StartRunResponse>(1, [](RunEvent& e) { e.mutable_accepted()->set_run_id("r1"); }),
      withEvent<StartRunResponse>(2, [](RunEvent& e) { e.mutable_text()->set_content("Let me look"); }),
      withEvent<StartRunResponse>(3, [](RunEvent& e) { e.mutable_text()->set_content(" at your chats."); }),
      withEvent<StartRunResponse>(4, [&](RunEvent& e) {
        // This event needs the call built above, so its lambda captures by reference; it runs
        // inside withEvent, while call is still alive.
        e.mutable_tool_calls()->set_run_id("r1");
        e.mutable_tool_calls()->set_step_id("s1");
        *e.mutable_tool_calls()->add_calls() = call;
        e.mutable_tool_calls()->set_tool_context_chain_hash("");
      }),
  };
  // Written out by hand because scriptStream sends binary messages. Here each item sits under
  // "message" as proto JSON, so this stream covers the other way of scripting.
  json startScript = {{"path", "/pandrel.ai.v1.AgentRunService/StartRun"}, {"count", 1}, {"stream", json::array()}};
  for (const auto& m : started) startScript["stream"].push_back({{"message", asJSON(m)}});
  server_->scripts().add(startScript);

  StartRunRequest start;
  start.mutable_request()->set_idempotency_key("k1");
  start.mutable_request()->set_question("Where are we having dinner?");
  start.mutable_request()->mutable_context()->set_scope(CONVERSATION_SCOPE_CONVERSATION);
  // The scope chosen above is a single conversation, and this id names it.
  start.mutable_request()->mutable_context()->set_conversation_id("c1");
  note("AgentRunService/StartRun", start);
  const auto startRead = readAll(runs.startRun(), start);
  EXPECT_TRUE(startRead.sawHeaders);
  // Fatal on purpose: the loop below indexes the received messages by the scripted count, and
  // would run past the end if fewer had arrived.
  ASSERT_EQ(startRead.messages.size(), started.size());
  for (std::size_t i = 0; i < started.size(); ++i) EXPECT_TRUE(startRead.messages[i] == started[i]) << i;
  // Struct numbers are doubles, so the limit of 5 comes back through number_value(). Index 3 is
  // the fourth event, the one with the tool call.
  EXPECT_EQ(startRead.messages[3].event().tool_calls().calls(0).arguments().fields().at("limit").number_value(), 5);
  ASSERT_TRUE(startRead.end);
  EXPECT_EQ(startRead.end->code, Code::ok);
  // A stream that ended well carries both the ok code and no error object; the two are checked
  // apart.
  EXPECT_FALSE(startRead.end->error);

  // reportToolProgress: the default empty reply.
  ReportToolProgressRequest progress;
  progress.set_run_id("r1");
  progress.set_step_id("s1");
  // Names the tool call by the id it had in the event stream, "t1", under the same run and step
  // ids.
  progress.add_completed_tool_call_ids("t1");
  note("AgentRunService/ReportToolProgress", progress);
  EXPECT_TRUE(runs.reportToolProgress(progress).ok());

  // continueRun with the tool's result: thinking, text, done.
  const std::vector<ContinueRunResponse> continued = {
      withEvent<ContinueRunResponse>(5, [](RunEvent& e) { e.mutable_thinking()->set_content("Friday, 8 pm"); }),
      withEvent<ContinueRunResponse>(6, [](RunEvent& e) { e.mutable_text()->set_content("Friday at 8."); }),
      withEvent<ContinueRunResponse>(7, [](RunEvent& e) { e.mutable_done(); }),
  };
  // Sequences 5 to 7 carry on from the 4 that ended the first stream, as one run seen over two
  // calls.
  scriptStream("/pandrel.ai.v1.AgentRunService/ContinueRun", continued);
  ContinueRunRequest next;
  next.set_run_id("r1");
  next.set_step_id("s1");
  *next.mutable_request() = start.request();
  // The pointer refers to an element owned by next, so the fields set through it below become part
  // of the request that is sent.
  ToolResult* result = next.mutable_request()->add_tool_results();
  result->set_tool_call_id("t1");
  result->set_result(R"([{"text":"dinner Friday 8pm?"}])");
  result->mutable_telemetry()->set_elapsed_ms(12);
  result->mutable_telemetry()->set_conversation_exists(true);
  // The first stream ended with event 4, and the scripted continuation starts at 5.
  next.mutable_request()->set_last_event_sequence(4);
  note("AgentRunService/ContinueRun", next);
  const auto continueRead = readAll(runs.continueRun(), next);
  ASSERT_EQ(continueRead.messages.size(), continued.size());
  for (std::size_t i = 0; i < continued.size(); ++i) EXPECT_TRUE(continueRead.messages[i] == continued[i]) << i;
  EXPECT_EQ(continueRead.messages[0].event().event_case(), RunEvent::kThinking);
  // Calling mutable_done() without setting anything inside is enough to select that member of the
  // oneof, and the choice has to survive encoding although the event has no content.
  EXPECT_EQ(continueRead.messages[2].event().event_case(), RunEvent::kDone);
  ASSERT_TRUE(continueRead.end);
  EXPECT_EQ(continueRead.end->code, Code::ok);

  // streamRunEvents after 2: the later events.
  const std::vector<StreamRunEventsResponse> later = {
      withEvent<StreamRunEventsResponse>(3, [](RunEvent& e) { e.mutable_text()->set_content(" at your chats."); }),
      withEvent<StreamRunEventsResponse>(4, [](RunEvent& e) { e.mutable_done(); }),
  };
  scriptStream("/pandrel.ai.v1.AgentRunService/StreamRunEvents", later);
  StreamRunEventsRequest follow;
  follow.set_run_id("r1");
  // The scripted events start right after this, at 3. The value itself is checked at the end of
  // the test, through the logged request bytes.
  follow.set_after(2);
  note("AgentRunService/StreamRunEvents", follow);
  const auto followRead = readAll(runs.streamRunEvents(), follow);
  ASSERT_EQ(followRead.messages.size(), 2u);
  EXPECT_EQ(followRead.messages[0].event().sequence(), 3u);
  EXPECT_TRUE(followRead.messages[1] == later[1]);

  // cancelRun and cancelRunByKey.
  CancelRunRequest cancel;
  cancel.set_run_id("r1");
  note("AgentRunService/CancelRun", cancel);
  EXPECT_TRUE(runs.cancelRun(cancel).ok());
  CancelRunByKeyRequest cancelByKey;
  // Cancels by the key the first StartRun was sent with, where the call before it used the run id.
  cancelByKey.set_idempotency_key("k1");
  note("AgentRunService/CancelRunByKey", cancelByKey);
  EXPECT_TRUE(runs.cancelRunByKey(cancelByKey).ok());

  // A run that ends rate limited delivers its messages, then the error with its ErrorInfo.
  const std::vector<StartRunResponse> limited = {
      withEvent<StartRunResponse>(1, [](RunEvent& e) { e.mutable_accepted()->set_run_id("r2"); }),
      withEvent<StartRunResponse>(2, [](RunEvent& e) { e.mutable_text()->set_content("Let"); }),
  };
  // The error and trailers go in as extra fields beside the stream, so the two messages are
  // delivered before the call fails. The detail is given by type name and JSON value.
  scriptStream("/pandrel.ai.v1.AgentRunService/StartRun", limited,
               {{"error",
                 {{"code", "resource_exhausted"},
                  {"message", "too many runs"},
                  {"details",
                   {{{"type", "pandrel.common.v1.ErrorInfo"}, {"value", {{"reason", "ERROR_REASON_AI_RATE_LIMITED"}}}}}}}},
                {"trailers", {{"x-run-id", "r2"}}}});
  StartRunRequest again = start;
  // A copy of the first request under a new key, so the two StartRun entries in the log have
  // different bytes and a mix-up would show.
  again.mutable_request()->set_idempotency_key("k2");
  note("AgentRunService/StartRun", again);
  const auto limitedRead = readAll(runs.startRun(), again);
  // Messages that came before the error must still reach the caller; the failure doesn't discard
  // them.
  ASSERT_EQ(limitedRead.messages.size(), 2u);
  EXPECT_TRUE(limitedRead.messages[1] == limited[1]);
  // Checks that there is an end and that it has an error in one fatal step, because the lines
  // below dereference both.
  ASSERT_TRUE(limitedRead.end && limitedRead.end->error);
  EXPECT_EQ(limitedRead.end->code, Code::resourceExhausted);
  EXPECT_EQ(limitedRead.end->error->message, "too many runs");
  // The detail scripted as JSON comes back as a typed ErrorInfo, which lets the reason be compared
  // with the enum value instead of its name.
  const auto infos = limitedRead.end->error->unpackedDetails<common::v1::ErrorInfo>();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].reason(), common::v1::ERROR_REASON_AI_RATE_LIMITED);
  // A trailer's value is a list, as one name may occur several times, so even a single value is
  // compared as a vector of one.
  EXPECT_EQ(limitedRead.end->trailers.at("x-run-id"), std::vector<std::string>{"r2"});

  // summarize streams two texts.
  SummarizeResponse first;
  first.set_text("You planned dinner");
  SummarizeResponse second;
  second.set_text(" for Friday.");
  // The vector type is spelled out because a bare brace list would give the template nothing to
  // deduce Response from.
  scriptStream("/pandrel.ai.v1.SummaryService/Summarize", std::vector<SummarizeResponse>{first, second});
  SummarizeRequest summarize;
  SummaryMessage* line = summarize.add_messages();
  line->set_role(SUMMARY_ROLE_USER);
  line->set_content("hi");
  line->set_timestamp("");
  line->set_is_target(true);
  summarize.set_conversation_id("c1");
  note("SummaryService/Summarize", summarize);
  // The client is a temporary, which lasts until the end of the full expression and so until
  // readAll has drained the stream.
  const auto summaryRead = readAll(SummaryServiceClient(rpc_).summarize(), summarize);
  ASSERT_EQ(summaryRead.messages.size(), 2u);
  // Joined in arrival order; swapped texts would fail here, as the leading space belongs to the
  // second one.
  EXPECT_EQ(summaryRead.messages[0].text() + summaryRead.messages[1].text(), "You planned dinner for Friday.");
  EXPECT_EQ(summaryRead.end->code, Code::ok);

  // generateTitle answers "abc".
  server_->scripts().add({{"path", "/pandrel.ai.v1.TitleService/GenerateTitle"}, {"message", {{"title", "abc"}}}});
  GenerateTitleRequest title;
  title.set_question("Where are we having dinner?");
  title.set_answer("Friday at 8.");
  note("TitleService/GenerateTitle", title);
  const auto titled = TitleServiceClient(rpc_).generateTitle(title);
  ASSERT_TRUE(titled.ok());
  EXPECT_EQ(titled.message()->title(), "abc");

  // The log holds every call's path and request bytes, in order.
  std::vector<std::pair<std::string, std::string>> logged;
  for (const auto& entry : server_->requests().entries()) {
    // Entries without a message are passed over, so only requests with a recorded body are matched
    // against the calls noted above.
    if (entry.message) logged.emplace_back(entry.path, *entry.message);
  }
  // Nine calls were noted. The sizes must agree before the loop, which uses one index for both
  // lists.
  ASSERT_EQ(logged.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(logged[i].first, sent[i].first) << i;
    EXPECT_EQ(logged[i].second, sent[i].second) << logged[i].first;
  }
}

// Feeds the clients broken bodies under a successful HTTP status, first for a unary call and then
// for a stream, and expects an error each time. For the stream, what was whole before the break
// must still be delivered.
TEST_F(AiServicesTest, UndecodableRepliesEndTheCallWithAnError) {
  const auto reply = [&](const std::string& path, const std::string& contentType, const std::string& body) {
    devserver::Fault fault;
    fault.kind = devserver::Fault::Kind::status;
    fault.path = path;
    // Good for one use, since each case adds its own fault on the same path and must not meet the
    // body of the case before.
    fault.remaining = 1;
    // With status 200 the HTTP layer reports success, so the error can come only from reading the
    // body.
    fault.status = 200;
    fault.contentType = contentType;
    fault.body = body;
    server_->faults().add(fault);
  };
  // Builds one Connect stream frame: a flags byte of zero, the length in four bytes with the
  // highest first, then the payload. The announced length is separate from the payload's size so
  // that a frame can promise more than it holds. An announced 7 gives the header 00 00 00 00 07.
  const auto frame = [](const std::string& payload, std::size_t announced) {
    std::string out(1, '\0');
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((announced >> (8 * i)) & 0xFF));
    return out + payload;
  };
  const std::string titlePath = "/pandrel.ai.v1.TitleService/GenerateTitle";
  const std::string summarizePath = "/pandrel.ai.v1.SummaryService/Summarize";

  struct UnaryCase {
    const char* name;
    std::string body;
  };
  // Byte 0A opens field 1 with a length. The first body promises 5 bytes and holds 2. In the
  // second, C3 starts a two-byte character but 28 cannot continue it. In the third the field is
  // complete, then 80 starts a tag that says another byte follows, and none does. The literals are
  // split because a hex escape would otherwise swallow the letters a and b as digits.
  for (const UnaryCase& c : std::vector<UnaryCase>{{"truncated", std::string("\x0A\x05" "ab")},
                                                   {"not UTF-8", std::string("\x0A\x02\xC3\x28", 4)},
                                                   {"cut inside a tag", std::string("\x0A\x03" "abc\x80")}}) {
    // Adds the case's name to any failure inside this turn of the loop.
    SCOPED_TRACE(c.name);
    reply(titlePath, "application/proto", c.body);
    const auto result = TitleServiceClient(rpc_).generateTitle({});
    EXPECT_FALSE(result.ok());
    // Fatal if the error is missing. Which code it carries is left open: the next check only rules
    // out ok.
    ASSERT_NE(result.error(), nullptr);
    EXPECT_NE(result.code, Code::ok);
  }

  SummarizeResponse whole;
  whole.set_text("whole");
  // A sound frame whose announced length matches its payload. It comes first in every stream body
  // below.
  const std::string good = frame(whole.SerializeAsString(), whole.ByteSizeLong());
  struct StreamCase {
    const char* name;
    std::string body;
  };
  // The first case breaks the framing: 7 bytes are announced and 2 follow. The other two frames
  // are complete, with 4 bytes announced and present, and break only when the message is decoded:
  // one has invalid text, the other a field that claims 5 bytes and has 2.
  for (const StreamCase& c :
       std::vector<StreamCase>{{"cut frame", good + frame("\x0A\x05", 7)},
                               {"message not UTF-8", good + frame(std::string("\x0A\x02\xC3\x28", 4), 4)},
                               {"truncated message", good + frame("\x0A\x05" "ab", 4)}}) {
    SCOPED_TRACE(c.name);
    reply(summarizePath, "application/connect+proto", c.body);
    const auto read = readAll(SummaryServiceClient(rpc_).summarize(), SummarizeRequest());
    // The whole first message arrives; nothing of the broken one does.
    ASSERT_EQ(read.messages.size(), 1u);
    EXPECT_TRUE(read.messages[0] == whole);
    ASSERT_TRUE(read.end);
    EXPECT_NE(read.end->code, Code::ok);
    // A broken body must leave an error object as well as a code, and the end itself must still be
    // reported rather than the stream just stopping.
    EXPECT_TRUE(read.end->error);
  }
}

// The configuration a service would send, written by hand as proto JSON.
constexpr const char* kConfigJSON = R"({"config": {
  "version": 4,
  "tools": {"getMessages": {"defaultLimit": 20, "maxLimit": 100},
            "search": {"defaultLimit": 10, "maxLimit": 50, "defaultContextSize": 2, "maxContextSize": 8},
            "searchHits": {"maxLimit": 50}, "keywordSearch": {"defaultLimit": 5}, "semanticSearch": {},
            "getAttachments": {"defaultLimit": 3, "maxLimit": 9}, "extractLinks": {"maxLimit": 30}},
  "agent": {"maxToolRounds": 6, "historyMaxTurns": 12, "historyMaxCharsPerMessage": 2000,
            "messageTextMaxChars": 4000, "toolResultMaxChars": 16000, "maxMatchGroups": 5, "maxContextMessages": 40},
  "summarize": {"maxOutputTokens": 400, "truncateInputTokens": 8000},
  "models": {"workloads": {
    "agentReply": {"defaultModelId": "m-large", "allowedModelIds": ["m-large", "m-small"],
                   "reasoningEffort": "REASONING_EFFORT_MEDIUM", "serviceTier": "SERVICE_TIER_FAST",
                   "verbosity": "VERBOSITY_LOW"},
    "agentContextCompaction": {"defaultModelId": "m-small", "promptVersion": ""},
    "messageSummary": {"defaultModelId": "m-small", "reasoningEffort": "REASONING_EFFORT_NONE"},
    "chatTitle": {"defaultModelId": "m-tiny", "verbosity": "VERBOSITY_HIGH"},
    "conversationInsights": {"defaultModelId": "m-large", "promptVersion": "p3", "schemaVersion": "s2",
                             "maxSelectedConversations": 0},
    "conversationInsightsExtract": {"defaultModelId": "m-small", "serviceTier": "SERVICE_TIER_FLEX"},
    "todayPlans": {"defaultModelId": "m-small", "reasoningEffort": "REASONING_EFFORT_MAX"},
    "onThisDayStory": {"defaultModelId": "m-large", "maxSelectedConversations": 3}}},
  "responseTime": {"countLongGapsAsNewTopicAware": true},
  "suggestedPrompts": {
    "featuredCardCount": 2,
    "categories": [
      {"id": "none", "title": "Catch up", "symbol": "sparkles", "scope": "SUGGESTED_PROMPT_SCOPE_HOME",
       "audience": "SUGGESTED_PROMPT_AUDIENCE_ANY", "trigger": {"none": {}}, "enabled": true,
       "prompts": [{"text": "What did I miss?", "fallback": ""}]},
      {"id": "plans", "title": "Plans", "symbol": "calendar", "featuredSymbol": "",
       "trigger": {"keywords": {"keywords": ["dinner", "tomorrow"]}}, "enabled": true},
      {"id": "media", "title": "Photos", "symbol": "photo", "trigger": {"sharedMedia": {}}},
      {"id": "history", "title": "Memories", "symbol": "clock", "scope": "SUGGESTED_PROMPT_SCOPE_CONVERSATION",
       "audience": "SUGGESTED_PROMPT_AUDIENCE_DIRECT", "trigger": {"threadHistory": {}}},
      {"id": "group", "title": "The group", "symbol": "people", "audience": "SUGGESTED_PROMPT_AUDIENCE_GROUP",
       "trigger": {"groupChat": {}}},
      {"id": "any", "title": "Anything", "symbol": "dot", "trigger": {}}],
    "genericPrompts": {"title": "Ask", "symbol": "bubble", "direct": [{"text": "Summarise"}],
                       "group": [{"text": "Who said what?", "fallback": "Summarise"}]},
    "highlightTemplates": {"person": ["{name} made you laugh"], "group": ["{group} planned a trip"]}}}})";

// The same configuration built in code.
GetConfigResponse builtConfig() {
  // Has to match kConfigJSON field by field, including what the JSON leaves out, because the test
  // compares the two trees as a whole. Change both together.
  GetConfigResponse response;
  AIConfig& config = *response.mutable_config();
  config.set_version(4);
  ToolLimits& tools = *config.mutable_tools();
  tools.mutable_get_messages()->set_default_limit(20);
  tools.mutable_get_messages()->set_max_limit(100);
  tools.mutable_search()->set_default_limit(10);
  tools.mutable_search()->set_max_limit(50);
  tools.mutable_search()->set_default_context_size(2);
  tools.mutable_search()->set_max_context_size(8);
  tools.mutable_search_hits()->set_max_limit(50);
  tools.mutable_keyword_search()->set_default_limit(5);
  // The call is made for its effect: it creates the section without setting anything in it, which
  // matches the empty object in the JSON.
  tools.mutable_semantic_search();
  tools.mutable_get_attachments()->set_default_limit(3);
  tools.mutable_get_attachments()->set_max_limit(9);
  tools.mutable_extract_links()->set_max_limit(30);
  AgentLimits& agent = *config.mutable_agent();
  agent.set_max_tool_rounds(6);
  agent.set_history_max_turns(12);
  agent.set_history_max_chars_per_message(2000);
  agent.set_message_text_max_chars(4000);
  agent.set_tool_result_max_chars(16000);
  agent.set_max_match_groups(5);
  agent.set_max_context_messages(40);
  config.mutable_summarize()->set_max_output_tokens(400);
  config.mutable_summarize()->set_truncate_input_tokens(8000);

  ModelWorkloads& workloads = *config.mutable_models()->mutable_workloads();
  WorkloadModelConfig& reply = *workloads.mutable_agent_reply();
  reply.set_default_model_id("m-large");
  // Repeated fields compare in order, so these two follow the order of the JSON array. The default
  // model is listed among the allowed ones too.
  reply.add_allowed_model_ids("m-large");
  reply.add_allowed_model_ids("m-small");
  reply.set_reasoning_effort(REASONING_EFFORT_MEDIUM);
  reply.set_service_tier(SERVICE_TIER_FAST);
  reply.set_verbosity(VERBOSITY_LOW);
  workloads.mutable_agent_context_compaction()->set_default_model_id("m-small");
  workloads.mutable_agent_context_compaction()->set_prompt_version("");
  workloads.mutable_message_summary()->set_default_model_id("m-small");
  workloads.mutable_message_summary()->set_reasoning_effort(REASONING_EFFORT_NONE);
  workloads.mutable_chat_title()->set_default_model_id("m-tiny");
  workloads.mutable_chat_title()->set_verbosity(VERBOSITY_HIGH);
  WorkloadModelConfig& insights = *workloads.mutable_conversation_insights();
  insights.set_default_model_id("m-large");
  insights.set_prompt_version("p3");
  insights.set_schema_version("s2");
  // Zero is set explicitly because the JSON writes it out; the test later checks that the field
  // counts as present, not just that it reads as zero.
  insights.set_max_selected_conversations(0);
  workloads.mutable_conversation_insights_extract()->set_default_model_id("m-small");
  workloads.mutable_conversation_insights_extract()->set_service_tier(SERVICE_TIER_FLEX);
  workloads.mutable_today_plans()->set_default_model_id("m-small");
  workloads.mutable_today_plans()->set_reasoning_effort(REASONING_EFFORT_MAX);
  workloads.mutable_on_this_day_story()->set_default_model_id("m-large");
  workloads.mutable_on_this_day_story()->set_max_selected_conversations(3);
  config.mutable_response_time()->set_count_long_gaps_as_new_topic_aware(true);

  SuggestedPrompts& prompts = *config.mutable_suggested_prompts();
  prompts.set_featured_card_count(2);
  // Adds a category with the three fields all of them have and returns it for the rest. The
  // pointer stays valid while more categories are added, since a repeated message field keeps its
  // elements in place. Calls must follow the order of the JSON array.
  const auto category = [&](const char* id, const char* title, const char* symbol) {
    SuggestedPromptCategory* c = prompts.add_categories();
    c->set_id(id);
    c->set_title(title);
    c->set_symbol(symbol);
    return c;
  };
  SuggestedPromptCategory* none = category("none", "Catch up", "sparkles");
  none->set_scope(SUGGESTED_PROMPT_SCOPE_HOME);
  none->set_audience(SUGGESTED_PROMPT_AUDIENCE_ANY);
  // Selects the trigger kind called none, which differs from a trigger with no kind selected, as
  // in the last category.
  none->mutable_trigger()->mutable_none();
  none->set_enabled(true);
  SuggestedPrompt* missed = none->add_prompts();
  missed->set_text("What did I miss?");
  missed->set_fallback("");
  SuggestedPromptCategory* plans = category("plans", "Plans", "calendar");
  plans->set_featured_symbol("");
  plans->mutable_trigger()->mutable_keywords()->add_keywords("dinner");
  plans->mutable_trigger()->mutable_keywords()->add_keywords("tomorrow");
  plans->set_enabled(true);
  // Scope, audience and enabled stay unset here, as they are in the JSON.
  category("media", "Photos", "photo")->mutable_trigger()->mutable_shared_media();
  SuggestedPromptCategory* history = category("history", "Memories", "clock");
  history->set_scope(SUGGESTED_PROMPT_SCOPE_CONVERSATION);
  history->set_audience(SUGGESTED_PROMPT_AUDIENCE_DIRECT);
  history->mutable_trigger()->mutable_thread_history();
  SuggestedPromptCategory* group = category("group", "The group", "people");
  group->set_audience(SUGGESTED_PROMPT_AUDIENCE_GROUP);
  group->mutable_trigger()->mutable_group_chat();
  // Creates the trigger but picks no kind, the counterpart of an empty trigger object; it reads
  // back as KIND_NOT_SET.
  category("any", "Anything", "dot")->mutable_trigger();
  GenericPrompts& generic = *prompts.mutable_generic_prompts();
  generic.set_title("Ask");
  generic.set_symbol("bubble");
  generic.add_direct()->set_text("Summarise");
  SuggestedPrompt* who = generic.add_group();
  who->set_text("Who said what?");
  who->set_fallback("Summarise");
  // The braces are ordinary characters in the text and must come through unchanged.
  prompts.mutable_highlight_templates()->add_person("{name} made you laugh");
  prompts.mutable_highlight_templates()->add_group("{group} planned a trip");
  return response;
}

// The server gets the JSON text and the client decodes its reply; the result must equal a tree
// built through the setters. The two share no code for filling in fields, so a name or number
// wrong on one side shows up as a difference.
TEST_F(AiServicesTest, ConfigurationArrivesAsTheSameTreeBuiltInCode) {
  json script = {{"path", "/pandrel.ai.v1.AIConfigService/GetConfig"}};
  script["message"] = json::parse(kConfigJSON);
  server_->scripts().add(script);

  const auto reply = AIConfigServiceClient(rpc_).getConfig({});
  // The streamed text is evaluated only when the assertion fails, which is when error() has
  // something to point to. Its message is optional, hence the fallback.
  ASSERT_TRUE(reply.ok()) << reply.error()->message.value_or("");
  const GetConfigResponse expected = builtConfig();
  EXPECT_TRUE(*reply.message() == expected);
  // Every section, every workload and a category of each trigger kind came through.
  const AIConfig& config = reply.message()->config();
  EXPECT_TRUE(config.has_tools() && config.has_agent() && config.has_summarize() && config.has_models() &&
              config.has_response_time() && config.has_suggested_prompts());
  const auto& workloads = config.models().workloads();
  EXPECT_TRUE(workloads.has_agent_reply() && workloads.has_agent_context_compaction() &&
              workloads.has_message_summary() && workloads.has_chat_title() && workloads.has_conversation_insights() &&
              workloads.has_conversation_insights_extract() && workloads.has_today_plans() &&
              workloads.has_on_this_day_story());
  std::vector<SuggestedPromptTrigger::KindCase> kinds;
  for (const auto& category : config.suggested_prompts().categories()) kinds.push_back(category.trigger().kind_case());
  // Listed in category order, so this checks both the kinds and their positions. The last has a
  // trigger without a kind.
  EXPECT_EQ(kinds, (std::vector<SuggestedPromptTrigger::KindCase>{
                       SuggestedPromptTrigger::kNone, SuggestedPromptTrigger::kKeywords,
                       SuggestedPromptTrigger::kSharedMedia, SuggestedPromptTrigger::kThreadHistory,
                       SuggestedPromptTrigger::kGroupChat, SuggestedPromptTrigger::KIND_NOT_SET}));
  // Presence is tested by itself, because the value 0 would read the same if the field had been
  // dropped.
  EXPECT_TRUE(workloads.conversation_insights().has_max_selected_conversations());
  // Index 1 is the "plans" category, the one that sets a featured symbol.
  EXPECT_TRUE(config.suggested_prompts().categories(1).has_featured_symbol());
}

// Runs three unary calls with large nested requests. Along the way it checks that a field the
// client doesn't know survives decoding and encoding, and at the end that the log holds the exact
// bytes of all three requests.
TEST_F(AiServicesTest, InsightsPlansAndStoriesEndToEnd) {
  // A full insight request.
  GenerateInsightsRequest request;
  request.set_conversation_id("c1");
  InsightConversation& conversation = *request.mutable_conversation();
  conversation.add_participant_names("Ana");
  conversation.set_is_group_chat(false);
  conversation.set_total_messages(1200);
  conversation.set_first_message_date("2021-03-04");
  ComputedMetrics& metrics = *request.mutable_computed_metrics();
  metrics.set_sent_count(600);
  metrics.set_received_count(600);
  // An explicit zero, unlike a value that was never given; the end of the test checks that the
  // difference reaches the server.
  metrics.set_user_reply_p75_minutes(0);
  metrics.set_other_reply_p75_minutes(42);
  metrics.set_span_month_count(33);
  EvidenceDiagnostics& diagnostics = *request.mutable_evidence_diagnostics();
  diagnostics.set_selection_mode(EVIDENCE_SELECTION_MODE_BUDGETED);
  diagnostics.set_source_message_count(1200);
  diagnostics.set_burst_lane_count(0);
  diagnostics.set_timeline_fallback_used(true);
  diagnostics.set_selected_newest_quartile_count(77);
  request.add_your_words_candidates("no worries");
  PhraseExamples& phrase = *request.add_your_words_examples();
  phrase.set_phrase("no worries");
  PhraseExample& example = *phrase.add_examples();
  example.set_message_id("m9");
  example.set_text("no worries at all");
  example.set_sender("me");
  example.set_before("sorry I'm late");
  example.set_before_message_id("m8");
  InsightTurn& turn = *request.add_messages();
  // One turn stands for two messages here, so it carries both ids, the same two that the phrase
  // example refers to.
  turn.add_message_ids("m8");
  turn.add_message_ids("m9");
  turn.set_content("no worries at all");
  turn.set_speaker_role(SPEAKER_ROLE_SELF);
  turn.set_is_from_me(true);
  // The same instant as the ISO text below, in seconds since 1970.
  turn.set_sent_at(1700000000);
  turn.set_sent_at_iso("2023-11-14T22:13:20Z");

  // The answer carries reserved field 17 inside its artifact.
  InsightsArtifact artifact;
  artifact.set_preview_summary("Close friends");
  artifact.add_summary_paragraphs("You two talk most evenings.");
  artifact.mutable_relationship()->add_highlights("shared jokes");
  artifact.mutable_relationship()->set_confidence(0.75);
  ConversationFlowScore& score = *artifact.add_conversation_flow_scores();
  score.set_kind(CONVERSATION_FLOW_SCORE_KIND_WARMTH_SHOWN);
  score.set_user_score(0.6);
  score.set_other_score(0.7);
  artifact.add_memories()->set_description("the lake trip");
  artifact.set_extract_model_id("");
  artifact.set_analysis_mode(ANALYSIS_MODE_CHUNKED);
  artifact.set_source_message_count(300);
  // The tag is a varint: 88 gives 8 and says another byte follows, 01 adds 128, which makes 136.
  // That is 17 times 8 with wire type 0, so field 17 as a varint, and 05 is its value.
  const std::string reserved17 = std::string("\x88\x01\x05", 3);
  const std::string artifactBytes = artifact.SerializeAsString() + reserved17;
  std::string answer = std::string(1, '\x0A');
  // Wraps the artifact by hand as field 1 of the response. The length is written as a single byte,
  // which is a valid varint only below 128, so the artifact has to stay that short; a longer one
  // would need a second length byte.
  answer.push_back(static_cast<char>(artifactBytes.size()));
  answer += artifactBytes;
  // Has to be binary: proto JSON has no way to write a field the schema doesn't define.
  server_->scripts().add({{"path", "/pandrel.ai.v1.InsightService/GenerateInsights"},
                          {"messageBase64", base64(answer)}});

  const auto insights = InsightServiceClient(rpc_).generateInsights(request);
  ASSERT_TRUE(insights.ok()) << insights.error()->message.value_or("");
  const InsightsArtifact& arrived = insights.message()->artifact();
  EXPECT_EQ(arrived.preview_summary(), "Close friends");
  // Asks whether the field is present, which a plain read of its value could not tell.
  EXPECT_TRUE(arrived.has_extract_model_id());
  EXPECT_EQ(arrived.memories(0).description(), "the lake trip");
  // The one unknown field is the appended 17; the parser keeps it instead of dropping it.
  EXPECT_EQ(arrived.GetReflection()->GetUnknownFields(arrived).field_count(), 1);
  EXPECT_FALSE(arrived == artifact);  // the kept field counts
  const std::string reencoded = arrived.SerializeAsString();
  // Works byte for byte because protobuf writes unknown fields after the known ones, which is
  // where the field was appended.
  EXPECT_EQ(reencoded, artifactBytes);
  EXPECT_EQ(reencoded.substr(reencoded.size() - 3), reserved17);

  // Plans: a decision with a plan and one without.
  CheckTodayPlansRequest plans;
  PlanCandidate& candidate = *plans.add_candidates();
  candidate.set_id("c1");
  candidate.set_reader_name("Sam");
  candidate.add_others("Ana");
  // Refers to an element inside plans. The story request below copies it, so plans has to stay
  // alive until then.
  DayMessageLine& line = *candidate.add_lines();
  line.set_sent_at("09:12");
  line.set_sender("Ana");
  line.set_text("dinner at 8?");
  line.set_has_attachment(false);
  candidate.set_marked_index(0);
  // A second candidate with only an id, to be answered by the decision that has no plan.
  plans.add_candidates()->set_id("c2");
  CheckTodayPlansResponse decisions;
  PlanDecision& settled = *decisions.add_decisions();
  settled.set_id("c1");
  settled.mutable_plan()->set_date("2026-12-16");
  settled.mutable_plan()->set_title("Dinner with Ana");
  // Leaves the plan unset, so the reply has to keep a missing plan apart from an empty one.
  decisions.add_decisions()->set_id("c2");
  server_->scripts().add({{"path", "/pandrel.ai.v1.HomeDailyService/CheckTodayPlans"},
                          {"message", asJSON(decisions)}});
  // One client serves both calls to this service.
  const HomeDailyServiceClient daily(rpc_);
  const auto decided = daily.checkTodayPlans(plans);
  ASSERT_TRUE(decided.ok());
  EXPECT_TRUE(*decided.message() == decisions);
  EXPECT_TRUE(decided.message()->decisions(0).has_plan());
  EXPECT_FALSE(decided.message()->decisions(1).has_plan());

  // A story.
  WriteOnThisDayStoryRequest storyRequest;
  storyRequest.set_reader_name("Sam");
  storyRequest.add_others("Ana");
  storyRequest.set_years_ago(3);
  *storyRequest.add_lines() = line;
  WriteOnThisDayStoryResponse story;
  story.set_title("Three years ago");
  StorySentence& sentence = *story.add_sentences();
  sentence.set_text("You planned dinner.");
  sentence.add_line_indexes(0);
  sentence.add_line_indexes(2);
  // Scripted as binary, whereas the plans reply went in as JSON, so this service's replies are
  // read from both forms.
  server_->scripts().add({{"path", "/pandrel.ai.v1.HomeDailyService/WriteOnThisDayStory"},
                          {"messageBase64", base64(story.SerializeAsString())}});
  const auto written = daily.writeOnThisDayStory(storyRequest);
  ASSERT_TRUE(written.ok());
  EXPECT_TRUE(*written.message() == story);

  // Each request arrived as the client encoded it.
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"/pandrel.ai.v1.InsightService/GenerateInsights", request.SerializeAsString()},
      {"/pandrel.ai.v1.HomeDailyService/CheckTodayPlans", plans.SerializeAsString()},
      {"/pandrel.ai.v1.HomeDailyService/WriteOnThisDayStory", storyRequest.SerializeAsString()}};
  std::vector<std::pair<std::string, std::string>> logged;
  for (const auto& entry : server_->requests().entries()) {
    if (entry.message) logged.emplace_back(entry.path, *entry.message);
  }
  // Comparing whole vectors covers the number of calls, their order, paths and bytes at once.
  EXPECT_EQ(logged, sent);
  GenerateInsightsRequest loggedRequest;
  // Decodes the logged bytes as the receiving side would. The check above doesn't stop the test,
  // so at(0) is used: it throws on an empty log instead of reading past the end.
  ASSERT_TRUE(loggedRequest.ParseFromString(logged.at(0).second));
  // The zero set at the start was sent as a value and not left out as a default.
  EXPECT_TRUE(loggedRequest.computed_metrics().has_user_reply_p75_minutes());
  EXPECT_TRUE(loggedRequest == request);
}

}  // namespace
}  // namespace pandrel
