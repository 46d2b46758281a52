// The plain transport against the stand-in service (in-process, 127.0.0.1, faults injected there)
// and a raw socket that answers without HTTP.

#include "core/connect_unary_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/connect/connect_client.h"
#include "core/connect/curl_http_client.h"
#include "core/device_revocation.h"
#include "core/error_bridge.h"
#include "devices/v1/devices.pandrel.h"
#include "devserver_test_support.h"
#include "runtime/notification_center.h"

namespace pandrel::core {
namespace {

using connect::HTTPError;
using rpc::Code;
namespace devs = pandrel::devices::v1;

// The one RPC path these tests use: fault() ties each rule to it, and the header test appends it
// to the base URL for a direct request.
constexpr const char* kListDevices = "/pandrel.devices.v1.DeviceService/ListDevices";

// Puts a ConnectClient above the transport under test, so a test sees both what the transport
// returns and the RPC code and status that ConnectClient makes of it.
std::shared_ptr<connect::ConnectClient> rpcOver(std::shared_ptr<connect::HTTPClient> transport, const std::string& baseURL) {
  connect::ConnectClientOptions options;
  options.baseURL = baseURL;
  return std::make_shared<connect::ConnectClient>(std::move(transport), options);
}

// Reads the transport's own code from beneath an RPC error. No error, or an underlying error of
// another kind, gives none, so a comparison with an expected code fails instead of dereferencing
// nothing.
std::optional<HTTPError::Code> transportErrorOf(const rpc::ConnectError* error) {
  if (error == nullptr) return std::nullopt;
  const auto underlying = errorAs<HTTPError>(error->underlyingError);
  return underlying ? std::optional(underlying->code) : std::nullopt;
}

// A loopback listener that accepts one connection and answers it with bytes that are not HTTP.
class RawSocketServer {
 public:
  // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname reads
  // it back. The socket listens before the thread starts, so a client can connect even if accept
  // has not been reached yet.
  RawSocketServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd_, 1);
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      const int client = ::accept(fd_, nullptr, nullptr);
      // accept also returns, with an error, when the destructor shuts the listener down before a
      // client came; the thread then just ends.
      if (client < 0) return;
      // The request is read before the answer because closing a socket with unread input can reset
      // the connection, and the client might then lose the reply.
      char buffer[4096];
      (void)::recv(client, buffer, sizeof(buffer), 0);
      // The size minus one leaves the terminating zero byte off the wire.
      const char reply[] = "SSH-2.0-NotHTTP\r\n\r\n";
      (void)::send(client, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
      ::close(client);
    });
  }
  // The order matters: shutdown wakes a thread still blocked in accept, join waits until it no
  // longer uses fd_, and only then is the descriptor closed, so the thread cannot touch a number
  // that was reused.
  ~RawSocketServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class PlainTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = devserver::startDevServer(folder_.path());
    session_ = std::make_shared<connect::CurlHTTPClient>();
    transport_ = std::make_shared<ConnectUnaryHTTPClient>(session_);
    devices_ = std::make_unique<devs::DeviceServiceClient>(rpcOver(transport_, server_->baseURL()));
  }
  void TearDown() override {
    // The installed handler captures this fixture, so it is taken out before the fixture is
    // destroyed.
    DeviceRevocation::shared().setHandler({});
    DeviceRevocation::shared().latestRun().wait();
  }

  // Ties a rule to the ListDevices path and, unless it brings its own "count", limits it to one
  // use: the first call meets the fault and the next gets the normal reply.
  void fault(nlohmann::json rule) {
    rule["path"] = kListDevices;
    if (!rule.contains("count")) rule["count"] = 1;
    server_->faults().add(devserver::Fault::fromJSON(rule));
  }

  // A handler counting its runs; with `held`, each run waits until the test releases it.
  void installHandler(bool held = false) {
    // Each installation gets a new gate. The shared future makes the lambda copyable and lets
    // several runs wait on the same gate.
    gate_ = std::make_shared<std::promise<void>>();
    auto future = gate_->get_future().share();
    DeviceRevocation::shared().setHandler([this, future, held] {
      handlerRuns_++;
      if (held) future.wait();
    });
  }
  // The handler does not run on the calling thread, so a test waits here before it reads
  // handlerRuns_.
  void waitForHandler() { DeviceRevocation::shared().latestRun().wait(); }

  // Members are destroyed in reverse order, so the folder declared first outlives the server that
  // works in it.
  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  std::shared_ptr<connect::HTTPClient> session_;
  std::shared_ptr<ConnectUnaryHTTPClient> transport_;
  std::unique_ptr<devs::DeviceServiceClient> devices_;
  // Atomic because handler runs count it up on another thread than the one that checks it.
  std::atomic<int> handlerRuns_{0};
  std::shared_ptr<std::promise<void>> gate_;
};

TEST_F(PlainTransportTest, HeaderValuesAreJoinedAndReplyNamesLowerCased) {
  rpc::CallOptions options;
  options.headers["X-Pandrel-Multi"] = {"a", "b"};
  (void)devices_->listDevices({}, options);
  const auto log = server_->requests().entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].headers.at("x-pandrel-multi"), std::vector<std::string>{"a,b"});

  // A "status" rule with 200 is no failure here; it serves to choose the reply's header names, in
  // mixed case.
  fault({{"kind", "status"}, {"status", 200}, {"contentType", "application/proto"},
         {"headers", {{"X-Served-By", "Stand-In"}, {"Trace-ID", "t1"}}}});
  connect::HTTPRequest request;
  request.url = server_->baseURL() + kListDevices;
  request.headers["Content-Type"] = {"application/proto"};
  // The transport is called directly, without ConnectClient above it, because the reply's headers
  // are what is checked.
  const auto reply = transport_->perform(request, {});
  ASSERT_FALSE(reply.error);
  EXPECT_EQ(reply.statusCode, 200);
  EXPECT_EQ(reply.headers.at("x-served-by"), std::vector<std::string>{"Stand-In"});
  EXPECT_EQ(reply.headers.at("trace-id"), std::vector<std::string>{"t1"});
  for (const auto& [name, values] : reply.headers) {
    // A name equals its own lower-cased form only when it has no capitals left, so this holds for
    // headers the server adds by itself too.
    EXPECT_EQ(name, connect::lowerCaseHeaderName(name));
    EXPECT_EQ(values.size(), 1u) << name;
  }
}

TEST_F(PlainTransportTest, TheURLRequestAsThePerformStepSeesIt) {
  std::vector<connect::HTTPRequest> seen;
  // The perform step is replaced by one that records, so nothing is sent and the address below
  // need not answer.
  auto recording = std::make_shared<ConnectUnaryHTTPClient>(
      [&seen](const connect::HTTPRequest& request, std::stop_token) {
        seen.push_back(request);
        // Mixed-case names and a field with two values, so that the rewriting of the reply shows:
        // "1" and "2" must come back as "1, 2".
        return connect::HTTPResponse{200, {{"Content-Type", {"application/proto"}}, {"X-A", {"1", "2"}}}, "", {}};
      });
  connect::HTTPRequest request;
  request.url = "http://127.0.0.1:9/x";
  request.method = "PUT";
  // Two spellings of one name must collapse into a single field that takes both name and value
  // from the lower-case one. "X-Two" keeps its capitals: request names, unlike reply names, are
  // not lower-cased.
  request.headers = {{"Authorization", {"Bearer a"}}, {"authorization", {"Bearer b"}}, {"X-Two", {"a", "b"}}};
  request.body = "body";
  // Five minutes is above the limit, so 60 seconds is expected; the 3 seconds set further down are
  // below it and must pass through.
  request.timeout = std::chrono::minutes(5);
  const auto reply = recording->perform(request, {});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET") << "only POST stays POST";
  EXPECT_EQ(seen[0].body, "body");
  EXPECT_EQ(seen[0].timeout, ConnectUnaryHTTPClient::kRequestTimeout);
  EXPECT_EQ(seen[0].headers.size(), 2u) << "names differing in case are one field";
  EXPECT_EQ(seen[0].headers.count("authorization"), 1u);
  EXPECT_EQ(seen[0].headers.at("authorization"), std::vector<std::string>{"Bearer b"});
  EXPECT_EQ(seen[0].headers.at("X-Two"), std::vector<std::string>{"a,b"});
  EXPECT_EQ(reply.headers.at("x-a"), std::vector<std::string>{"1, 2"});
  EXPECT_EQ(reply.headers.at("content-type"), std::vector<std::string>{"application/proto"});

  request.timeout = std::chrono::seconds(3);
  (void)recording->perform(request, {});
  EXPECT_EQ(seen[1].timeout, std::chrono::seconds(3));
}

TEST_F(PlainTransportTest, Status426PostsTheUpdateNotificationOnceAndKeepsTheStatus) {
  std::atomic<int> posted{0};
  auto subscription = runtime::NotificationCenter::defaultCenter().addObserver(
      "PandrelAppUpdateRequired", [&](const runtime::Notification&) { posted++; });
  fault({{"kind", "status"}, {"status", 426}});
  const auto reply = devices_->listDevices({});
  // Checked right after the call with no waiting, so the notification has to be delivered before
  // listDevices returns.
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(reply.code, Code::unknown);
  // The code alone is just "unknown"; the kept status is what tells a caller that an update is
  // required.
  EXPECT_EQ(reply.httpStatus, 426);
  (void)devices_->listDevices({});
  // The rule was used up by the first call, so this exchange got a normal reply and must not post
  // again.
  EXPECT_EQ(posted, 1);
}

TEST_F(PlainTransportTest, RevokedReplyRunsTheHandlerOnceAtATime) {
  // The held handler blocks until the gate opens. That listDevices still returns shows that a call
  // does not wait for the handler it started.
  installHandler(/*held=*/true);
  fault({{"kind", "connectError"}, {"code", "permission_denied"}, {"reason", 10}, {"count", 2}});
  const auto first = devices_->listDevices({});
  EXPECT_EQ(first.code, Code::permissionDenied);
  EXPECT_EQ(first.httpStatus, 403);
  // Taken before the second call, so the wait below is for the run that the first reply started.
  const auto run = DeviceRevocation::shared().latestRun();
  ASSERT_TRUE(run.valid());
  (void)devices_->listDevices({});  // a second revocation reply while the handler runs
  // Opened only after the second reply has arrived, which makes the overlap certain. Opened
  // earlier, the first run could end in time for the second reply to start another, and the count
  // would be 2.
  gate_->set_value();
  run.wait();
  EXPECT_EQ(handlerRuns_, 1);

  // Padded value, after the run has ended: a new run.
  fault({{"kind", "status"}, {"status", 403}, {"contentType", "application/json"},
         {"body", R"({"code":"permission_denied","details":[{"type":"pandrel.common.v1.ErrorInfo","value":"CAo="}]})"}});
  EXPECT_EQ(devices_->listDevices({}).code, Code::permissionDenied);
  // The gate stays open once its value is set, so this second run passes it without being held.
  waitForHandler();
  EXPECT_EQ(handlerRuns_, 2);
}

TEST_F(PlainTransportTest, OtherRepliesDoNotRunTheHandler) {
  const std::string revokedBody =
      R"({"code":"permission_denied","details":[{"type":"pandrel.common.v1.ErrorInfo","value":"CAo"}]})";
  struct Case {
    const char* name;
    nlohmann::json fault;
  };
  // Each case misses a revocation in a different respect: the reason, the detail's type name, a
  // body that is not JSON, or the status. The calls must still fail; only the handler stays out of
  // it.
  const Case cases[] = {
      {"reason 9", {{"kind", "connectError"}, {"code", "permission_denied"}, {"reason", 9}}},
      {"prefixed type",
       {{"kind", "status"}, {"status", 403},
        {"body", R"({"details":[{"type":"type.googleapis.com/pandrel.common.v1.ErrorInfo","value":"CAo"}]})"}}},
      {"non-JSON body", {{"kind", "status"}, {"status", 403}, {"body", "<html>Forbidden</html>"}}},
      {"401 with the revoked detail", {{"kind", "status"}, {"status", 401}, {"body", revokedBody}}},
  };
  installHandler();
  for (const Case& c : cases) {
    fault(c.fault);
    EXPECT_FALSE(devices_->listDevices({}).ok()) << c.name;
  }
  EXPECT_FALSE(DeviceRevocation::shared().latestRun().valid() && handlerRuns_ > 0);
  EXPECT_EQ(handlerRuns_, 0);

  // No handler installed: the reply is dropped, and installing one later does not replay it.
  DeviceRevocation::shared().setHandler({});
  fault({{"kind", "connectError"}, {"code", "permission_denied"}, {"reason", 10}});
  EXPECT_EQ(devices_->listDevices({}).code, Code::permissionDenied);
  installHandler();
  EXPECT_EQ(handlerRuns_, 0);
}

TEST_F(PlainTransportTest, AStopBeforeTheReplyGivesOneCanceledCall) {
  // Ten minutes, far beyond the 60-second limit, so no reply can win the race. If the stop had no
  // effect, the exchange would run into its time-out and the checks for canceled would fail.
  fault({{"kind", "delay"}, {"delayMs", 600000}});
  std::stop_source stop;
  // Waits until the service has logged the request, so the stop hits an exchange in flight and not
  // one that has yet to be sent.
  std::thread stopper([&] {
    while (server_->requests().entries().empty()) std::this_thread::yield();
    stop.request_stop();
  });
  rpc::CallOptions options;
  options.stopToken = stop.get_token();
  const auto reply = devices_->listDevices({}, options);
  stopper.join();
  server_->faults().clear();  // lets the stand-in's delayed handler finish
  EXPECT_EQ(reply.code, Code::canceled);
  EXPECT_EQ(transportErrorOf(reply.error()), HTTPError::Code::cancelled);
  // No reply arrived, so there is no status to report.
  EXPECT_FALSE(reply.httpStatus);
}

TEST_F(PlainTransportTest, FailedExchangesAreUnavailableWithTheTransportErrorBeneath) {
  // Refused: a port that was free a moment ago.
  const int freePort = [] {
    devserver::TemporaryFolder scratch;
    auto probe = devserver::startDevServer(scratch.path());
    return probe->port();
  }();
  const auto refused = devs::DeviceServiceClient(rpcOver(transport_, "http://127.0.0.1:" + std::to_string(freePort)))
                           .listDevices({});
  EXPECT_EQ(refused.code, Code::unavailable);
  EXPECT_EQ(transportErrorOf(refused.error()), HTTPError::Code::cannotConnectToHost);

  // Dropped before the reply and in the middle of its body. A fresh session each time, so libcurl
  // has no reused connection it would quietly send the request again on.
  for (const char* kind : {"drop", "dropMidBody"}) {
    fault({{"kind", kind}});
    auto fresh = std::make_shared<ConnectUnaryHTTPClient>(std::make_shared<connect::CurlHTTPClient>());
    const auto dropped = devs::DeviceServiceClient(rpcOver(fresh, server_->baseURL())).listDevices({});
    EXPECT_EQ(dropped.code, Code::unavailable) << kind;
    // Losing the connection halfway through the body counts the same as losing it before the
    // reply: the part that arrived is not handed on as a result.
    EXPECT_EQ(transportErrorOf(dropped.error()), HTTPError::Code::networkConnectionLost) << kind;
  }

  RawSocketServer raw;
  const auto notHTTP = devs::DeviceServiceClient(rpcOver(transport_, raw.baseURL())).listDevices({});
  EXPECT_EQ(notHTTP.code, Code::unavailable);
  EXPECT_EQ(transportErrorOf(notHTTP.error()), HTTPError::Code::badServerResponse);
}

TEST_F(PlainTransportTest, APerformStepThatFailsIsUnavailable) {
  auto failing = std::make_shared<ConnectUnaryHTTPClient>([](const connect::HTTPRequest&, std::stop_token) {
    connect::HTTPResponse reply;
    reply.statusCode = 503;  // whatever else a failed step reports is not passed on
    reply.error = HTTPError(HTTPError::Code::timedOut, "no answer in time");
    return reply;
  });
  const auto reply = devs::DeviceServiceClient(rpcOver(failing, "http://127.0.0.1:9")).listDevices({});
  EXPECT_EQ(reply.code, Code::unavailable) << "a transport time-out is not the caller's deadline";
  EXPECT_EQ(transportErrorOf(reply.error()), HTTPError::Code::timedOut);
  EXPECT_FALSE(reply.httpStatus);
}

TEST(TransportCache, OneTransportPerSession) {
  auto first = std::make_shared<connect::CurlHTTPClient>();
  auto second = std::make_shared<connect::CurlHTTPClient>();
  auto& cache = TransportCache::shared();
  const auto a = cache.transport(first);
  EXPECT_EQ(cache.transport(first), a);
  EXPECT_NE(cache.transport(second), a);
  EXPECT_EQ(cache.transport(sharedURLSession()), cache.transport(sharedURLSession()));

  // Each thread writes its own element, and the joins come before the comparison, so the array
  // needs no lock.
  std::shared_ptr<ConnectUnaryHTTPClient> fromThreads[2];
  std::thread t1([&] { fromThreads[0] = cache.transport(sharedURLSession()); });
  std::thread t2([&] { fromThreads[1] = cache.transport(sharedURLSession()); });
  t1.join();
  t2.join();
  EXPECT_EQ(fromThreads[0], fromThreads[1]);
}

}  // namespace
}  // namespace pandrel::core
