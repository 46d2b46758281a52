#pragma once

// End-to-end support for the tests of generated service clients: an in-process stand-in service on
// 127.0.0.1 that answers every schema method from scripts (tools/devserver/scripted_calls.h), the
// Connect client over libcurl in front of it, and a table runner that calls each method of a
// package once and checks what travelled both ways.
//
// Tests link pandrel_devserver, pandrel_connect and pandrel_crypto.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connect/connect_client.h"
#include "core/connect/curl_http_client.h"
#include "crypto/encoding.h"
#include "devserver.h"
#include "devserver_test_support.h"
#include "runtime/message_support.h"
#include "runtime/rpc.h"
#include "wire_test_support.h"

namespace pandrel::schema::testing {

inline std::string base64Of(const std::string& bytes) {
  return crypto::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Passes every call on to another RPC client unchanged, noting what the generated client asked for:
// the path and, for a unary call, the idempotency level (a stream is opened without one).
class NotingRPCClient final : public rpc::ProtocolClientInterface {
 public:
  struct Noted {
    std::string path;
    std::optional<rpc::IdempotencyLevel> idempotency;
  };

  explicit NotingRPCClient(std::shared_ptr<rpc::ProtocolClientInterface> inner) : inner_(std::move(inner)) {}

  rpc::UnaryOutcome unary(std::string_view path, rpc::IdempotencyLevel idempotency,
                          const google::protobuf::Message& request, google::protobuf::Message& response,
                          const rpc::CallOptions& options) override {
    note({std::string(path), idempotency});
    return inner_->unary(path, idempotency, request, response, options);
  }

  std::unique_ptr<rpc::RawServerStream> serverStream(std::string_view path, const rpc::CallOptions& options) override {
    note({std::string(path), std::nullopt});
    return inner_->serverStream(path, options);
  }

  std::vector<Noted> noted() const {
    std::lock_guard lock(mutex_);
    return noted_;
  }

 private:
  void note(Noted call) {
    std::lock_guard lock(mutex_);
    noted_.push_back(std::move(call));
  }

  std::shared_ptr<rpc::ProtocolClientInterface> inner_;
  mutable std::mutex mutex_;
  std::vector<Noted> noted_;
};

// The generated client asked its RPC client for exactly one call: on `path`, with `idempotency`
// (none for a stream).
inline void expectNotedOnce(const NotingRPCClient& rpcClient, const std::string& path,
                            std::optional<rpc::IdempotencyLevel> idempotency) {
  const auto noted = rpcClient.noted();
  ASSERT_EQ(noted.size(), 1U);
  EXPECT_EQ(noted[0].path, path);
  EXPECT_EQ(noted[0].idempotency, idempotency);
}

// A running stand-in with scripted calls, and RPC clients that reach it over real sockets.
class ScriptedStandIn {
 public:
  ScriptedStandIn() : server_(devserver::startDevServer(folder_.path())) {}
  ~ScriptedStandIn() { server_->stop(); }
  ScriptedStandIn(const ScriptedStandIn&) = delete;
  ScriptedStandIn& operator=(const ScriptedStandIn&) = delete;

  devserver::DevServer& server() { return *server_; }

  // A Connect client over libcurl, for the generated clients to be created over.
  std::shared_ptr<rpc::ProtocolClientInterface> rpcClient() const {
    connect::ConnectClientOptions options;
    options.baseURL = server_->baseURL();
    options.defaultTimeout = std::chrono::seconds(30);
    return std::make_shared<connect::ConnectClient>(std::make_shared<connect::CurlHTTPClient>(), options);
  }

  // The next call of `path` answers `reply`, sent in its binary encoding.
  void scriptReply(const std::string& path, const google::protobuf::Message& reply) {
    server_->scripts().add(
        {{"path", path}, {"count", 1}, {"messageBase64", base64Of(reply.SerializeAsString())}});
  }

  // The next call of `path` fails with the Connect error `code` ("not_found"), `message` and the
  // given details, each sent in its binary encoding.
  void scriptError(const std::string& path, const std::string& code, const std::string& message,
                   const std::vector<const google::protobuf::Message*>& details = {}) {
    nlohmann::json packed = nlohmann::json::array();
    for (const google::protobuf::Message* detail : details) {
      packed.push_back({{"type", detail->GetDescriptor()->full_name()},
                        {"valueBase64", base64Of(detail->SerializeAsString())}});
    }
    server_->scripts().add({{"path", path},
                            {"count", 1},
                            {"error", {{"code", code}, {"message", message}, {"details", packed}}}});
  }

  // Waits until a scripted stream waits at `hold`, which it reaches once everything scripted before
  // the hold has been written. False when none gets there within 30 s (a generous bound for a busy
  // machine; the wait itself only yields).
  bool awaitHold(const std::string& hold) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < giveUp) {
      const nlohmann::json state = server_->scripts().toJSON();
      for (const auto& waiting : state["waiting"]) {
        if (waiting == hold) return true;
      }
      std::this_thread::yield();
    }
    return false;
  }

  // The next request on `path` gets `body` as it stands, with status 200 and `contentType`: for
  // replies no script may send, such as bytes that do not decode.
  void injectReply(const std::string& path, const std::string& contentType, std::string body) {
    devserver::Fault reply;
    reply.kind = devserver::Fault::Kind::status;
    reply.path = path;
    reply.remaining = 1;
    reply.status = 200;
    reply.statusGiven = true;
    reply.body = std::move(body);
    reply.contentType = contentType;
    server_->faults().add(std::move(reply));
  }

  // The scripted calls the stand-in has served, oldest first.
  std::vector<devserver::LoggedRequest> scriptedCalls() const {
    std::vector<devserver::LoggedRequest> out;
    for (auto& entry : server_->requests().entries()) {
      if (entry.message) out.push_back(std::move(entry));
    }
    return out;
  }

 private:
  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
};

// One row of a table of calls: a method called once through its generated client.
struct ScriptedCallCase {
  std::string path;
  std::function<void(ScriptedStandIn&)> run;
};

// The options of a table's call: one header naming the call, which the stand-in must have seen.
inline rpc::CallOptions tableCallOptions(const std::string& path) {
  rpc::CallOptions options;
  options.headers = {{"x-table-call", {path}}};
  return options;
}

// The stand-in served exactly one scripted call since it had served `before`: a POST on exactly
// `path`, with the table's header and a request message of exactly `requestBytes`.
inline void expectOneNewCall(ScriptedStandIn& standIn, std::size_t before, const std::string& path,
                             const std::string& requestBytes) {
  const auto calls = standIn.scriptedCalls();
  ASSERT_EQ(calls.size(), before + 1);
  const devserver::LoggedRequest& seen = calls.back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, path);
  EXPECT_EQ(hex(*seen.message), hex(requestBytes));
  const auto header = seen.headers.find("x-table-call");
  ASSERT_NE(header, seen.headers.end());
  EXPECT_EQ(header->second, std::vector<std::string>{path});
}

// One call as the stand-in must have seen it: its path and its request message's bytes.
struct ExpectedCall {
  std::string path;
  std::string requestBytes;
};

// The stand-in served exactly `expected`, in order, each call carrying `authorization`.
inline void expectCallsInOrder(ScriptedStandIn& standIn, const std::vector<ExpectedCall>& expected,
                               const std::string& authorization) {
  const auto calls = standIn.scriptedCalls();
  ASSERT_EQ(calls.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(calls[i].path, expected[i].path);
    EXPECT_EQ(hex(*calls[i].message), hex(expected[i].requestBytes));
    const auto header = calls[i].headers.find("authorization");
    ASSERT_NE(header, calls[i].headers.end());
    EXPECT_EQ(header->second, std::vector<std::string>{authorization});
  }
}

// A timestamp of whole seconds.
inline google::protobuf::Timestamp secondsSinceEpoch(std::int64_t seconds) {
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  return t;
}

// Everything a server stream delivered, in order.
template <class Response>
struct ReadStream {
  bool headersFirst = false;
  std::vector<Response> messages;
  std::optional<typename rpc::StreamResult<Response>::Complete> end;
};

// Reads `stream` to its end, or only `count` messages when given (then `end` stays empty).
template <class Request, class Response>
ReadStream<Response> readStream(rpc::ServerStream<Request, Response>& stream,
                                std::optional<std::size_t> count = std::nullopt) {
  ReadStream<Response> out;
  bool first = true;
  while (!count || out.messages.size() < *count) {
    auto result = stream.receive();
    if (!result) break;
    if (std::holds_alternative<typename rpc::StreamResult<Response>::HeadersReceived>(result->value)) {
      out.headersFirst = first;
    } else if (auto* message = std::get_if<Response>(&result->value)) {
      out.messages.push_back(std::move(*message));
    } else {
      out.end = std::get<typename rpc::StreamResult<Response>::Complete>(std::move(result->value));
    }
    first = false;
  }
  return out;
}

// A stream script's item that sends `message` in its binary encoding.
inline nlohmann::json streamMessage(const google::protobuf::Message& message) {
  return {{"messageBase64", base64Of(message.SerializeAsString())}};
}

// Calls `method` of a Client created over the stand-in's RPC client with `request`, the stand-in
// scripted to answer `reply`. Checks that the method's descriptor names `path`, that the stand-in saw
// one POST on exactly `path` carrying the request's bytes and the call's header, and that the reply
// arrived decoded and equal.
template <class Client, class Request, class Response>
ScriptedCallCase scriptedCall(std::string path, const rpc::MethodSpec& spec,
                              rpc::ResponseMessage<Response> (Client::*method)(const Request&,
                                                                               const rpc::CallOptions&) const,
                              Request request, Response reply) {
  return {path, [=](ScriptedStandIn& standIn) {
            EXPECT_EQ("/" + std::string(spec.service) + "/" + std::string(spec.name), path);
            EXPECT_EQ(spec.type, rpc::StreamType::unary);
            EXPECT_EQ(std::string(Client::serviceName), std::string(spec.service));

            standIn.scriptReply(path, reply);
            const std::size_t before = standIn.scriptedCalls().size();
            const auto noting = std::make_shared<NotingRPCClient>(standIn.rpcClient());
            const Client client(noting);
            const rpc::ResponseMessage<Response> response = (client.*method)(request, tableCallOptions(path));
            expectNotedOnce(*noting, path, rpc::IdempotencyLevel::unknown);
            ASSERT_TRUE(response.ok()) << response.error()->message.value_or("");
            EXPECT_EQ(response.code, rpc::Code::ok);
            EXPECT_TRUE(messagesEqual(*response.message(), reply));
            expectOneNewCall(standIn, before, path, request.SerializeAsString());
          }};
}

// Opens the server stream `method` of a Client created over the stand-in's RPC client, sends
// `request` and reads to the end, the stand-in scripted to send `replies` and end cleanly. Checks
// the descriptor, the one POST on exactly `path` with the request's bytes and the call's header,
// the headers first, each reply decoded and equal, and a clean end.
template <class Client, class Request, class Response>
ScriptedCallCase scriptedStream(std::string path, const rpc::MethodSpec& spec,
                                rpc::ServerStream<Request, Response> (Client::*method)(const rpc::CallOptions&) const,
                                Request request, std::vector<Response> replies) {
  return {path, [=](ScriptedStandIn& standIn) {
            EXPECT_EQ("/" + std::string(spec.service) + "/" + std::string(spec.name), path);
            EXPECT_EQ(spec.type, rpc::StreamType::serverStreaming);
            EXPECT_EQ(std::string(Client::serviceName), std::string(spec.service));

            nlohmann::json items = nlohmann::json::array();
            for (const Response& reply : replies) items.push_back(streamMessage(reply));
            standIn.server().scripts().add({{"path", path}, {"count", 1}, {"stream", items}});
            const std::size_t before = standIn.scriptedCalls().size();
            const auto noting = std::make_shared<NotingRPCClient>(standIn.rpcClient());
            const Client client(noting);
            auto stream = (client.*method)(tableCallOptions(path));
            expectNotedOnce(*noting, path, std::nullopt);
            stream.send(request);
            const ReadStream<Response> read = readStream(stream);
            EXPECT_TRUE(read.headersFirst);
            ASSERT_EQ(read.messages.size(), replies.size());
            for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_TRUE(messagesEqual(read.messages[i], replies[i]));
            ASSERT_TRUE(read.end.has_value());
            EXPECT_EQ(read.end->code, rpc::Code::ok);
            EXPECT_FALSE(read.end->error.has_value());
            expectOneNewCall(standIn, before, path, request.SerializeAsString());
          }};
}

inline void runScriptedCalls(ScriptedStandIn& standIn, const std::vector<ScriptedCallCase>& cases) {
  for (const ScriptedCallCase& c : cases) {
    SCOPED_TRACE(c.path);
    c.run(standIn);
  }
}

}  // namespace pandrel::schema::testing
