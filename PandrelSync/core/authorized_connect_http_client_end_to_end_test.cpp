// End to end: a process with its credentials in a private Secret Service calls ListDevices through
// the authorised transport against the stand-in service. Its stored access token has expired, so
// the call refreshes first; later the stand-in revokes the device and the sign-out follows.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "devserver_test_support.h"
#include "testing/child_output.h"
#include "testing/secret_service/secret_service_session.h"

namespace pandrel::core {
namespace {

constexpr const char* kListDevices = "/pandrel.devices.v1.DeviceService/ListDevices";
constexpr const char* kRefreshSession = "/pandrel.auth.v1.AuthService/RefreshSession";

class AuthorizedTransportEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<testing::SecretServiceSession>(PANDREL_SECRET_SERVICE_SCRIPT);
    server_ = devserver::startDevServer(folder_.path());
  }

  std::map<std::string, std::string> child(std::vector<std::string> args) {
    return testing::runChild(*session_, PANDREL_AUTHORIZED_TEST_CHILD, std::move(args));
  }

  // A Mac registered beside the stand-in's phone, with a session whose access token expired two
  // hours ago (issued on a service clock set back three hours; lifetime one hour).
  devserver::IssuedSession macWithExpiredToken() { return macWithSessionIssued(std::chrono::hours(3)); }

  devserver::IssuedSession macWithSessionIssued(std::chrono::hours ago) {
    auto& accounts = server_->accounts();
    const std::string userID = server_->phone().userID;
    server_->clock().advance(-ago);
    auto session = server_->database().transaction([&](devserver::Connection& db) {
      devserver::DeviceRecord mac;
      mac.deviceID = kMacID;
      mac.userID = userID;
      mac.platform = common::v1::DEVICE_PLATFORM_MACOS;
      mac.deviceName = "Test Mac";
      mac.pairedAtMs = server_->clock().nowMs();
      accounts.registerDevice(db, mac);
      return accounts.issueSession(db, userID, kMacID);
    });
    server_->clock().advance(ago);
    return session;
  }

  static constexpr const char* kMacID = "6f1c1f5e-0000-4000-8000-00000000a11c";
  devserver::TemporaryFolder folder_;
  std::unique_ptr<testing::SecretServiceSession> session_;
  std::unique_ptr<devserver::DevServer> server_;
};

TEST_F(AuthorizedTransportEndToEndTest, ExpiredTokenRefreshesThenRevocationSignsOut) {
  const auto mac = macWithExpiredToken();
  EXPECT_EQ(child({"seed", mac.accessToken, mac.refreshToken, mac.userID, mac.deviceID})["seeded"], "1");

  server_->faults().add(devserver::Fault::fromJSON({{"path", kListDevices}, {"kind", "status"}, {"status", 503}, {"count", 1}}));
  auto out = child({"list", server_->baseURL()});
  EXPECT_EQ(out["first"], "ok devices=2");
  EXPECT_EQ(out["retry_wait"].empty(), false) << "one wait after the 503";
  EXPECT_EQ(out["handler_runs"], "0");
  EXPECT_EQ(out["access_token_stored"], "1");
  auto log = server_->requests().entries();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].path, kRefreshSession);
  EXPECT_EQ(log[0].status, 200);
  EXPECT_EQ(log[0].headers.count("authorization"), 0u) << "the refresh goes without a token";
  EXPECT_EQ(log[1].path, kListDevices);
  EXPECT_EQ(log[1].status, 503);
  EXPECT_EQ(log[2].path, kListDevices);
  EXPECT_EQ(log[2].status, 200);
  const std::string bearer = log[1].headers.at("authorization").at(0);
  EXPECT_NE(bearer, "Bearer " + mac.accessToken) << "the refreshed token, not the expired one";
  EXPECT_EQ(log[2].headers.at("authorization").at(0), bearer);

  // The stand-in revokes the Mac: the 403 runs the handler once, it deletes the tokens, and the
  // next call fails as not authenticated without a request.
  server_->requests().clear();
  server_->database().transaction([&](devserver::Connection& db) { return server_->accounts().revoke(db, kMacID); });
  out = child({"list-after-revocation", server_->baseURL()});
  EXPECT_EQ(out["first"], "api:AUTH/DEVICE_REVOKED");
  EXPECT_EQ(out["handler_runs"], "1");
  EXPECT_EQ(out["second"], "notAuthenticated");
  EXPECT_EQ(out["access_token_stored"], "0");
  EXPECT_EQ(out["refresh_token_stored"], "0");
  log = server_->requests().entries();
  ASSERT_EQ(log.size(), 1u) << "only the revoked call reached the service";
  EXPECT_EQ(log[0].path, kListDevices);
  EXPECT_EQ(log[0].status, 403);
  EXPECT_EQ(log[0].headers.at("authorization").at(0), bearer);
}

// The tokens leave their wiped storage only for the request that carries them. After calls through
// the authorised transport, through the plain one with the bearer header in the call's own
// headers, through the pairing client's authenticated path, and a sign-out (the refresh token in
// its body), the process's memory holds each token only where the keychain keeps it, and nowhere
// once they are deleted: no copy is left in freed memory either (a freed block keeps its bytes
// past the allocator's own links, and a dump of the program would carry them off).
TEST_F(AuthorizedTransportEndToEndTest, TheTokensLeaveNoCopyInMemory) {
  const auto mac = macWithSessionIssued(std::chrono::hours(0));
  const auto secretFile = [&](const std::string& name, const std::string& text) {
    const auto path = folder_.path() / name;
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path.string();
  };
  auto out = child({"scan", server_->baseURL(), secretFile("access-token", mac.accessToken),
                    secretFile("refresh-token", mac.refreshToken)});
  EXPECT_EQ(out["authorized"], "ok devices=2");
  EXPECT_EQ(out["plain"], "ok devices=2");
  EXPECT_EQ(out["pairing"].rfind("status ", 0), 0u) << out["pairing"];
  EXPECT_EQ(out["signed_out"], "1");
  const auto log = server_->requests().entries();
  ASSERT_EQ(log.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log[i].headers.at("authorization").at(0), "Bearer " + mac.accessToken) << log[i].path;
  }
  // The keychain's item and its cache in memory, both wiped storage; the scan sees them.
  EXPECT_EQ(out["access_copies_while_stored"], "2");
  EXPECT_EQ(out["refresh_copies_while_stored"], "2");
  EXPECT_EQ(out["access_copies_after_delete"], "0");
  EXPECT_EQ(out["refresh_copies_after_delete"], "0");
}

}  // namespace
}  // namespace pandrel::core
