#pragma once

// End-to-end support for the tests of generated service clients: an in-process stand-in service on
// 127.0.0.1 that answers every schema method from scripts (tools/devserver/scripted_calls.h), the
// Connect client over libcurl in front of it, and a table runner that calls each method of a
// package once and checks what travelled both ways.
//
// Tests link pandrel_devserver, pandrel_connect and pandrel_crypto.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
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
            const Client client(standIn.rpcClient());
            rpc::CallOptions options;
            options.headers = {{"x-table-call", {path}}};
            const rpc::ResponseMessage<Response> response = (client.*method)(request, options);
            ASSERT_TRUE(response.ok()) << response.error()->message.value_or("");
            EXPECT_EQ(response.code, rpc::Code::ok);
            EXPECT_TRUE(messagesEqual(*response.message(), reply));

            const auto calls = standIn.scriptedCalls();
            ASSERT_EQ(calls.size(), before + 1);
            const devserver::LoggedRequest& seen = calls.back();
            EXPECT_EQ(seen.method, "POST");
            EXPECT_EQ(seen.path, path);
            EXPECT_EQ(hex(*seen.message), hex(request.SerializeAsString()));
            const auto header = seen.headers.find("x-table-call");
            ASSERT_NE(header, seen.headers.end());
            EXPECT_EQ(header->second, std::vector<std::string>{path});
          }};
}

inline void runScriptedCalls(ScriptedStandIn& standIn, const std::vector<ScriptedCallCase>& cases) {
  for (const ScriptedCallCase& c : cases) {
    SCOPED_TRACE(c.path);
    c.run(standIn);
  }
}

}  // namespace pandrel::schema::testing
