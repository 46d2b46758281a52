// The authorised transport: generated unary calls against the stand-in service, streams against a
// streaming endpoint of a local HTTP server (the stand-in serves no streaming method), and the
// default token provider over an in-memory keychain.

#include "core/authorized_connect_http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "authorized_transport_test_support.h"
#include "core/connect/connect_client.h"
#include "core/connect/curl_http_client.h"
#include "core/connect/envelope.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "core/server_error_model.h"
#include "runtime/settings_store.h"
#include "runtime/task.h"

namespace pandrel::core {
namespace {

using Client = AuthorizedHTTPClient<TestClientError>;
using Transport = AuthorizedConnectHTTPClient<TestClientError>;
using Kind = TestClientError::Kind;
using rpc::Code;
namespace devs = pandrel::devices::v1;

constexpr const char* kStreamPath = "/pandrel.test.v1.DeviceWatch/Watch";

// A token provider the test opens: it waits until released (or, with `honourStop`, until stopped,
// then fails as cancelled). Its state lives as long as the provider function, which the opening
// task may still be running when the test ends.
class HeldProvider {
 public:
  // The flag is set before function() can hand the state to another thread, so this write needs no
  // lock.
  explicit HeldProvider(bool honourStop = false) : state_(std::make_shared<State>()) { state_->honourStop = honourStop; }
  // The returned function holds a shared reference to the state and none to this object. Both
  // flags are latched: once release() has run, later calls return the token without waiting.
  std::function<crypto::SecretBytes(std::stop_token)> function() {
    return [state = state_](std::stop_token stop) {
      std::unique_lock lock(state->mutex);
      state->asked = true;
      state->changed.notify_all();
      // This wait ends on release or on a stop, whichever comes first. A stop that has already
      // been requested ends it at once.
      state->changed.wait(lock, stop, [&] { return state->released; });
      // A release wins over a stop: when both have happened by the time the lock is held again,
      // the token is still handed out.
      if (!state->released && state->honourStop) throw runtime::CancellationError();
      // Reached unreleased only when the stop is to be ignored. This wait has no stop token, so a
      // test that stops such a provider must still call release(), or the opening task stays
      // blocked here. After a release it passes straight through.
      state->changed.wait(lock, [&] { return state->released; });
      return crypto::SecretBytes::fromText("held-token");
    };
  }
  // Returns once the provider has been entered, even if that happened before this call. From then
  // until release() the token is certainly still outstanding, which is what lets a test assert
  // that no request has gone out.
  void waitUntilAsked() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->asked; });
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    bool honourStop = false;
    std::mutex mutex;
    // The `_any` variant is needed because std::condition_variable has no wait that takes a stop
    // token.
    std::condition_variable_any changed;
    bool asked = false;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

class AuthorizedConnectTest : public AuthorizedTransportTest {
 protected:
  // The route is registered and the port bound before the listening thread starts, so port_ is
  // fixed by the time a test builds its URL. listen_after_bind() blocks for as long as the server
  // runs, hence the separate thread.
  void SetUp() override {
    AuthorizedTransportTest::SetUp();
    streamServer_.Post(kStreamPath, [this](const httplib::Request& req, httplib::Response& res) { serveStream(req, res); });
    port_ = streamServer_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { streamServer_.listen_after_bind(); });
    // stop() only ends a server that already runs.
    while (!streamServer_.is_running()) std::this_thread::yield();
  }
  // stop() makes listen_after_bind() return, so the join can finish. Joining here also ends the
  // use of `this` by the route handler before the members it touches are destroyed.
  void TearDown() override {
    streamServer_.stop();
    thread_.join();
    AuthorizedTransportTest::TearDown();
  }

  // Answers by the requested device id: "ok" ends well, "unauthenticated" and "revoked" end with
  // that error in the end-of-stream frame, "http401" answers HTTP 401 with an error document.
  void serveStream(const httplib::Request& req, httplib::Response& res) {
    connect::EnvelopeReader reader(1 << 20);
    reader.feed(req.body);
    connect::Envelope envelope;
    devs::GetDeviceRequest request;
    // A body that holds no whole frame or does not parse leaves the device id empty. That matches
    // none of the special ids, so it gets a normal reply with the device "-1" and shows up in the
    // log with an empty id.
    if (reader.next(envelope) == connect::EnvelopeReader::Status::frame) (void)request.ParseFromString(envelope.payload);
    {
      // The request is recorded before a reply is built, so a test that has read its stream's end
      // will find the entry. Handlers run on the server's threads, so the list is locked.
      std::lock_guard lock(streamMutex_);
      streamRequests_.push_back({req.get_header_value("Authorization"), request.device_id(),
                                 static_cast<std::size_t>(req.get_header_value_count("Authorization"))});
    }
    const std::string id = request.device_id();
    if (id == "http401") {
      res.status = 401;
      res.set_content(R"({"code":"unauthenticated","message":"token expired"})", "application/json");
      return;
    }
    // With no Connect error document to read, both the transport and the RPC client have to derive
    // the code from the status itself: 401 gives unauthenticated.
    if (id == "http401-text") {
      res.status = 401;
      res.set_content("<html>sign in again</html>", "text/html");
      return;
    }
    devs::Device device;
    device.set_device_id(id + "-1");
    // An end-of-stream document without an "error" member is a successful close.
    std::string end = R"({"metadata":{}})";
    if (id == "unauthenticated") end = R"({"error":{"code":"unauthenticated","message":"expired"}})";
    // ErrorInfo{reason: AUTH_DEVICE_REVOKED (10)} = 08 0A, base64 without padding.
    if (id == "revoked") {
      end = R"({"error":{"code":"permission_denied","details":[{"type":"pandrel.common.v1.ErrorInfo","value":"CAo"}]}})";
    }
    std::string frames = connect::encodeEnvelope(0, device.SerializeAsString());
    // "cut": the reply stops inside its end-of-stream frame.
    const std::string endFrame = connect::encodeEnvelope(connect::kEnvelopeEndStream, end);
    // The cut frame announces more bytes than follow. For the 15-byte document above, the frame is
    // 5 + 15 = 20 bytes and 10 are sent: the whole prefix and 5 bytes of JSON. The close therefore
    // never completes, and the caller gets an internal error instead of a code from the service.
    frames += id == "cut" ? endFrame.substr(0, endFrame.size() / 2) : endFrame;
    res.set_content(frames, "application/connect+proto");
  }

  std::string streamBaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // An empty `tokenProvider` selects the base fixture's provider. Without a `policy`, transient
  // replies such as 503 are not retried.
  std::shared_ptr<Transport> transport(std::function<crypto::SecretBytes(std::stop_token)> tokenProvider = {},
                                       std::optional<TransientRequestRetryPolicy> policy = std::nullopt) {
    Client::RetryTiming timing;
    // Sleeping is a no-op and the clock stands still, so retries run without real waiting and no
    // time appears to pass between attempts.
    timing.sleep = [](double, std::stop_token) {};
    timing.clock = [] { return 0.0; };
    Client client(std::make_shared<connect::CurlHTTPClient>(), tokenProvider ? tokenProvider : provider(),
                  invalidator(), Client::RetryPolicy::retryOnceOnUnauthorizedAcceptingRetriedResponse(), std::nullopt,
                  {}, {Kind::invalidResponse}, mapToNetwork(), {}, timing);
    return std::make_shared<Transport>(std::move(client), std::move(policy));
  }

  static std::shared_ptr<connect::ConnectClient> rpcOver(std::shared_ptr<connect::HTTPClient> http, std::string url) {
    connect::ConnectClientOptions options;
    options.baseURL = std::move(url);
    return std::make_shared<connect::ConnectClient>(std::move(http), options);
  }

  using Stream = rpc::ServerStream<devs::GetDeviceRequest, devs::Device>;
  using Complete = rpc::StreamResult<devs::Device>::Complete;

  // Plants a bearer value of the caller's own, so the tests can tell whether the transport
  // replaces it or adds a second field. `options` is a copy, so the caller's headers stay as they
  // were.
  Stream openStream(const std::shared_ptr<Transport>& http, rpc::CallOptions options = {}) {
    options.headers["Authorization"] = {"Bearer the-callers"};
    return Stream(rpcOver(http, streamBaseURL())->serverStream(kStreamPath, options));
  }
  static devs::GetDeviceRequest deviceRequest(const std::string& id) {
    devs::GetDeviceRequest request;
    request.set_device_id(id);
    return request;
  }
  // Reads to the completion, running `atClose` as soon as the caller sees it.
  static Complete readToEnd(Stream& stream, std::vector<std::string>* ids = nullptr,
                            const std::function<void()>& atClose = {}) {
    // Results that are neither a device nor the completion are passed over. receive() returning
    // nothing before a completion counts as a test failure.
    while (auto result = stream.receive()) {
      if (const auto* device = std::get_if<devs::Device>(&result->value); device && ids) ids->push_back(device->device_id());
      if (auto* complete = std::get_if<Complete>(&result->value)) {
        // Runs on the reading thread before anything else happens, so state sampled here shows
        // what the transport had done by the time the caller learned of the close.
        if (atClose) atClose();
        return std::move(*complete);
      }
    }
    ADD_FAILURE() << "the stream ended without its completion";
    return {};
  }

  struct StreamRequest {
    std::string authorization;
    std::string deviceId;
    // Counted separately because get_header_value() returns a single value and would hide a
    // duplicate field.
    std::size_t authorizationFields = 0;
  };
  std::vector<StreamRequest> streamRequests() {
    std::lock_guard lock(streamMutex_);
    return streamRequests_;
  }

  httplib::Server streamServer_;
  int port_ = 0;
  std::thread thread_;
  std::mutex streamMutex_;
  std::vector<StreamRequest> streamRequests_;
};

// The token is fetched anew for each attempt, even though a 503 says nothing against the first
// one: the log shows the 503 with token 0, then the successful resend with token 1.
TEST_F(AuthorizedConnectTest, GeneratedCallRetriesTransientRepliesWithATokenPerAttempt) {
  fault({{"kind", "status"}, {"status", 503}});
  const devs::DeviceServiceClient devices(rpcOver(transport({}, TransientRequestRetryPolicy::syncAPI()), server_->baseURL()));
  const auto record = devices.listDevices({});
  ASSERT_TRUE(record.ok()) << record.error()->message.value_or("");
  EXPECT_GE(record.message()->devices_size(), 1);
  const auto log = server_->requests().entries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].headers.at("authorization")[0], "Bearer " + tokenAt(0));
  EXPECT_EQ(log[1].headers.at("authorization")[0], "Bearer " + tokenAt(1));

  // Without a policy the 503 is the call's answer.
  reset();
  fault({{"kind", "status"}, {"status", 503}});
  const devs::DeviceServiceClient once(rpcOver(transport(), server_->baseURL()));
  EXPECT_EQ(once.listDevices({}).code, Code::unavailable);
  EXPECT_EQ(server_->requests().entries().size(), 1u);
}

TEST_F(AuthorizedConnectTest, TheOwnersErrorIsTheFailedCallsUnderlyingError) {
  failToken_ = TestClientError{Kind::refreshFailed};
  const devs::DeviceServiceClient devices(rpcOver(transport(), server_->baseURL()));
  const auto record = devices.listDevices({});
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.code, Code::unavailable);
  // The fallbacks passed here yield invalidResponse or notAuthenticated, so refreshFailed can come
  // only from the underlying error that the perform step attached.
  const auto error = clientError<TestClientError>(
      *record.error(), [](SharedErrorPayload) { return TestClientError{Kind::invalidResponse}; },
      TestClientError{Kind::notAuthenticated}, [](int) { return TestClientError{Kind::invalidResponse}; });
  EXPECT_EQ(error.kind, Kind::refreshFailed);
  EXPECT_TRUE(server_->requests().entries().empty()) << "no request without a token";
}

TEST_F(AuthorizedConnectTest, StreamSendsTheRequestWithTheBearerOnceTheTokenArrives) {
  HeldProvider held;
  auto http = transport(held.function());
  Stream stream = openStream(http);
  stream.send(deviceRequest("ok"));  // before the token exists
  held.waitUntilAsked();
  // Not a race: the provider is still blocked, so no token exists that the request could carry.
  EXPECT_TRUE(streamRequests().empty());
  held.release();
  std::vector<std::string> ids;
  const Complete end = readToEnd(stream, &ids);
  EXPECT_EQ(end.code, Code::ok);
  EXPECT_EQ(ids, std::vector<std::string>{"ok-1"});
  const auto seen = streamRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].deviceId, "ok");
  EXPECT_EQ(seen[0].authorization, "Bearer held-token");
  EXPECT_EQ(seen[0].authorizationFields, 1u) << "the caller's value is replaced";
}

// The first half drives the transport directly to see the raw HTTPError; the second repeats the
// stop through the RPC client to see the code it becomes.
TEST_F(AuthorizedConnectTest, AStopBeforeTheStreamOpensCancelsItOnArrival) {
  HeldProvider held;  // ignores the stop: the token still arrives, later
  auto http = transport(held.function());
  std::stop_source stop;
  connect::HTTPRequest request;
  request.url = streamBaseURL() + kStreamPath;
  request.headers["content-type"] = {"application/connect+proto"};
  // No RPC client is involved here, so the body is framed by hand as one Connect message.
  request.body = connect::encodeEnvelope(0, deviceRequest("ok").SerializeAsString());
  auto stream = http->openStream(request, stop.get_token());
  held.waitUntilAsked();
  stop.request_stop();
  // The token is still held back at this point, so next() returning at all shows that a stop ends
  // the stream without waiting for the provider.
  const auto event = stream->next();
  ASSERT_EQ(event.kind, connect::HTTPStreamEvent::Kind::failed);
  EXPECT_EQ(event.error->code, connect::HTTPError::Code::cancelled);
  held.release();
  // Waits until the opening task has received the late token and finished. Without this, the empty
  // log below could merely mean that the task had not got that far.
  authorized_connect::openingTask(*stream).wait();
  EXPECT_TRUE(streamRequests().empty()) << "the request never went out";
  EXPECT_EQ(stream->next().kind, connect::HTTPStreamEvent::Kind::failed) << "the end repeats";

  // Through the RPC client: the call completes as canceled.
  HeldProvider second;
  auto other = transport(second.function());
  std::stop_source callStop;
  rpc::CallOptions options;
  options.stopToken = callStop.get_token();
  Stream call = openStream(other, options);
  call.send(deviceRequest("ok"));
  second.waitUntilAsked();
  callStop.request_stop();
  EXPECT_EQ(readToEnd(call).code, Code::canceled);
  // This provider ignores the stop too, so its opening task can finish only after the release.
  second.release();
}

TEST_F(AuthorizedConnectTest, TheTransportSeesTheCloseBeforeTheCaller) {
  // The handler is held so that isHandling() stays true once a revocation has begun; a handler
  // that finished quickly could make the sample at the close read false.
  installHandler(/*held=*/true);
  struct Case {
    const char* id;
    Code code;
    int invalidations;
    bool revocationStarted;
  };
  const Case cases[] = {
      {"unauthenticated", Code::unauthenticated, 1, false},
      {"http401", Code::unauthenticated, 1, false},
      {"http401-text", Code::unauthenticated, 1, false},
      {"ok", Code::ok, 0, false},
      {"cut", Code::internal, 0, false},
      {"revoked", Code::permissionDenied, 0, true},  // last: its handler run is held to the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    invalidations_ = 0;
    auto http = transport();
    Stream stream = openStream(http);
    stream.send(deviceRequest(c.id));
    // Neither -1 nor false is an outcome the "revoked" row accepts, so a close callback that never
    // ran cannot pass for a real sample there; -1 does the same for the other rows.
    int invalidationsAtClose = -1;
    bool handlingAtClose = false;
    const Complete end = readToEnd(stream, nullptr, [&] {
      invalidationsAtClose = invalidations_;
      handlingAtClose = DeviceRevocation::shared().isHandling();
    });
    EXPECT_EQ(end.code, c.code);
    EXPECT_EQ(invalidationsAtClose, c.invalidations);
    EXPECT_EQ(handlingAtClose, c.revocationStarted);
  }
  releaseHandler();
  EXPECT_EQ(handlerRuns(), 1);
}

TEST_F(AuthorizedConnectTest, AFailedTokenFetchEndsTheStreamAsUnavailableOrCanceled) {
  failToken_ = TestClientError{Kind::refreshFailed};
  // The transport is a temporary. The token functions given to the stream share ownership of the
  // authorised client, so the fetch does not depend on the transport object staying alive.
  Stream stream = openStream(transport());
  stream.send(deviceRequest("ok"));
  const Complete end = readToEnd(stream);
  EXPECT_EQ(end.code, Code::unavailable);
  ASSERT_TRUE(end.error);
  const auto owner = errorAs<TestClientError>(end.error->underlyingError);
  ASSERT_TRUE(owner) << "the token failure is the underlying error";
  EXPECT_EQ(owner->kind, Kind::refreshFailed);

  // This provider throws CancellationError on the stop, so its task ends by itself and no
  // release() is needed.
  HeldProvider held(/*honourStop=*/true);
  std::stop_source stop;
  rpc::CallOptions options;
  options.stopToken = stop.get_token();
  Stream stopped = openStream(transport(held.function()), options);
  stopped.send(deviceRequest("ok"));
  held.waitUntilAsked();
  stop.request_stop();
  EXPECT_EQ(readToEnd(stopped).code, Code::canceled);
  EXPECT_TRUE(streamRequests().empty());
}

// The default token provider over an in-memory keychain and the stand-in's auth service.
class DefaultTokenProviderTest : public AuthorizedTransportTest {
 protected:
  // The folder is created before the settings store is given a path inside it. KeychainHelper is
  // configured statically, so from here on its static calls, like the saveRefreshToken() in the
  // test, go to this fixture's backend.
  void SetUp() override {
    AuthorizedTransportTest::SetUp();
    std::filesystem::create_directories(settingsFolder_.path());
    settings_ = std::make_unique<runtime::SettingsStore>(settingsFolder_.path() / "settings.json");
    KeychainHelper::configure(keychain_, *settings_);
  }
  // Points the shared helper at a fresh, empty backend, so that tokens saved by this test are not
  // found by a later one.
  void TearDown() override {
    KeychainHelper::configure(std::make_shared<InMemoryKeychainBackend>(), *settings_);
    AuthorizedTransportTest::TearDown();
  }

  Client::TokenProvider defaultProvider(std::optional<TestClientError> refreshFailed) {
    return Client::makeDefaultTokenProvider(server_->baseURL(), {Kind::notAuthenticated}, std::move(refreshFailed),
                                            {Kind::invalidResponse},
                                            [](std::exception_ptr error) { return TestClientError{Kind::network, error}; });
  }
  // Only TestClientError is caught: a failure that was not turned into the owner's type escapes
  // and fails the test. `out` receives the whole error for tests that look at the inner one.
  static Kind failureOf(const Client::TokenProvider& provider, TestClientError* out = nullptr) {
    try {
      (void)provider({});
    } catch (const TestClientError& error) {
      if (out) *out = error;
      return error.kind;
    }
    ADD_FAILURE() << "the provider handed out a token";
    // No caller expects this kind, so its own comparison fails as well.
    return Kind::invalidResponse;
  }

  // Declared before settings_, so the folder is destroyed after the store whose file lies in it.
  devserver::TemporaryFolder settingsFolder_;
  std::unique_ptr<runtime::SettingsStore> settings_;
  std::shared_ptr<InMemoryKeychainBackend> keychain_ = std::make_shared<InMemoryKeychainBackend>();
};

TEST_F(DefaultTokenProviderTest, FailuresBecomeTheOwnersErrors) {
  // A locked keychain: network carrying the AccessTokenProvider error.
  keychain_->setLocked(true);
  TestClientError error;
  EXPECT_EQ(failureOf(defaultProvider(TestClientError{Kind::refreshFailed}), &error), Kind::network);
  const BridgedError bridged = bridgeError(error.inner);
  EXPECT_EQ(bridged.domain, "AccessTokenProvider");
  EXPECT_EQ(bridged.code, -1);
  EXPECT_EQ(bridged.description, "Keychain locked; retry after unlock");
  keychain_->setLocked(false);

  // No refresh token: notAuthenticated, and the service is not asked.
  EXPECT_EQ(failureOf(defaultProvider(TestClientError{Kind::refreshFailed})), Kind::notAuthenticated);
  EXPECT_TRUE(server_->requests().entries().empty());

  // The service fails the refresh: refreshFailed, or notAuthenticated when the owner has no such case.
  KeychainHelper::saveRefreshToken("rt_stored");
  // The fault covers two requests, one for each provider below. The log size of 2 then shows that
  // each asked the service once, and that the first failure left the refresh token in place for
  // the second.
  fault({{"kind", "connectError"}, {"code", "internal"}, {"count", 2}}, "/pandrel.auth.v1.AuthService/RefreshSession");
  EXPECT_EQ(failureOf(defaultProvider(TestClientError{Kind::refreshFailed})), Kind::refreshFailed);
  EXPECT_EQ(failureOf(defaultProvider(std::nullopt)), Kind::notAuthenticated);
  EXPECT_EQ(server_->requests().entries().size(), 2u);

  // The service cannot be reached: network carrying the refresh's transport failure.
  const auto unreachable = Client::makeDefaultTokenProvider(
      closedPortURL(), {Kind::notAuthenticated}, std::nullopt, {Kind::invalidResponse},
      [](std::exception_ptr inner) { return TestClientError{Kind::network, inner}; });
  EXPECT_EQ(failureOf(unreachable, &error), Kind::network);
  EXPECT_FALSE(errorIs<AccessTokenProviderError>(error.inner)) << "the failure the provider's network case carries";
  // The connection error's own code survives the mapping, which sets this case apart from the
  // locked keychain: both are network, but that one carries code -1 from AccessTokenProvider.
  EXPECT_EQ(bridgeError(error.inner).code, static_cast<int>(connect::HTTPError::Code::cannotConnectToHost))
      << bridgeError(error.inner).domain;
}

}  // namespace
}  // namespace pandrel::core
