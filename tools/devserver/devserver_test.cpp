// The stand-in service in-process, called through the Connect client and libcurl over 127.0.0.1.

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "auth/v1/auth.pandrel.h"
#include "core/connect/connect_client.h"
#include "core/connect/curl_http_client.h"
#include "devices/v1/devices.pandrel.h"
#include "devices/v1/pairing.pandrel.h"
#include "devserver_test_support.h"

namespace pandrel::devserver {
namespace {

using rpc::Code;
namespace auth = pandrel::auth::v1;
namespace devs = pandrel::devices::v1;

// Each call builds its own HTTP client, so two results of this function share no connections. The
// fault test depends on that.
std::shared_ptr<connect::ConnectClient> connectClient(const std::string& baseURL) {
  connect::ConnectClientOptions options;
  options.baseURL = baseURL;
  return std::make_shared<connect::ConnectClient>(std::make_shared<connect::CurlHTTPClient>(), options);
}

// Header values are lists, hence the braces around the single value.
rpc::CallOptions bearer(const std::string& token) {
  rpc::CallOptions options;
  options.headers["Authorization"] = {"Bearer " + token};
  return options;
}

// Folds three outcomes into one number that the tables below can compare: -1 for no error at all,
// 0 for an error without an ErrorInfo detail, otherwise the reason of the first detail.
int reasonOf(const rpc::ConnectError* error) {
  if (error == nullptr) return -1;
  const auto infos = error->unpackedDetails<common::v1::ErrorInfo>();
  return infos.empty() ? 0 : static_cast<int>(infos.front().reason());
}

// Gives each test a running service on a folder of its own and a client for it. Members are
// destroyed in reverse order, so the server stops and closes its database before the folder goes.
// A test that replaces server_ must also rebuild rpc_, which keeps the old address.
class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = startDevServer(folder_.path());
    rpc_ = connectClient(server_->baseURL());
  }

  // Signs a Mac in and returns its session. A failure is recorded with EXPECT, since ASSERT cannot
  // be used in a function that returns a value, and an empty session comes back, so the calls that
  // follow fail as well. An empty account leaves the field unset rather than sending an empty
  // string.
  auth::Session signIn(const std::string& deviceID, const std::string& account = "") {
    auth::SignInAsDeveloperRequest request;
    request.set_device_id(deviceID);
    request.set_device_name("Test " + deviceID);
    request.set_platform(common::v1::DEVICE_PLATFORM_MACOS);
    if (!account.empty()) request.set_account(account);
    const auto reply = auth::AuthServiceClient(rpc_).signInAsDeveloper(request);
    EXPECT_TRUE(reply.ok()) << (reply.error() ? reply.error()->message.value_or("") : "");
    return reply.ok() ? reply.message()->session() : auth::Session();
  }

  rpc::ResponseMessage<devs::ListDevicesResponse> listDevices(const std::string& token) {
    return devs::DeviceServiceClient(rpc_).listDevices({}, bearer(token));
  }

  // Calls a control endpoint with plain HTTP, outside the Connect client. The body is sent only
  // with POST, and every method other than GET and DELETE is treated as POST. The result is false
  // when no reply arrived, so callers check it before they read the status.
  httplib::Result control(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client client(server_->baseURL());
    if (method == "GET") return client.Get(path);
    if (method == "DELETE") return client.Delete(path);
    return client.Post(path, body, "application/json");
  }

  TemporaryFolder folder_;
  std::unique_ptr<DevServer> server_;
  std::shared_ptr<connect::ConnectClient> rpc_;
};

// Follows one refresh token through its life: rotation replaces it, the old one is refused, the
// new one refreshes without being replaced, and signing out ends it.
TEST_F(DevServerTest, DeveloperSignInRefreshWithRotationAndSignOut) {
  const auth::Session session = signIn("mac-1");
  EXPECT_EQ(session.device_id(), "mac-1");
  EXPECT_FALSE(session.user_id().empty());
  ASSERT_TRUE(listDevices(session.access_token()).ok());

  auth::AuthServiceClient client(rpc_);
  auth::RefreshSessionRequest refresh;
  refresh.set_refresh_token(session.refresh_token());
  refresh.set_rotate_refresh_token(true);
  const auto rotated = client.refreshSession(refresh);
  ASSERT_TRUE(rotated.ok());
  ASSERT_TRUE(rotated.message()->has_refresh_token());
  EXPECT_NE(rotated.message()->refresh_token(), session.refresh_token());
  EXPECT_TRUE(listDevices(rotated.message()->access_token()).ok());

  // The rotated-away token no longer works; the new one does, without rotation too.
  const auto reused = client.refreshSession(refresh);
  ASSERT_FALSE(reused.ok());
  EXPECT_EQ(reused.code, Code::unauthenticated);
  EXPECT_EQ(reasonOf(reused.error()), common::v1::ERROR_REASON_AUTH_INVALID_TOKEN);

  // With rotation off the reply carries only a new access token, so the caller has to keep the
  // refresh token it already holds.
  refresh.set_refresh_token(rotated.message()->refresh_token());
  refresh.set_rotate_refresh_token(false);
  const auto plain = client.refreshSession(refresh);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain.message()->has_refresh_token());

  auth::SignOutRequest signOut;
  signOut.set_refresh_token(rotated.message()->refresh_token());
  EXPECT_TRUE(client.signOut(signOut).ok());
  // The request still holds the token that refreshed successfully a moment ago, so the refusal can
  // only come from the sign-out.
  EXPECT_EQ(client.refreshSession(refresh).code, Code::unauthenticated);
}

TEST_F(DevServerTest, SignInWithAppleIsRefused) {
  auth::SignInWithAppleRequest request;
  request.set_identity_token("eyJ.fake.token");
  request.set_device_id("mac-1");
  const auto reply = auth::AuthServiceClient(rpc_).signInWithApple(request);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.code, Code::unauthenticated);
}

// Separates a missing token from a bad one. Both give unauthenticated, but the reasons differ:
// AUTH_UNAUTHORIZED when nothing was sent, AUTH_INVALID_TOKEN when the token does not verify. The
// tampered case takes a working token and appends one character.
TEST_F(DevServerTest, BearerTokenChecks) {
  const auth::Session session = signIn("mac-1");
  struct Case {
    std::string name;
    std::string token;
    Code code;
    int reason;
  };
  const Case cases[] = {
      {"no token", "", Code::unauthenticated, common::v1::ERROR_REASON_AUTH_UNAUTHORIZED},
      {"garbage", "not-a-jwt", Code::unauthenticated, common::v1::ERROR_REASON_AUTH_INVALID_TOKEN},
      {"tampered", session.access_token() + "x", Code::unauthenticated, common::v1::ERROR_REASON_AUTH_INVALID_TOKEN},
  };
  for (const Case& c : cases) {
    // The case without a token must leave out the Authorization header altogether; bearer("")
    // would still send one, with nothing after the scheme.
    const auto reply = c.token.empty() ? devs::DeviceServiceClient(rpc_).listDevices({}) : listDevices(c.token);
    EXPECT_EQ(reply.code, c.code) << c.name;
    EXPECT_EQ(reasonOf(reply.error()), c.reason) << c.name;
  }
}

TEST_F(DevServerTest, ExpiredAccessTokenGets401AndRefreshStillWorks) {
  const auth::Session session = signIn("mac-1");
  // Moves the service's own clock, so the token expires without any waiting. The refresh token has
  // to outlive these two hours, and the renewed access token is issued and checked on the moved
  // clock.
  server_->clock().advance(std::chrono::hours(2));
  const auto expired = listDevices(session.access_token());
  EXPECT_EQ(expired.code, Code::unauthenticated);
  EXPECT_EQ(reasonOf(expired.error()), common::v1::ERROR_REASON_AUTH_INVALID_TOKEN);

  auth::RefreshSessionRequest refresh;
  refresh.set_refresh_token(session.refresh_token());
  const auto renewed = auth::AuthServiceClient(rpc_).refreshSession(refresh);
  ASSERT_TRUE(renewed.ok());
  EXPECT_TRUE(listDevices(renewed.message()->access_token()).ok());
}

// A revoked device is told so only when it uses its access token: that call gives permissionDenied
// with the revoked reason. Its refresh token gives plain unauthenticated.
TEST_F(DevServerTest, RevokedDeviceGets403WithTheRevokedReason) {
  const auth::Session session = signIn("mac-1");
  const auto revoked = control("POST", "/_control/devices/revoke", R"({"deviceId":"mac-1"})");
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->status, 200);

  const auto reply = listDevices(session.access_token());
  EXPECT_EQ(reply.code, Code::permissionDenied);
  EXPECT_EQ(reasonOf(reply.error()), common::v1::ERROR_REASON_AUTH_DEVICE_REVOKED);

  auth::RefreshSessionRequest refresh;
  refresh.set_refresh_token(session.refresh_token());
  EXPECT_EQ(auth::AuthServiceClient(rpc_).refreshSession(refresh).code, Code::unauthenticated);
}

// Signs two Macs into one account and a third into another, then checks that listing, lookup and
// revocation stay within the account.
TEST_F(DevServerTest, DevicesOfOneAccountAndRevokeThroughTheService) {
  const auth::Session first = signIn("mac-1", "team");
  const auth::Session second = signIn("mac-2", "team");
  const auth::Session other = signIn("mac-3", "someone-else");
  const auto listed = listDevices(first.access_token());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.message()->devices_size(), 2);
  EXPECT_EQ(listed.message()->devices(0).device_id(), "mac-1");
  EXPECT_EQ(listed.message()->devices(1).device_id(), "mac-2");
  EXPECT_TRUE(listed.message()->devices(0).has_paired_at());
  EXPECT_FALSE(listed.message()->devices(0).has_revoked_at());

  devs::DeviceServiceClient client(rpc_);
  devs::GetDeviceRequest get;
  get.set_device_id("mac-3");
  // A device of another account is reported as not found, just like an id that does not exist.
  EXPECT_EQ(client.getDevice(get, bearer(first.access_token())).code, Code::notFound);

  devs::RevokeDeviceRequest revoke;
  revoke.set_device_id("mac-2");
  const auto revokedReply = client.revokeDevice(revoke, bearer(first.access_token()));
  ASSERT_TRUE(revokedReply.ok());
  EXPECT_TRUE(revokedReply.message()->has_revoked_at());
  const auto after = listDevices(first.access_token());
  ASSERT_TRUE(after.ok());
  // Revoking keeps the device in the list and stamps it, so mac-2 is still at index 1. Its access
  // token stops working at once, though it has not expired, while the Mac of the other account is
  // unaffected.
  EXPECT_TRUE(after.message()->devices(1).has_revoked_at());
  EXPECT_EQ(listDevices(second.access_token()).code, Code::permissionDenied);
  EXPECT_TRUE(listDevices(other.access_token()).ok());
}

// Walks one pairing session through its states: pending after the Mac starts it, claimed once the
// phone gives the code and token, then confirmed by the Mac, which receives its session only at
// that last step.
TEST_F(DevServerTest, PairingWithTheSimulatedPhone) {
  devs::PairingServiceClient pairing(rpc_);
  const std::string macKey = server_->phone().publicKey;  // any valid P-256 key will do
  devs::StartMacPairingRequest start;
  start.set_device_id("mac-pair");
  start.set_device_name("Studio Mac");
  start.set_public_key(macKey);
  const auto started = pairing.startMacPairing(start);
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(started.message()->short_code().size(), 8u);
  EXPECT_TRUE(started.message()->has_expires_at());

  devs::GetPairingStatusRequest status;
  status.set_session_id(started.message()->session_id());
  EXPECT_EQ(pairing.getPairingStatus(status).message()->status(), devs::PAIRING_STATUS_PENDING);

  // Confirming before the phone claims fails.
  devs::ConfirmPairingRequest confirm;
  // The same request is sent three times below, and only the session's state changes its outcome:
  // failedPrecondition before the claim, success after it, and a conflict once the session has
  // been confirmed.
  confirm.set_session_id(started.message()->session_id());
  confirm.set_device_id("mac-pair");
  confirm.set_confirmation_token(started.message()->confirmation_token());
  confirm.set_public_key(macKey);
  EXPECT_EQ(pairing.confirmPairing(confirm).code, Code::failedPrecondition);

  const auto claimed = control("POST", "/_control/phone/claim",
                               nlohmann::json{{"shortCode", started.message()->short_code()},
                                              {"confirmationToken", started.message()->confirmation_token()}}
                                   .dump());
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->status, 200) << claimed->body;
  EXPECT_EQ(nlohmann::json::parse(claimed->body)["macDeviceId"], "mac-pair");

  const auto nowClaimed = pairing.getPairingStatus(status);
  EXPECT_EQ(nowClaimed.message()->status(), devs::PAIRING_STATUS_CLAIMED);
  EXPECT_EQ(nowClaimed.message()->claimed_by(), server_->phone().deviceID);

  devs::GetPairingSessionRequest who;
  who.set_session_id(started.message()->session_id());
  // Knowing the session id is not enough to read who claimed it; the confirmation token must match
  // too.
  who.set_confirmation_token("wrong");
  EXPECT_EQ(reasonOf(pairing.getPairingSession(who).error()), common::v1::ERROR_REASON_PAIRING_CONFIRMATION_INVALID);
  who.set_confirmation_token(started.message()->confirmation_token());
  const auto session = pairing.getPairingSession(who);
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(session.message()->device_name(), "Demo iPhone");
  EXPECT_EQ(session.message()->apple_id_email(), kPhoneEmail);

  const auto confirmed = pairing.confirmPairing(confirm);
  ASSERT_TRUE(confirmed.ok());
  ASSERT_TRUE(confirmed.message()->has_session());
  EXPECT_EQ(confirmed.message()->ios_device_id(), server_->phone().deviceID);
  // The Mac joins the phone's account: the session issued to it carries the phone's user id. That
  // is why the list below holds two devices, the phone first and then the Mac with the key it sent
  // at the start.
  EXPECT_EQ(confirmed.message()->session().user_id(), server_->phone().userID);

  const auto listed = listDevices(confirmed.message()->session().access_token());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.message()->devices_size(), 2);
  EXPECT_EQ(listed.message()->devices(0).platform(), common::v1::DEVICE_PLATFORM_IOS);
  EXPECT_EQ(listed.message()->devices(1).device_id(), "mac-pair");
  EXPECT_EQ(listed.message()->devices(1).public_key(), macKey);

  // A second confirmation is a conflict, which the Mac reads as an expired code.
  const auto again = pairing.confirmPairing(confirm);
  EXPECT_EQ(reasonOf(again.error()), common::v1::ERROR_REASON_COMMON_CONFLICT);
}

// Expiry follows the service clock, so moving it eleven minutes ahead is enough to end the
// session. Asking for the status of an expired or unknown session is not an error: the call
// succeeds and the status field tells which it is. Claiming the expired session does fail, and
// because phoneClaim runs in-process the failure arrives as a thrown RpcError.
TEST_F(DevServerTest, PairingSessionsExpireOnTheServiceClock) {
  devs::PairingServiceClient pairing(rpc_);
  devs::StartMacPairingRequest start;
  start.set_device_id("mac-late");
  start.set_public_key(server_->phone().publicKey);
  const auto started = pairing.startMacPairing(start);
  ASSERT_TRUE(started.ok());
  server_->clock().advance(std::chrono::minutes(11));
  devs::GetPairingStatusRequest status;
  status.set_session_id(started.message()->session_id());
  EXPECT_EQ(pairing.getPairingStatus(status).message()->status(), devs::PAIRING_STATUS_EXPIRED);
  status.set_session_id("no-such-session");
  EXPECT_EQ(pairing.getPairingStatus(status).message()->status(), devs::PAIRING_STATUS_NOT_FOUND);
  EXPECT_THROW(server_->phoneClaim(started.message()->short_code(), started.message()->confirmation_token()), RpcError);

  start.set_public_key("not base64 of a key");
  EXPECT_EQ(pairing.startMacPairing(start).code, Code::invalidArgument);
}

// Adds one fault at a time on ListDevices and checks what the Connect client makes of it. The
// second call in each round shows that the rule is used up, and the request log at the end shows
// that each fault was applied exactly once and in order.
TEST_F(DevServerTest, EachFaultKindReachesTheClient) {
  const auth::Session session = signIn("mac-1");
  const std::string path = "/pandrel.devices.v1.DeviceService/ListDevices";
  struct Case {
    std::string name;
    nlohmann::json fault;
    Code code;
    int reason;
  };
  // A bare HTTP status carries no Connect error, so the client derives the code from the status:
  // 503 and 429 become unavailable, 410 and 426 unknown, each with reason 0 for want of a detail.
  // The connectError row brings its own code and reason. A reason of -1 leaves the reason
  // unchecked, as for the delay, which succeeds, and the dropped connections.
  const Case cases[] = {
      {"503", {{"kind", "status"}, {"status", 503}, {"headers", {{"Retry-After", "1"}}}}, Code::unavailable, 0},
      {"410", {{"kind", "status"}, {"status", 410}, {"body", "gone"}}, Code::unknown, 0},
      {"426", {{"kind", "status"}, {"status", 426}}, Code::unknown, 0},
      {"429", {{"kind", "status"}, {"status", 429}, {"headers", {{"Retry-After", "3"}}}}, Code::unavailable, 0},
      {"connect error",
       {{"kind", "connectError"}, {"code", "permission_denied"}, {"reason", 10}, {"message", "revoked"}},
       Code::permissionDenied,
       common::v1::ERROR_REASON_AUTH_DEVICE_REVOKED},
      {"delay", {{"kind", "delay"}, {"delayMs", 5}}, Code::ok, -1},
      {"drop", {{"kind", "drop"}}, Code::unavailable, -1},
      {"drop mid body", {{"kind", "dropMidBody"}}, Code::unavailable, -1},
  };
  for (const Case& c : cases) {
    nlohmann::json rule = c.fault;
    rule["path"] = path;
    // With a count of 1 the first matching request uses the rule up. Otherwise the check at the
    // end of the round would meet the fault again, and so would the next case.
    rule["count"] = 1;
    server_->faults().add(Fault::fromJSON(rule));
    // A fresh client per case: libcurl resends a request once on a reused connection that closed
    // before answering, which would hide a dropped connection.
    const auto reply = devs::DeviceServiceClient(connectClient(server_->baseURL())).listDevices({}, bearer(session.access_token()));
    EXPECT_EQ(reply.code, c.code) << c.name;
    if (c.reason >= 0) {
      EXPECT_EQ(reasonOf(reply.error()), c.reason) << c.name;
    }
    if (c.name == "503") {
      // Response headers reach the caller under lower-case names, whatever case the rule used.
      EXPECT_EQ(reply.error()->metadata.at("retry-after").front(), "1");
    }
    EXPECT_TRUE(listDevices(session.access_token()).ok()) << c.name << ": the rule applies once";
  }
  const auto log = server_->requests().entries();
  std::vector<std::string> applied;
  for (const auto& entry : log) {
    // The sign-in and the second call of each round are logged as well, with an empty fault, so
    // they are left out before comparing.
    if (!entry.fault.empty()) applied.push_back(entry.fault);
  }
  EXPECT_EQ(applied, (std::vector<std::string>{"status", "status", "status", "status", "connectError", "delay", "drop",
                                               "dropMidBody"}));
}

TEST_F(DevServerTest, FaultsForAllPathsUntilClearedAndThroughControl) {
  const auto added = control("POST", "/_control/faults", R"({"kind":"status","status":502,"path":"*"})");
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 200) << added->body;
  // The rule has no count, so it goes on applying. The client turns each 502 into unavailable.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(devs::DeviceServiceClient(rpc_).listDevices({}).code, Code::unavailable);
  ASSERT_TRUE(control("DELETE", "/_control/faults"));
  // The call sends no token, so unauthenticated shows that the request got past the fault table to
  // the real checks.
  EXPECT_EQ(devs::DeviceServiceClient(rpc_).listDevices({}).code, Code::unauthenticated);

  const auto bad = control("POST", "/_control/faults", R"({"kind":"explode"})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// The rule names no path or count and would hold the request for 600000 ms, ten minutes. Clearing
// the table wakes it, and the request then goes on as usual, so it ends as unauthenticated for
// lack of a token and not as a fault.
TEST_F(DevServerTest, ALongDelayEndsWhenTheFaultsAreCleared) {
  server_->faults().add(Fault::fromJSON({{"kind", "delay"}, {"delayMs", 600000}}));
  // The call below blocks until the delay ends, so the clearing needs a thread of its own.
  // Clearing before the request is waiting would remove the rule too early and test nothing.
  std::thread clearer([&] {
    // Clear once the request is waiting (it is logged before its fault is applied).
    while (server_->requests().entries().empty()) std::this_thread::yield();
    server_->faults().clear();
  });
  const auto reply = devs::DeviceServiceClient(rpc_).listDevices({});
  clearer.join();
  EXPECT_EQ(reply.code, Code::unauthenticated);
}

TEST_F(DevServerTest, RequestLogKeepsHeadersAndBodies) {
  rpc::CallOptions options = bearer("abc");
  options.headers["X-Pandrel-Sync-Delivery"] = {"ordered-v1"};
  (void)devs::DeviceServiceClient(rpc_).listDevices({}, options);
  const auto log = control("GET", "/_control/requests");
  ASSERT_TRUE(log);
  const auto json = nlohmann::json::parse(log->body);
  // Only the ListDevices call is counted: requests under /_control/, including the one that reads
  // this log, are not recorded.
  ASSERT_EQ(json["requests"].size(), 1u);
  const auto& entry = json["requests"][0];
  EXPECT_EQ(entry["path"], "/pandrel.devices.v1.DeviceService/ListDevices");
  EXPECT_EQ(entry["headers"]["authorization"][0], "Bearer abc");
  EXPECT_EQ(entry["headers"]["x-pandrel-sync-delivery"][0], "ordered-v1");
  // The token is no real one, so the call fails, yet it is logged with its headers and the status
  // it got. Header names are kept in lower case.
  EXPECT_EQ(entry["status"], 401);
  ASSERT_TRUE(control("DELETE", "/_control/requests"));
  EXPECT_TRUE(server_->requests().entries().empty());
}

// Sends broken requests with a plain HTTP client, since the Connect client would not produce them,
// and expects a Connect error body for each. The valid call at the end shows that none of them
// harmed the service or its data.
TEST_F(DevServerTest, BadBodiesAndUnknownPathsGetConnectErrorsAndTheServiceKeepsServing) {
  const auth::Session session = signIn("mac-1");
  httplib::Client client(server_->baseURL());
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::string contentType;
    int status;
    std::string code;
  };
  // The three 0xff bytes are a protobuf varint that never ends, because each has its continuation
  // bit set. The oversized body is one byte above the limit, so it checks the boundary itself. An
  // empty body would be a valid message, so the last row can only be refused for its content type.
  const Case cases[] = {
      {"garbage proto", "/pandrel.auth.v1.AuthService/SignOut", "\xff\xff\xff", "application/proto", 400, "invalid_argument"},
      {"garbage json", "/pandrel.auth.v1.AuthService/SignOut", "{nope", "application/json", 400, "invalid_argument"},
      {"oversized", "/pandrel.auth.v1.AuthService/SignOut", std::string(kMaxRequestBytes + 1, 'x'), "application/proto",
       429, "resource_exhausted"},
      {"unknown path", "/pandrel.nothing.v1.Nothing/Call", "", "application/proto", 404, "unimplemented"},
      {"wrong content type", "/pandrel.auth.v1.AuthService/SignOut", "", "text/plain", 415, "invalid_argument"},
  };
  for (const Case& c : cases) {
    const auto reply = client.Post(c.path, c.body, c.contentType);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(nlohmann::json::parse(reply->body, nullptr, false).value("code", ""), c.code) << c.name;
  }
  // JSON bodies are served too, and the state is whole.
  const auto json = client.Post("/pandrel.devices.v1.DeviceService/ListDevices",
                                httplib::Headers{{"Authorization", "Bearer " + session.access_token()}}, "{}",
                                "application/json");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 200);
  EXPECT_EQ(nlohmann::json::parse(json->body)["devices"][0]["deviceId"], "mac-1");
}

// Stops the service, opens a new one on the same folder and goes on using what the first one
// issued: the phone's identity, the access token and the refresh token.
TEST_F(DevServerTest, StateSurvivesARestartOnTheSameFolder) {
  const auth::Session session = signIn("mac-1");
  // Takes a copy, because phone() returns a reference into the server that is destroyed below.
  const PhoneIdentity phone = server_->phone();
  server_->stop();
  // The old server is gone before the new one opens the same database and object folder.
  server_.reset();

  server_ = startDevServer(folder_.path());
  // The old client is bound to the address of the stopped server.
  rpc_ = connectClient(server_->baseURL());
  EXPECT_EQ(server_->phone().deviceID, phone.deviceID);
  EXPECT_EQ(server_->phone().publicKey, phone.publicKey);
  const auto listed = listDevices(session.access_token());
  ASSERT_TRUE(listed.ok()) << "tokens are signed with the kept secret";
  ASSERT_EQ(listed.message()->devices_size(), 1);
  auth::RefreshSessionRequest refresh;
  refresh.set_refresh_token(session.refresh_token());
  EXPECT_TRUE(auth::AuthServiceClient(rpc_).refreshSession(refresh).ok());
}

// Builds the server by hand instead of using the fixture, whose server has control switched on.
// With the flag left at its default, a control path answers exactly as an unknown path does: 404
// with the code unimplemented.
TEST(DevServerControlTest, ControlIsClosedWithoutTheFlag) {
  TemporaryFolder folder;
  DevServerOptions options;
  options.dataFolder = folder.path();
  DevServer server(options);
  server.start();
  httplib::Client client(server.baseURL());
  const auto reply = client.Get("/_control/requests");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(nlohmann::json::parse(reply->body)["code"], "unimplemented");
}

}  // namespace
}  // namespace pandrel::devserver
