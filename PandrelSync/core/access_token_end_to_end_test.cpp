// The token provider end to end: separate runs of a program (access_token_test_child) sharing the
// real keychain of a private Secret Service, against the stand-in service on 127.0.0.1.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>

#include "devserver_test_support.h"
#include "testing/secret_service/secret_service_session.h"

namespace pandrel::core {
namespace {

using testing::SecretServiceSession;

constexpr const char* kChild = PANDREL_ACCESS_TOKEN_TEST_CHILD;
constexpr const char* kRefreshPath = "/pandrel.auth.v1.AuthService/RefreshSession";
// The child's clock runs two hours ahead: the stand-in's one-hour access tokens are expired there.
constexpr const char* kAhead = "7200";

class AccessTokenEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<SecretServiceSession>(PANDREL_SECRET_SERVICE_SCRIPT);
    server_ = devserver::startDevServer(folder_.path());
  }

  // Runs the child; the output's "name=value" lines (a repeated name keeps every value, joined by
  // ";") and the whole output under "output".
  std::map<std::string, std::string> child(std::vector<std::string> args) {
    args.insert(args.begin(), kChild);
    const auto result = session_->run(args, {"PANDREL_LOG=debug"}, std::chrono::seconds(90));
    EXPECT_FALSE(result.timedOut) << args[1];
    EXPECT_EQ(result.exitCode, 0) << args[1] << ":\n" << result.output;
    std::map<std::string, std::string> values;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos || line.find(' ') < eq) continue;
      auto& value = values[line.substr(0, eq)];
      value += (value.empty() ? "" : ";") + line.substr(eq + 1);
    }
    values["output"] = result.output;
    return values;
  }

  std::size_t refreshRequests() const {
    std::size_t count = 0;
    for (const auto& entry : server_->requests().entries()) count += entry.path == kRefreshPath ? 1 : 0;
    return count;
  }

  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  std::unique_ptr<SecretServiceSession> session_;
};

TEST_F(AccessTokenEndToEndTest, OneRefreshForTwentyThreadsARotationSharedAndARevokedSessionSignedOut) {
  const std::string url = server_->baseURL();
  const auto signedIn = child({"sign-in", url});

  // Twenty threads meet the expired token: one refresh; the service holds it for a moment so that
  // all of them find it in flight.
  devserver::Fault hold;
  hold.kind = devserver::Fault::Kind::delay;
  hold.path = kRefreshPath;
  hold.delay = std::chrono::milliseconds(500);
  hold.remaining = 1;
  server_->faults().add(hold);
  const auto first = child({"require", url, "20", kAhead});
  EXPECT_EQ(refreshRequests(), 1U);
  EXPECT_EQ(first.at("distinct-answers"), "1");
  ASSERT_EQ(first.at("answer").rfind("token:", 0), 0U) << first.at("answer");
  EXPECT_NE(first.at("answer"), "token:" + signedIn.at("access-token") + " x20");

  // Another run of the program reads the rotated refresh token and the new access token.
  const auto stored = child({"read"});
  EXPECT_NE(stored.at("refresh-token"), signedIn.at("refresh-token"));
  EXPECT_NE(stored.at("refresh-token"), "missing");
  EXPECT_EQ(first.at("answer"), "token:" + stored.at("access-token") + " x20");
  EXPECT_EQ(stored.at("rejected-flag"), "clear");

  // The stand-in ends the session: refreshes are answered 16 with reason 8, twice, and the
  // credentials are erased with one run of the revocation handler.
  EXPECT_EQ(child({"sign-out", url}).at("signed-out"), "yes");
  const auto revoked = child({"require", url, "20", kAhead});
  EXPECT_EQ(refreshRequests(), 3U);
  EXPECT_EQ(revoked.at("answer"), "error:notAuthenticated x20");
  EXPECT_EQ(revoked.at("handler-runs"), "1");
  EXPECT_NE(revoked.at("output").find("access_token_refresh_rejected action=confirm"), std::string::npos);
  EXPECT_NE(revoked.at("output").find("access_token_refresh_failed error_code=credentials_rejected attempts=2"),
            std::string::npos);
  const auto erased = child({"read"});
  EXPECT_EQ(erased.at("refresh-token"), "missing");
  EXPECT_EQ(erased.at("access-token"), "missing");
  EXPECT_EQ(erased.at("rejected-flag"), "set");

  // A new run fails at once, without asking the service.
  const auto later = child({"require", url, "1", kAhead});
  EXPECT_EQ(later.at("answer"), "error:notAuthenticated x1");
  EXPECT_EQ(later.at("handler-runs"), "0");
  EXPECT_EQ(refreshRequests(), 3U);
}

}  // namespace
}  // namespace pandrel::core
