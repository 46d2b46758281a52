// Scripted schema calls of the stand-in, through the generated clients, the Connect client and
// libcurl over 127.0.0.1. Also the worked example of scripting a reply from a test: a unary
// message, a Connect error with details, a stream with a hold and an end error with trailers, and
// reading the request log back.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "ai/v1/agent_run.pandrel.h"
#include "ai/v1/summary.pandrel.h"
#include "ai/v1/title.pandrel.h"
#include "core/connect/connect_client.h"
#include "core/connect/curl_http_client.h"
#include "crypto/encoding.h"
#include "devserver_test_support.h"

namespace pandrel::devserver {
namespace {

using nlohmann::json;
using rpc::Code;
namespace ai = pandrel::ai::v1;

// The unary method of the message, error and refusal tests. The path has to name a method in the
// generated descriptors, or adding a script for it is refused.
constexpr const char* kTitlePath = "/pandrel.ai.v1.TitleService/GenerateTitle";
// A server-streaming method, so its scripts take "stream" rather than "message", and its calls
// need the enveloped content type.
constexpr const char* kStartRunPath = "/pandrel.ai.v1.AgentRunService/StartRun";

// Gives the text form in which the log reports request bytes and a script accepts message bytes,
// so a test can compare or script exact binary encodings.
std::string base64(const std::string& bytes) {
  return crypto::base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Gives each test a fresh server and a client bound to it, so scripts and log entries from one
// test cannot reach another. Scripts go in over HTTP through control() or directly through
// server_->scripts(); both end up in the same list.
class ScriptedCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = startDevServer(folder_.path());
    connect::ConnectClientOptions options;
    // The address comes from the running server, so it can be read only after the start above.
    options.baseURL = server_->baseURL();
    rpc_ = std::make_shared<connect::ConnectClient>(std::make_shared<connect::CurlHTTPClient>(), options);
  }

  // A control request as a script-driven test sends it; the reply's JSON.
  json control(const std::string& method, const std::string& path, const json& body = json::object(),
               int expectedStatus = 200) {
    httplib::Client client(server_->baseURL());
    // Anything other than GET and DELETE goes out as a POST, and only the POST carries `body`.
    const auto result = method == "GET"      ? client.Get(path)
                        : method == "DELETE" ? client.Delete(path)
                                             : client.Post(path, body.dump(), "application/json");
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed connection is
    // recorded here and the caller gets a null JSON value.
    EXPECT_TRUE(result) << path;
    if (!result) return json();
    EXPECT_EQ(result->status, expectedStatus) << path << ": " << result->body;
    // With exceptions turned off, a body that is not JSON comes back as a discarded value instead
    // of ending the test with a throw.
    return json::parse(result->body, nullptr, false);
  }

  // The request log's entries for one path, in arrival order.
  std::vector<json> logged(const std::string& path) {
    std::vector<json> out;
    const json log = control("GET", "/_control/requests");
    for (const json& entry : log["requests"]) {
      // Keeps calls of other methods out, so a test can check the exact number of calls to its own
      // path.
      if (entry["path"] == path) out.push_back(entry);
    }
    return out;
  }

  // Waits until a stream of the server waits at `hold` (the client has read what came before).
  void awaitHold(const std::string& hold) {
    // Bounded by time, not by a count of tries, so a busy machine does not cut the wait short.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
      // A fresh snapshot on every turn: the stream is served on another thread and may reach the
      // hold at any moment.
      const json waiting = server_->scripts().toJSON()["waiting"];
      if (std::find(waiting.begin(), waiting.end(), hold) != waiting.end()) return;
      std::this_thread::yield();
    }
    // FAIL returns from the function it stands in, which is why this helper has to return void.
    FAIL() << "no stream reached the hold " << hold;
  }

  // Members are destroyed in reverse order: the client first, then the server, and the folder
  // last, so the server's data folder outlives the server. Keep this order.
  TemporaryFolder folder_;
  std::unique_ptr<DevServer> server_;
  std::shared_ptr<connect::ConnectClient> rpc_;
};

// Covers the whole unary path: a script set over HTTP, two calls answered by it, and both requests
// read back byte for byte.
TEST_F(ScriptedCallsTest, UnaryMessageWithHeadersAndTrailersAndTheLoggedRequest) {
  control("POST", "/_control/scripts",
          {{"path", kTitlePath},
           {"message", {{"title", "abc"}}},
           {"headers", {{"X-Served-By", "stand-in"}}},
           {"trailers", {{"x-cost", "1"}}}});

  ai::GenerateTitleRequest request;
  request.set_question("what did we plan?");
  request.set_answer("dinner on Friday");
  const auto reply = ai::TitleServiceClient(rpc_).generateTitle(request);
  ASSERT_TRUE(reply.ok()) << reply.error()->message.value_or("");
  EXPECT_EQ(reply.message()->title(), "abc");
  // The script wrote "X-Served-By"; the client reports header names in lower case, so the lookup
  // has to be lower case too.
  EXPECT_EQ(reply.headers.at("x-served-by"), std::vector<std::string>{"stand-in"});
  // In Connect, unary trailers travel as headers with a "trailer-" prefix. Finding the plain name
  // here shows that the prefix was added and taken off again.
  EXPECT_EQ(reply.trailers.at("x-cost"), std::vector<std::string>{"1"});

  // The script has no count: it answers again. The log keeps each request's bytes.
  ai::GenerateTitleRequest second;
  second.set_question("and then?");
  EXPECT_EQ(ai::TitleServiceClient(rpc_).generateTitle(second).message()->title(), "abc");
  const auto calls = logged(kTitlePath);
  ASSERT_EQ(calls.size(), 2u);
  // Serializing the same message again gives the bytes the client sent, so this compares the wire
  // encoding and not just the decoded fields.
  EXPECT_EQ(calls[0]["messageBase64"], base64(request.SerializeAsString()));
  EXPECT_EQ(calls[1]["messageBase64"], base64(second.SerializeAsString()));
  // The in-process view of the same log. The control request made by logged() must not have become
  // the last entry, or this would fail.
  EXPECT_EQ(server_->requests().entries().back().message, second.SerializeAsString());
}

// Shows that a counted script stops answering once it is used up, and that the path then falls
// back to the unscripted reply.
TEST_F(ScriptedCallsTest, UnaryConnectErrorWithDetailsForCountedCallsThenTheDefault) {
  // "count" 1 covers only the first call below. The detail's "value" is proto JSON, so the enum is
  // written by name and arrives as its number.
  server_->scripts().add(json::parse(R"({
    "path": "/pandrel.ai.v1.TitleService/GenerateTitle", "count": 1,
    "error": {"code": "resource_exhausted", "message": "slow down",
              "details": [{"type": "pandrel.common.v1.ErrorInfo",
                           "value": {"reason": "ERROR_REASON_AI_RATE_LIMITED", "detail": "60 s"}}]}})"));

  const ai::TitleServiceClient client(rpc_);
  const auto refused = client.generateTitle({});
  ASSERT_NE(refused.error(), nullptr);
  EXPECT_EQ(refused.code, Code::resourceExhausted);
  EXPECT_EQ(refused.error()->message, "slow down");
  // Picks the details of the given message type and decodes them, which works only if the script's
  // JSON was encoded as that type.
  const auto infos = refused.error()->unpackedDetails<common::v1::ErrorInfo>();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].reason(), common::v1::ERROR_REASON_AI_RATE_LIMITED);
  EXPECT_EQ(infos[0].detail(), "60 s");

  // Used up: the next call gets the empty message.
  const auto plain = client.generateTitle({});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.message()->title(), "");
}

// Walks one stream through each kind of item: a binary message, a hold released late, a JSON
// message, a hold released early, then the end error with trailers.
TEST_F(ScriptedCallsTest, StreamWithHoldsAndAnEndErrorWithTrailers) {
  ai::StartRunResponse accepted;
  accepted.mutable_event()->mutable_accepted()->set_run_id("r1");
  control("POST", "/_control/scripts",
          {{"path", kStartRunPath},
           {"stream", json::array({{{"messageBase64", base64(accepted.SerializeAsString())}},
                                   {{"hold", "after-accepted"}},
                                   {{"message", {{"event", {{"text", {{"content", "hello"}}}}}}}},
                                   {{"hold", "before-end"}}})},
           {"error", {{"code", "unavailable"}, {"message", "going away"}}},
           {"trailers", {{"x-run", "r1"}}}});
  // A release that comes before the stream reaches its hold lets it pass at once.
  control("POST", "/_control/scripts/release", {{"hold", "before-end"}});

  ai::StartRunRequest request;
  request.mutable_request()->set_question("when is the party?");
  auto stream = ai::AgentRunServiceClient(rpc_).startRun();
  stream.send(request);
  using Headers = rpc::StreamResult<ai::StartRunResponse>::HeadersReceived;
  // Headers arrive as a result of their own before the first message, so they have to be taken off
  // first.
  const auto head = stream.receive();
  ASSERT_TRUE(head && std::holds_alternative<Headers>(head->value));
  auto message = stream.receive();
  ASSERT_TRUE(message && std::holds_alternative<ai::StartRunResponse>(message->value));
  EXPECT_EQ(std::get<ai::StartRunResponse>(message->value).event().accepted().run_id(), "r1");

  // The stream now waits at its hold; the next message arrives only after the release.
  awaitHold("after-accepted");
  // The order matters: releasing before awaitHold() has returned would also let the stream pass,
  // but would no longer show that it had stopped at the hold.
  control("POST", "/_control/scripts/release", {{"hold", "after-accepted"}});
  message = stream.receive();
  ASSERT_TRUE(message && std::holds_alternative<ai::StartRunResponse>(message->value));
  EXPECT_EQ(std::get<ai::StartRunResponse>(message->value).event().text().content(), "hello");

  // No wait for "before-end" is needed, since the release sent at the start is still unused and
  // lets the stream through. Without it this receive would block.
  const auto end = stream.receive();
  ASSERT_TRUE(end);
  using Complete = rpc::StreamResult<ai::StartRunResponse>::Complete;
  ASSERT_TRUE(std::holds_alternative<Complete>(end->value));
  const auto& complete = std::get<Complete>(end->value);
  EXPECT_EQ(complete.code, Code::unavailable);
  ASSERT_TRUE(complete.error);
  EXPECT_EQ(complete.error->message, "going away");
  EXPECT_EQ(complete.trailers.at("x-run"), std::vector<std::string>{"r1"});
  // Nothing follows the completion; a further receive yields an empty result, which is what ends a
  // receive loop.
  EXPECT_FALSE(stream.receive());

  const auto calls = logged(kStartRunPath);
  // One entry per call, however many messages the stream sent back.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["messageBase64"], base64(request.SerializeAsString()));
}

TEST_F(ScriptedCallsTest, UnscriptedStreamEndsCleanlyAndCompressedRequestsAreLoggedInflated) {
  connect::ConnectClientOptions options;
  options.baseURL = server_->baseURL();
  // A threshold of 0 has even the smallest request compressed, so the test does not depend on the
  // message's size.
  options.compressRequestsFromBytes = 0;
  auto gzipping = std::make_shared<connect::ConnectClient>(std::make_shared<connect::CurlHTTPClient>(), options);

  ai::SummarizeRequest request;
  // 200 equal characters shrink well under gzip, so the compressed bytes clearly differ from the
  // plain ones the log must hold.
  request.add_messages()->set_content(std::string(200, 'a'));
  auto stream = ai::SummaryServiceClient(gzipping).summarize();
  stream.send(request);
  int messages = 0;
  std::optional<rpc::StreamResult<ai::SummarizeResponse>::Complete> complete;
  // Runs until receive() yields nothing, counting messages on the way and keeping the completion
  // for the checks after the loop.
  while (auto result = stream.receive()) {
    if (std::holds_alternative<ai::SummarizeResponse>(result->value)) ++messages;
    if (auto* end = std::get_if<rpc::StreamResult<ai::SummarizeResponse>::Complete>(&result->value)) complete = *end;
  }
  EXPECT_EQ(messages, 0);
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->code, Code::ok);
  EXPECT_FALSE(complete->error);
  EXPECT_EQ(server_->requests().entries().back().message, request.SerializeAsString());
}

// Uses a bare HTTP client, because the generated clients would not send requests this malformed.
TEST_F(ScriptedCallsTest, RequestsThatDoNotDecodeAreRefused) {
  httplib::Client client(server_->baseURL());
  // Builds a Connect envelope: one flag byte, the length as four big-endian bytes, then the
  // payload. `announced` is separate from the payload's real size so that a case can lie about it;
  // 4 becomes 00 00 00 04.
  const auto frame = [](std::uint8_t flags, const std::string& payload, std::size_t announced) {
    std::string out(1, static_cast<char>(flags));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((announced >> (8 * i)) & 0xFF));
    return out + payload;
  };
  struct Case {
    const char* name;
    std::string path;
    std::string contentType;
    std::string body;
    int status;
    std::string code;  // "" when the reply is a stream ending with an error
  };
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte. The length is
  // passed explicitly so the string does not depend on a terminator.
  const std::string badUTF8 = std::string("\x0A\x02\xC3\x28", 4);  // question: not UTF-8
  // Unary failures and wrong content types show in the HTTP status; a bad envelope or message on a
  // stream still gets 200, with the error in the end frame. The "cut frame" announces 4 bytes and
  // carries 1. In the first case the literal is split because "\x05ab" would be read as one long
  // hex escape.
  const std::vector<Case> cases = {
      {"truncated unary", kTitlePath, "application/proto", "\x0A\x05" "ab", 400, "invalid_argument"},
      {"string not UTF-8", kTitlePath, "application/proto", badUTF8, 400, "invalid_argument"},
      {"JSON with an unknown field", kTitlePath, "application/json", R"({"nope": 1})", 400, "invalid_argument"},
      {"wrong content type", kTitlePath, "text/plain", "", 415, "invalid_argument"},
      {"unary content type on a stream", kStartRunPath, "application/proto", "", 415, "invalid_argument"},
      {"cut frame", kStartRunPath, "application/connect+proto", frame(0, "\x0A", 4), 200, ""},
      {"two frames", kStartRunPath, "application/connect+proto", frame(0, "", 0) + frame(0, "", 0), 200, ""},
      {"compressed without encoding", kStartRunPath, "application/connect+proto", frame(1, "x", 1), 200, ""},
      {"undecodable message", kStartRunPath, "application/connect+proto", frame(0, "\x0A\x09", 2), 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = client.Post(c.path, c.body, c.contentType);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    if (!c.code.empty()) {
      EXPECT_EQ(json::parse(result->body)["code"], c.code);
    } else {
      // One end-of-stream frame holding the error, and no message before it.
      ASSERT_GE(result->body.size(), 5u);
      // 0x02 is Connect's end-of-stream flag. The JSON starts after the 5 envelope bytes, and
      // parsing all the rest as one value would throw if another frame followed.
      EXPECT_EQ(static_cast<std::uint8_t>(result->body[0]), 0x02);
      EXPECT_TRUE(json::parse(result->body.substr(5)).contains("error"));
    }
  }
  // The last case was logged as a call, but its message did not decode, so the entry has no
  // message bytes.
  EXPECT_FALSE(server_->requests().entries().back().message);

  // JSON in, JSON out.
  server_->scripts().add({{"path", kTitlePath}, {"message", {{"title", "abc"}}}});
  const auto jsonReply = client.Post(kTitlePath, R"({"question": "q"})", "application/json");
  ASSERT_TRUE(jsonReply);
  EXPECT_EQ(jsonReply->status, 200);
  EXPECT_EQ(json::parse(jsonReply->body), json({{"title", "abc"}}));
}

// Each script is refused when it is set, so a mistake in a test shows at once and not as an odd
// reply later.
TEST_F(ScriptedCallsTest, ScriptsThatCannotAnswerTheirPathAreRefused) {
  // In order: unknown method, unknown field, undecodable binary, a stream on a unary method,
  // message and error together, an error with code ok, an unknown detail type, a message on a
  // stream, an unnamed hold and a count of zero. The triple braces make a one-element array
  // holding an object.
  const std::vector<json> bad = {
      {{"path", "/pandrel.ai.v1.TitleService/Nope"}},
      {{"path", "/pandrel.ai.v1.TitleService/GenerateTitle"}, {"message", {{"nope", 1}}}},
      {{"path", kTitlePath}, {"messageBase64", "CgI="}},
      {{"path", kTitlePath}, {"stream", json::array()}},
      {{"path", kTitlePath}, {"message", json::object()}, {"error", {{"code", "internal"}}}},
      {{"path", kTitlePath}, {"error", {{"code", "ok"}}}},
      {{"path", kTitlePath}, {"error", {{"code", "internal"}, {"details", {{{"type", "no.Such"}}}}}}},
      {{"path", kStartRunPath}, {"message", json::object()}},
      {{"path", kStartRunPath}, {"stream", {{{"hold", ""}}}}},
      {{"path", kTitlePath}, {"count", 0}},
  };
  for (const json& script : bad) {
    SCOPED_TRACE(script.dump());
    EXPECT_TRUE(control("POST", "/_control/scripts", script, 400).contains("error"));
  }
  // A refused script must leave nothing behind in the list.
  EXPECT_TRUE(control("GET", "/_control/scripts")["scripts"].empty());

  // Clearing lets a held stream go on to its end.
  control("POST", "/_control/scripts", {{"path", kStartRunPath}, {"stream", {{{"hold", "never"}}}}});
  auto stream = ai::AgentRunServiceClient(rpc_).startRun();
  stream.send({});
  (void)stream.receive();  // headers
  // The stream must hold its script before the clear. If the clear came first, the call would find
  // no script and end at once, and the test would prove nothing about waiting streams.
  awaitHold("never");
  control("DELETE", "/_control/scripts");
  // The script holds no messages, so the completion is the very next result.
  const auto end = stream.receive();
  ASSERT_TRUE(end);
  EXPECT_TRUE(std::holds_alternative<rpc::StreamResult<ai::StartRunResponse>::Complete>(end->value));
}

}  // namespace
}  // namespace pandrel::devserver
