// AuthSessionClient against the stand-in service over 127.0.0.1: refresh outcomes, sign-in
// results and sign-out, with the service's answers shaped by its fault rules.

#include "core/auth_session_client.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/connect/curl_http_client.h"
#include "devserver_test_support.h"

namespace pandrel::core {
namespace {

using devserver::Fault;
using rpc::Code;
using Outcome = AuthSessionClient::RefreshOutcome;
using SignInKind = AuthSessionClient::SignInError::Kind;
namespace authv1 = pandrel::auth::v1;

constexpr const char* kRefreshPath = "/pandrel.auth.v1.AuthService/RefreshSession";
constexpr const char* kDeveloperPath = "/pandrel.auth.v1.AuthService/SignInAsDeveloper";
constexpr const char* kSignOutPath = "/pandrel.auth.v1.AuthService/SignOut";

// Makes the service answer the next call to `path` with a Connect error. The reason is a plain int
// so that a test can send numbers outside the enum, such as 99; the cases named "without detail"
// pass 0.
Fault connectError(const std::string& path, Code code, int reason) {
  Fault fault;
  fault.kind = Fault::Kind::connectError;
  fault.path = path;
  fault.code = code;
  fault.reason = reason;
  fault.message = "injected";
  // The rule serves one request and is then spent, so later calls in the same test reach the
  // service's own handling.
  fault.remaining = 1;
  return fault;
}

// A 200 reply carrying `message` in the binary codec, as the service would send it.
Fault reply(const std::string& path, const google::protobuf::Message& message) {
  Fault fault;
  fault.kind = Fault::Kind::status;
  fault.path = path;
  fault.status = 200;
  fault.statusGiven = true;
  fault.body = message.SerializeAsString();
  fault.contentType = "application/proto";
  fault.remaining = 1;
  return fault;
}

// Makes the service drop the connection without an answer, which the client must report as a
// transport failure and not as an error code.
Fault drop(const std::string& path) {
  Fault fault;
  fault.kind = Fault::Kind::drop;
  fault.path = path;
  fault.remaining = 1;
  return fault;
}

// A port on 127.0.0.1 that nothing listens on: bound once, then released.
int refusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero from the initialiser, so bind() picks a free one and getsockname() below
  // tells which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string describe(const Outcome& outcome) {
  if (const auto* r = outcome.refreshed()) {
    return "refreshed(" + r->accessToken + ", " + r->refreshToken.value_or("<none>") + ")";
  }
  if (const auto* f = outcome.failed()) return "failed(" + std::to_string(static_cast<int>(f->code)) + ")";
  if (outcome.unreachable()) return "unreachable";
  // Rejected is the one case left once the other three have been ruled out.
  return "rejected";
}

// Gives each test its own service and a client connected to it. Members are destroyed in reverse
// order, so the client goes first and the folder outlives the service that was started on it.
class AuthSessionClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = devserver::startDevServer(folder_.path());
    client_ = std::make_unique<AuthSessionClient>(server_->baseURL(), session_);
  }

  // The default device matters: calls without an argument all sign in the same device under the
  // same account, so a repeated call is not refused as a device of someone else.
  AuthSessionClient::DeveloperSignIn signIn(const std::string& deviceID = "mac-1") {
    return client_->signInAsDeveloper("ada", deviceID, "Ada's Mac", common::v1::DEVICE_PLATFORM_MACOS);
  }

  // Copies the logged requests for one path, in the order of the log, so a test can check what was
  // really sent.
  std::vector<devserver::LoggedRequest> requestsTo(const std::string& path) const {
    std::vector<devserver::LoggedRequest> out;
    for (auto& entry : server_->requests().entries()) {
      if (entry.path == path) out.push_back(entry);
    }
    return out;
  }

  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  std::shared_ptr<connect::HTTPClient> session_ = std::make_shared<connect::CurlHTTPClient>();
  std::unique_ptr<AuthSessionClient> client_;
};

TEST_F(AuthSessionClientTest, RefreshOutcomesAsTheServiceAnswers) {
  // One real sign-in supplies the token for the whole table. The injected answers leave it valid,
  // since the rotation after the loop still succeeds with it.
  const auto signedIn = signIn();
  authv1::RefreshSessionResponse withoutRotation;
  withoutRotation.set_access_token("access-without-rotation");
  // Left without any field, so the access token reads as empty; refresh() must pass that on and
  // not turn it into a failure.
  authv1::RefreshSessionResponse emptyToken;

  struct Case {
    const char* name;
    std::optional<Fault> fault;
    std::string expected;  // describe() of the outcome; "refreshed(*)" accepts any tokens
  };
  // Reasons 7 to 10 mark both ends of the rejection range, with 6 just below it and 99 far above.
  // The row with code 7 and reason 8 shows that a rejecting reason counts only under
  // unauthenticated.
  const std::vector<Case> cases = {
      {"no new refresh token", reply(kRefreshPath, withoutRotation), "refreshed(access-without-rotation, <none>)"},
      {"empty access token is passed on", reply(kRefreshPath, emptyToken), "refreshed(, <none>)"},
      {"16 with reason 10", connectError(kRefreshPath, Code::unauthenticated, 10), "rejected"},
      {"16 with reason 7", connectError(kRefreshPath, Code::unauthenticated, 7), "rejected"},
      {"16 with reason 8", connectError(kRefreshPath, Code::unauthenticated, 8), "rejected"},
      {"16 with reason 9", connectError(kRefreshPath, Code::unauthenticated, 9), "rejected"},
      {"16 with reason 6", connectError(kRefreshPath, Code::unauthenticated, 6), "failed(16)"},
      {"16 without detail", connectError(kRefreshPath, Code::unauthenticated, 0), "failed(16)"},
      {"16 with an unknown reason 99", connectError(kRefreshPath, Code::unauthenticated, 99), "failed(16)"},
      {"7 with reason 8", connectError(kRefreshPath, Code::permissionDenied, 8), "failed(7)"},
      {"14 without detail", connectError(kRefreshPath, Code::unavailable, 0), "failed(14)"},
      {"a dropped connection", drop(kRefreshPath), "unreachable"},
  };
  for (const Case& c : cases) {
    // Clears the rules first, so a rule left unused by one case cannot answer the next one.
    server_->faults().clear();
    if (c.fault) server_->faults().add(*c.fault);
    EXPECT_EQ(describe(client_->refresh(signedIn.session.refreshToken)), c.expected) << c.name;
  }

  // The real service rotates: a new access token and a new refresh token; the old one then ends.
  server_->faults().clear();
  // With no rule in place the service answers by itself and replaces the refresh token that was
  // sent.
  const Outcome rotated = client_->refresh(signedIn.session.refreshToken);
  ASSERT_TRUE(rotated.isRefreshed()) << describe(rotated);
  EXPECT_FALSE(rotated.refreshed()->accessToken.empty());
  ASSERT_TRUE(rotated.refreshed()->refreshToken.has_value());
  EXPECT_NE(*rotated.refreshed()->refreshToken, signedIn.session.refreshToken);
  EXPECT_TRUE(client_->refresh(signedIn.session.refreshToken).isRejected()) << "16 with reason 8 from the service itself";
  // The new token still works after the old one was presented again, so reusing an ended token
  // does not end the session.
  EXPECT_TRUE(client_->refresh(*rotated.refreshed()->refreshToken).isRefreshed());

  // Every refresh asked for rotation and carried the token as given.
  const auto sent = requestsTo(kRefreshPath);
  // The table has 12 cases and three more refreshes follow it, so 15 requests are expected. An
  // exact count also shows that the dropped and failed calls were not sent a second time.
  ASSERT_EQ(sent.size(), cases.size() + 3);
  for (const auto& request : sent) {
    authv1::RefreshSessionRequest decoded;
    // Decodes the logged bytes rather than trusting the client's own request object, which wiped
    // its token after the call.
    ASSERT_TRUE(decoded.ParseFromString(request.bodyStart));
    EXPECT_TRUE(decoded.rotate_refresh_token());
    EXPECT_FALSE(decoded.refresh_token().empty());
    EXPECT_EQ(request.headers.count("authorization"), 0U) << "auth calls carry no bearer token";
  }
}

TEST(AuthSessionClientUnreachable, ARefusedPortIsUnreachableWithTheTransportError) {
  auto session = std::make_shared<connect::CurlHTTPClient>();
  // Building the client makes no connection, so the refused port only shows in the calls below.
  const AuthSessionClient client("http://127.0.0.1:" + std::to_string(refusedPort()), session);
  const Outcome outcome = client.refresh("refresh-token");
  ASSERT_NE(outcome.unreachable(), nullptr) << describe(outcome);
  // Takes the typed error back out of the exception_ptr, which shows that the outcome keeps the
  // transport's own error and not just the fact of a failure.
  const auto error = errorAs<connect::HTTPError>(outcome.unreachable()->error);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, connect::HTTPError::Code::cannotConnectToHost);
  // The same refusal looks different from each method: unreachable from refresh(), false from
  // signOut() and a thrown network error from a sign-in.
  EXPECT_FALSE(client.signOut("refresh-token"));
  try {
    (void)client.signInAsDeveloper("ada", "mac-1", "Mac", common::v1::DEVICE_PLATFORM_MACOS);
    ADD_FAILURE() << "sign-in without a service succeeded";
  } catch (const AuthSessionClient::SignInError& e) {
    EXPECT_EQ(e.kind(), SignInKind::network);
  }
}

TEST_F(AuthSessionClientTest, SignInResults) {
  // This sign-in also registers mac-1 to ada, which the check with another account further down
  // depends on.
  const auto first = signIn("mac-1");
  EXPECT_FALSE(first.session.accessToken.empty());
  EXPECT_FALSE(first.session.refreshToken.empty());
  EXPECT_FALSE(first.session.userID.empty());
  EXPECT_EQ(first.session.deviceID, "mac-1");
  EXPECT_EQ(first.appleSub, "developer.ada");

  // The four replies below each leave out something else: the session, the refresh token, the
  // access token, or just the ids. Only the last one can be used.
  authv1::SignInAsDeveloperResponse noSession;
  noSession.set_apple_sub("developer.ada");
  authv1::SignInAsDeveloperResponse emptyRefresh;
  emptyRefresh.mutable_session()->set_access_token("access");
  emptyRefresh.mutable_session()->set_user_id("user");
  authv1::SignInAsDeveloperResponse emptyAccess;
  emptyAccess.mutable_session()->set_refresh_token("refresh");
  authv1::SignInAsDeveloperResponse emptyIdentifiers;
  emptyIdentifiers.mutable_session()->set_access_token("access");
  emptyIdentifiers.mutable_session()->set_refresh_token("refresh");

  struct Case {
    const char* name;
    Fault fault;
    std::optional<SignInKind> expected;  // none: a session comes back
  };
  // The bare numbers in the names are Connect codes. Internal has no case of its own in
  // signInError(), so it stands for the codes that fall through to invalidResponse.
  const Case cases[] = {
      {"no session", reply(kDeveloperPath, noSession), SignInKind::invalidResponse},
      {"empty refresh token", reply(kDeveloperPath, emptyRefresh), SignInKind::invalidResponse},
      {"empty access token", reply(kDeveloperPath, emptyAccess), SignInKind::invalidResponse},
      {"empty user and device ids are taken as they are", reply(kDeveloperPath, emptyIdentifiers), std::nullopt},
      {"6", connectError(kDeveloperPath, Code::alreadyExists, 3), SignInKind::deviceRegisteredToAnotherAccount},
      {"7", connectError(kDeveloperPath, Code::permissionDenied, 0), SignInKind::notAuthenticated},
      {"16", connectError(kDeveloperPath, Code::unauthenticated, 8), SignInKind::notAuthenticated},
      {"another code", connectError(kDeveloperPath, Code::internal, 6), SignInKind::invalidResponse},
      {"a transport failure", drop(kDeveloperPath), SignInKind::network},
  };
  for (const Case& c : cases) {
    server_->faults().clear();
    server_->faults().add(c.fault);
    try {
      const auto result = signIn();
      EXPECT_FALSE(c.expected.has_value()) << c.name;
      // Just one row expects a session, the one with empty ids, so its values can be written out
      // here.
      EXPECT_EQ(result.session, (AuthSessionClient::Session{"access", "refresh", "", ""})) << c.name;
    } catch (const AuthSessionClient::SignInError& e) {
      // Stops the test when an error was not expected, because the next line reads the optional.
      ASSERT_TRUE(c.expected.has_value()) << c.name;
      EXPECT_EQ(e.kind(), *c.expected) << c.name;
    }
  }

  // The service itself: the same device under another account is already_exists.
  server_->faults().clear();
  try {
    (void)client_->signInAsDeveloper("grace", "mac-1", "Mac", common::v1::DEVICE_PLATFORM_MACOS);
    ADD_FAILURE() << "a device of another account signed in";
  } catch (const AuthSessionClient::SignInError& e) {
    EXPECT_EQ(e.kind(), SignInKind::deviceRegisteredToAnotherAccount);
  }
  // Apple sign-in cannot be verified by the stand-in: 16, so notAuthenticated.
  try {
    (void)client_->signInWithApple("identity", "", "nonce", "mac-2", "", common::v1::DEVICE_PLATFORM_MACOS);
    ADD_FAILURE() << "Apple sign-in succeeded";
  } catch (const AuthSessionClient::SignInError& e) {
    EXPECT_EQ(e.kind(), SignInKind::notAuthenticated);
  }
  // The request is logged although the sign-in was refused, so its fields can still be checked.
  const auto apple = requestsTo("/pandrel.auth.v1.AuthService/SignInWithApple");
  ASSERT_EQ(apple.size(), 1U);
  authv1::SignInWithAppleRequest sent;
  // Parsing the sent bytes keeps field presence, so an empty value that was set can be told from
  // one that was never set.
  ASSERT_TRUE(sent.ParseFromString(apple[0].bodyStart));
  EXPECT_TRUE(sent.has_authorization_code()) << "set even when empty";
  EXPECT_TRUE(sent.has_device_name());
}

TEST_F(AuthSessionClientTest, SignOutAnswersWhetherTheServiceAcceptedIt) {
  const auto signedIn = signIn();
  server_->faults().add(connectError(kSignOutPath, Code::internal, 6));
  EXPECT_FALSE(client_->signOut(signedIn.session.refreshToken));
  // The first rule was spent by the sign-out above, so this one decides the next call.
  server_->faults().add(drop(kSignOutPath));
  EXPECT_FALSE(client_->signOut(signedIn.session.refreshToken));
  EXPECT_TRUE(client_->refresh(signedIn.session.refreshToken).isRefreshed()) << "failed sign-outs end nothing";

  // The refresh above rotated the first session's token and its result was not kept, so a sign-out
  // that should succeed needs a new sign-in.
  const auto again = signIn();
  EXPECT_TRUE(client_->signOut(again.session.refreshToken));
  EXPECT_TRUE(client_->refresh(again.session.refreshToken).isRejected()) << "the session ended";
}

TEST(AuthSessionClientTransport, ClientsOfOneSessionShareItsTransport) {
  auto session = std::make_shared<connect::CurlHTTPClient>();
  // Shared pointers compare by address, so equality here means the very same transport and not
  // just a similar one.
  EXPECT_EQ(AuthSessionClient::transport(session), AuthSessionClient::transport(session));
  EXPECT_EQ(AuthSessionClient::transport(session), TransportCache::shared().transport(session));
  EXPECT_NE(AuthSessionClient::transport(session),
            AuthSessionClient::transport(std::make_shared<connect::CurlHTTPClient>()));
}

}  // namespace
}  // namespace pandrel::core
