// The assistant's agent-run, summary and title clients end to end: the generated clients over the
// Connect client and libcurl, against the stand-in service on 127.0.0.1 answering from scripts.

#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "ai/v1/agent_run.pandrel.h"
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

std::string base64(const std::string& bytes) {
  return crypto::base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// A message as the scripts take it in proto JSON.
json asJSON(const google::protobuf::Message& message) {
  std::string text;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(message, &text).ok());
  return json::parse(text);
}

// Everything a server stream delivered: its messages in order and how it ended.
template <class Response>
struct StreamRead {
  bool sawHeaders = false;
  std::vector<Response> messages;
  std::optional<typename rpc::StreamResult<Response>::Complete> end;
};

template <class Request, class Response>
StreamRead<Response> readAll(rpc::ServerStream<Request, Response> stream, const Request& request) {
  stream.send(request);
  StreamRead<Response> read;
  while (auto result = stream.receive()) {
    if (std::holds_alternative<typename rpc::StreamResult<Response>::HeadersReceived>(result->value)) {
      read.sawHeaders = true;
    } else if (auto* message = std::get_if<Response>(&result->value)) {
      read.messages.push_back(std::move(*message));
    } else {
      read.end = std::get<typename rpc::StreamResult<Response>::Complete>(result->value);
    }
  }
  return read;
}

template <class Response>
Response withEvent(std::uint64_t sequence, const std::function<void(RunEvent&)>& fill) {
  Response response;
  response.mutable_event()->set_sequence(sequence);
  fill(*response.mutable_event());
  return response;
}

class AiServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = devserver::startDevServer(folder_.path());
    connect::ConnectClientOptions options;
    options.baseURL = server_->baseURL();
    rpc_ = std::make_shared<connect::ConnectClient>(std::make_shared<connect::CurlHTTPClient>(), options);
  }

  // A stream script whose messages are given as binary.
  template <class Response>
  void scriptStream(const std::string& path, const std::vector<Response>& messages, json extra = json::object()) {
    json items = json::array();
    for (const Response& m : messages) items.push_back({{"messageBase64", base64(m.SerializeAsString())}});
    extra["path"] = path;
    extra["stream"] = items;
    extra["count"] = 1;
    server_->scripts().add(extra);
  }

  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  std::shared_ptr<connect::ConnectClient> rpc_;
};

TEST_F(AiServicesTest, AgentRunSummaryAndTitleCallsEndToEnd) {
  const AgentRunServiceClient runs(rpc_);
  std::vector<std::pair<std::string, std::string>> sent;  // path, request bytes, in call order
  const auto note = [&](const char* method, const google::protobuf::Message& request) {
    sent.emplace_back(std::string("/pandrel.ai.v1.") + method, request.SerializeAsString());
  };

  // startRun: accepted, two texts and a tool-call step whose query is a Struct (scripted as JSON).
  ToolCall call;
  call.set_id("t1");
  call.set_name("search_messages");
  (*call.mutable_arguments()->mutable_fields())["query"].set_string_value("dinner plans");
  (*call.mutable_arguments()->mutable_fields())["limit"].set_number_value(5);
  call.set_arguments_json(R"({"query":"dinner plans","limit":5})");
  const std::vector<StartRunResponse> started = {
      withEvent<StartRunResponse>(1, [](RunEvent& e) { e.mutable_accepted()->set_run_id("r1"); }),
      withEvent<StartRunResponse>(2, [](RunEvent& e) { e.mutable_text()->set_content("Let me look"); }),
      withEvent<StartRunResponse>(3, [](RunEvent& e) { e.mutable_text()->set_content(" at your chats."); }),
      withEvent<StartRunResponse>(4, [&](RunEvent& e) {
        e.mutable_tool_calls()->set_run_id("r1");
        e.mutable_tool_calls()->set_step_id("s1");
        *e.mutable_tool_calls()->add_calls() = call;
        e.mutable_tool_calls()->set_tool_context_chain_hash("");
      }),
  };
  json startScript = {{"path", "/pandrel.ai.v1.AgentRunService/StartRun"}, {"count", 1}, {"stream", json::array()}};
  for (const auto& m : started) startScript["stream"].push_back({{"message", asJSON(m)}});
  server_->scripts().add(startScript);

  StartRunRequest start;
  start.mutable_request()->set_idempotency_key("k1");
  start.mutable_request()->set_question("Where are we having dinner?");
  start.mutable_request()->mutable_context()->set_scope(CONVERSATION_SCOPE_CONVERSATION);
  start.mutable_request()->mutable_context()->set_conversation_id("c1");
  note("AgentRunService/StartRun", start);
  const auto startRead = readAll(runs.startRun(), start);
  EXPECT_TRUE(startRead.sawHeaders);
  ASSERT_EQ(startRead.messages.size(), started.size());
  for (std::size_t i = 0; i < started.size(); ++i) EXPECT_TRUE(startRead.messages[i] == started[i]) << i;
  EXPECT_EQ(startRead.messages[3].event().tool_calls().calls(0).arguments().fields().at("limit").number_value(), 5);
  ASSERT_TRUE(startRead.end);
  EXPECT_EQ(startRead.end->code, Code::ok);
  EXPECT_FALSE(startRead.end->error);

  // reportToolProgress: the default empty reply.
  ReportToolProgressRequest progress;
  progress.set_run_id("r1");
  progress.set_step_id("s1");
  progress.add_completed_tool_call_ids("t1");
  note("AgentRunService/ReportToolProgress", progress);
  EXPECT_TRUE(runs.reportToolProgress(progress).ok());

  // continueRun with the tool's result: thinking, text, done.
  const std::vector<ContinueRunResponse> continued = {
      withEvent<ContinueRunResponse>(5, [](RunEvent& e) { e.mutable_thinking()->set_content("Friday, 8 pm"); }),
      withEvent<ContinueRunResponse>(6, [](RunEvent& e) { e.mutable_text()->set_content("Friday at 8."); }),
      withEvent<ContinueRunResponse>(7, [](RunEvent& e) { e.mutable_done(); }),
  };
  scriptStream("/pandrel.ai.v1.AgentRunService/ContinueRun", continued);
  ContinueRunRequest next;
  next.set_run_id("r1");
  next.set_step_id("s1");
  *next.mutable_request() = start.request();
  ToolResult* result = next.mutable_request()->add_tool_results();
  result->set_tool_call_id("t1");
  result->set_result(R"([{"text":"dinner Friday 8pm?"}])");
  result->mutable_telemetry()->set_elapsed_ms(12);
  result->mutable_telemetry()->set_conversation_exists(true);
  next.mutable_request()->set_last_event_sequence(4);
  note("AgentRunService/ContinueRun", next);
  const auto continueRead = readAll(runs.continueRun(), next);
  ASSERT_EQ(continueRead.messages.size(), continued.size());
  for (std::size_t i = 0; i < continued.size(); ++i) EXPECT_TRUE(continueRead.messages[i] == continued[i]) << i;
  EXPECT_EQ(continueRead.messages[0].event().event_case(), RunEvent::kThinking);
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
  cancelByKey.set_idempotency_key("k1");
  note("AgentRunService/CancelRunByKey", cancelByKey);
  EXPECT_TRUE(runs.cancelRunByKey(cancelByKey).ok());

  // A run that ends rate limited delivers its messages, then the error with its ErrorInfo.
  const std::vector<StartRunResponse> limited = {
      withEvent<StartRunResponse>(1, [](RunEvent& e) { e.mutable_accepted()->set_run_id("r2"); }),
      withEvent<StartRunResponse>(2, [](RunEvent& e) { e.mutable_text()->set_content("Let"); }),
  };
  scriptStream("/pandrel.ai.v1.AgentRunService/StartRun", limited,
               {{"error",
                 {{"code", "resource_exhausted"},
                  {"message", "too many runs"},
                  {"details",
                   {{{"type", "pandrel.common.v1.ErrorInfo"}, {"value", {{"reason", "ERROR_REASON_AI_RATE_LIMITED"}}}}}}}},
                {"trailers", {{"x-run-id", "r2"}}}});
  StartRunRequest again = start;
  again.mutable_request()->set_idempotency_key("k2");
  note("AgentRunService/StartRun", again);
  const auto limitedRead = readAll(runs.startRun(), again);
  ASSERT_EQ(limitedRead.messages.size(), 2u);
  EXPECT_TRUE(limitedRead.messages[1] == limited[1]);
  ASSERT_TRUE(limitedRead.end && limitedRead.end->error);
  EXPECT_EQ(limitedRead.end->code, Code::resourceExhausted);
  EXPECT_EQ(limitedRead.end->error->message, "too many runs");
  const auto infos = limitedRead.end->error->unpackedDetails<common::v1::ErrorInfo>();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].reason(), common::v1::ERROR_REASON_AI_RATE_LIMITED);
  EXPECT_EQ(limitedRead.end->trailers.at("x-run-id"), std::vector<std::string>{"r2"});

  // summarize streams two texts.
  SummarizeResponse first;
  first.set_text("You planned dinner");
  SummarizeResponse second;
  second.set_text(" for Friday.");
  scriptStream("/pandrel.ai.v1.SummaryService/Summarize", std::vector<SummarizeResponse>{first, second});
  SummarizeRequest summarize;
  SummaryMessage* line = summarize.add_messages();
  line->set_role(SUMMARY_ROLE_USER);
  line->set_content("hi");
  line->set_timestamp("");
  line->set_is_target(true);
  summarize.set_conversation_id("c1");
  note("SummaryService/Summarize", summarize);
  const auto summaryRead = readAll(SummaryServiceClient(rpc_).summarize(), summarize);
  ASSERT_EQ(summaryRead.messages.size(), 2u);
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
    if (entry.message) logged.emplace_back(entry.path, *entry.message);
  }
  ASSERT_EQ(logged.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(logged[i].first, sent[i].first) << i;
    EXPECT_EQ(logged[i].second, sent[i].second) << logged[i].first;
  }
}

TEST_F(AiServicesTest, UndecodableRepliesEndTheCallWithAnError) {
  const auto reply = [&](const std::string& path, const std::string& contentType, const std::string& body) {
    devserver::Fault fault;
    fault.kind = devserver::Fault::Kind::status;
    fault.path = path;
    fault.remaining = 1;
    fault.status = 200;
    fault.contentType = contentType;
    fault.body = body;
    server_->faults().add(fault);
  };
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
  for (const UnaryCase& c : std::vector<UnaryCase>{{"truncated", std::string("\x0A\x05" "ab")},
                                                   {"not UTF-8", std::string("\x0A\x02\xC3\x28", 4)},
                                                   {"cut inside a tag", std::string("\x0A\x03" "abc\x80")}}) {
    SCOPED_TRACE(c.name);
    reply(titlePath, "application/proto", c.body);
    const auto result = TitleServiceClient(rpc_).generateTitle({});
    EXPECT_FALSE(result.ok());
    ASSERT_NE(result.error(), nullptr);
    EXPECT_NE(result.code, Code::ok);
  }

  SummarizeResponse whole;
  whole.set_text("whole");
  const std::string good = frame(whole.SerializeAsString(), whole.ByteSizeLong());
  struct StreamCase {
    const char* name;
    std::string body;
  };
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
    EXPECT_TRUE(read.end->error);
  }
}

}  // namespace
}  // namespace pandrel
