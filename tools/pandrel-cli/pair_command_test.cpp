// The headless pairing flow against the stand-in service on 127.0.0.1, with faults injected there,
// and the device list read afterwards with the session pairing kept in the keychain (in memory).

#include "pair_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <sstream>

#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "crypto/encoding.h"
#include "crypto/p256.h"
#include "devices_command.h"
#include "core/server_configuration.h"
#include "devserver_test_support.h"
#include "runtime/clock.h"
#include "runtime/serial_queue.h"
#include "sync/sync_key_manager.h"
#include "runtime/settings_store.h"

namespace pandrel::cli {
namespace {

using devserver::Fault;

constexpr const char* kPairingService = "/pandrel.devices.v1.PairingService/";
constexpr const char* kListDevices = "/pandrel.devices.v1.DeviceService/ListDevices";
constexpr const char* kRefreshSession = "/pandrel.auth.v1.AuthService/RefreshSession";

class PairCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settingsStore_ = std::make_unique<runtime::SettingsStore>(folder_.path() / "settings.json");
    KeychainHelper::configure(keychain_, *settingsStore_);
    devserver::DevServerOptions options;
    options.phoneName = "Ada's iPhone";
    server_ = devserver::startDevServer(folder_.path(), options);
    settings_.serverURL = server_->baseURL() + "/";
    settings_.deviceID = "mac-cli";
    settings_.deviceName = "Workshop Mac";
    settings_.mainQueue = main_;
    // The status polls' 2 s pass in virtual time: whenever a poll waits, its time is let pass.
    ticker_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (clock_->waitForPendingTimers(1, std::chrono::milliseconds(20))) clock_->advance(std::chrono::seconds(2));
      }
    });
  }
  void TearDown() override {
    ticker_.request_stop();
    ticker_.join();
  }

  void fault(const std::string& method, nlohmann::json rule) {
    rule["path"] = kPairingService + method;
    if (!rule.contains("count")) rule["count"] = 1;
    server_->faults().add(Fault::fromJSON(rule));
  }

  // The flow's error message, or "" when it paired.
  std::string pairingError() {
    try {
      (void)pairWithSimulatedPhone(settings_, log_);
    } catch (const PairingFailed& error) {
      return error.what();
    }
    return "";
  }

  // The paths the stand-in has served since the last clear, with their statuses.
  std::vector<std::pair<std::string, int>> served() {
    std::vector<std::pair<std::string, int>> calls;
    for (const auto& entry : server_->requests().entries()) calls.emplace_back(entry.path, entry.status);
    return calls;
  }

  devserver::TemporaryFolder folder_;
  std::shared_ptr<InMemoryKeychainBackend> keychain_ = std::make_shared<InMemoryKeychainBackend>();
  std::unique_ptr<runtime::SettingsStore> settingsStore_;
  std::unique_ptr<devserver::DevServer> server_;
  PairSettings settings_;
  std::ostringstream log_;
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<runtime::Queue> main_ = std::make_shared<runtime::SerialQueue>("main", clock_);
  std::jthread ticker_;
};

TEST_F(PairCommandTest, PairsWithTheSimulatedPhoneAndListsBothDevices) {
  const auto record = pairWithSimulatedPhone(settings_, log_);
  const auto& phone = server_->phone();
  EXPECT_EQ(record["server_url"], server_->baseURL());
  EXPECT_EQ(record["user_id"], phone.userID);
  EXPECT_EQ(record["phone"]["device_id"], phone.deviceID);
  EXPECT_EQ(record["phone"]["device_name"], "Ada's iPhone");
  EXPECT_EQ(record["phone"]["apple_id_email"], phone.email);

  ASSERT_EQ(record["devices"].size(), 2u);
  std::map<std::string, nlohmann::ordered_json> byID;
  for (const auto& device : record["devices"]) byID[device["device_id"]] = device;
  const auto& mac = byID.at("mac-cli");
  EXPECT_EQ(mac["platform"], "mac");
  EXPECT_EQ(mac["device_name"], "Workshop Mac");
  EXPECT_EQ(mac["current"], true);
  EXPECT_EQ(mac["active"], true);
  EXPECT_EQ(mac["has_public_key"], true);
  EXPECT_EQ(mac["revoked_at"], nullptr);
  const auto& iphone = byID.at(phone.deviceID);
  EXPECT_EQ(iphone["platform"], "phone");
  EXPECT_EQ(iphone["current"], false);

  // The pairing calls the Mac made, in order, the key's round (the Mac publishes, the phone takes
  // and acknowledges it), and no credential in what it prints.
  std::vector<std::string> paths;
  for (const auto& entry : server_->requests().entries()) {
    const bool pairingOrKey = entry.path.rfind(kPairingService, 0) == 0 || entry.path.find("KeyService") != std::string::npos;
    // Polls before the phone's claim depend on when it claims: one line for them all.
    if (pairingOrKey && (paths.empty() || paths.back() != entry.path)) paths.push_back(entry.path);
  }
  const std::vector<std::string> expected = {
      "/pandrel.devices.v1.PairingService/StartMacPairing",  "/pandrel.devices.v1.PairingService/GetPairingStatus",
      "/pandrel.devices.v1.PairingService/GetPairingSession", "/pandrel.devices.v1.PairingService/ConfirmPairing",
      "/pandrel.sync.v1.KeyService/PublishKey",               "/pandrel.sync.v1.KeyService/GetKey",
      "/pandrel.sync.v1.KeyService/AckKey"};
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(server_->requests().entries().back().path, kListDevices);
  EXPECT_EQ(record["sync_key"]["fingerprint"], sync::SyncKeyManager::fingerprint(KeychainHelper::loadSyncKey(phone.userID)));
  EXPECT_EQ(record["sync_key"]["phone_holds_it"], true);
  EXPECT_NE(log_.str().find("pairing link: " + core::ServerConfiguration::pairingQRCodeBaseURL() + "/p/"), std::string::npos)
      << log_.str();
  const std::string bearer = server_->requests().entries().back().headers.at("authorization").at(0);
  const std::string printed = record.dump() + log_.str();
  EXPECT_EQ(printed.find(bearer.substr(std::string("Bearer ").size())), std::string::npos);
  EXPECT_EQ(printed.find("token"), std::string::npos);

  // The session is kept where the application finds it: ids, both tokens and the device key whose
  // public half the service was given.
  EXPECT_EQ(KeychainHelper::loadUserId(), phone.userID);
  EXPECT_EQ(KeychainHelper::loadDeviceId(), "mac-cli");
  EXPECT_EQ("Bearer " + KeychainHelper::loadAccessToken(), bearer);
  EXPECT_FALSE(KeychainHelper::loadRefreshToken().empty());
  const auto scalar = crypto::base64_decode(KeychainHelper::loadDeviceKey("mac-cli"));
  ASSERT_TRUE(scalar.has_value());
  auto key = crypto::P256PrivateKey::from_raw(*scalar);
  ASSERT_TRUE(key.ok());
  const auto registered = server_->database().transaction(
      [&](devserver::Connection& db) { return server_->accounts().device(db, "mac-cli"); });
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->publicKey, crypto::base64_encode(key->public_key().x963()))
      << "the stored key is the one whose public half the service was given";
  EXPECT_NE(log_.str().find("session kept in the keychain"), std::string::npos) << log_.str();
}

// A Mac that cannot keep its identity cannot pair: the start fails before any call.
TEST_F(PairCommandTest, ALockedKeychainStopsThePairingBeforeItStarts) {
  keychain_->setLocked(true);
  EXPECT_EQ(pairingError().rfind("Failed to start pairing: ", 0), 0u);
  EXPECT_TRUE(served().empty());
  keychain_->setLocked(false);
  EXPECT_THROW((void)KeychainHelper::loadAccessToken(), KeychainError);

  // The device list then has no session to go on, and says so without calling the service.
  try {
    (void)listPairedDevices(server_->baseURL(), log_);
    ADD_FAILURE() << "listed without a session";
  } catch (const DevicesFailed& error) {
    EXPECT_EQ(std::string(error.what()).rfind("not paired", 0), 0u) << error.what();
  }
  EXPECT_TRUE(served().empty());
}

// The session is issued on a service clock two hours behind, so its access token (lifetime one hour)
// expired an hour ago by the time the list is asked for: one refresh, then the list with the new token.
TEST_F(PairCommandTest, DevicesAfterTheAccessTokenExpiredRefreshOnce) {
  server_->clock().advance(-std::chrono::hours(2));
  (void)pairWithSimulatedPhone(settings_, log_);
  server_->clock().advance(std::chrono::hours(2));
  const std::string expired = KeychainHelper::loadAccessToken();
  server_->requests().clear();

  std::ostringstream log;
  const auto record = listPairedDevices(server_->baseURL() + "/", log);
  EXPECT_EQ(record["server_url"], server_->baseURL());
  EXPECT_EQ(record["user_id"], server_->phone().userID);
  EXPECT_EQ(record["device_id"], "mac-cli");
  EXPECT_EQ(record["session_refreshes"], 1);
  ASSERT_EQ(record["devices"].size(), 2u);
  EXPECT_EQ(record["devices"][0]["current"].get<bool>() + record["devices"][1]["current"].get<bool>(), 1);
  EXPECT_NE(log.str().find("the stored access token had expired; the session was refreshed"), std::string::npos)
      << log.str();

  const std::vector<std::pair<std::string, int>> expected = {{kRefreshSession, 200}, {kListDevices, 200}};
  EXPECT_EQ(served(), expected);
  const std::string renewed = KeychainHelper::loadAccessToken();
  EXPECT_NE(renewed, expired);
  EXPECT_EQ(server_->requests().entries().back().headers.at("authorization").at(0), "Bearer " + renewed);
  EXPECT_EQ((record.dump() + log.str()).find(renewed), std::string::npos) << "no token printed";

  // The renewed token is good: the next list needs no refresh.
  server_->requests().clear();
  EXPECT_EQ(listPairedDevices(server_->baseURL(), log)["session_refreshes"], 0);
  EXPECT_EQ(served(), (std::vector<std::pair<std::string, int>>{{kListDevices, 200}}));
}

// A token still valid by its own expiry that the service refuses: refreshed once, the call sent again;
// refused again after the refresh, the list fails.
TEST_F(PairCommandTest, DevicesWithARefusedTokenRefreshOnceAndSendAgain) {
  (void)pairWithSimulatedPhone(settings_, log_);
  server_->requests().clear();
  server_->faults().add(Fault::fromJSON({{"path", kListDevices}, {"kind", "status"}, {"status", 401}, {"count", 1}}));
  std::ostringstream log;
  const auto record = listPairedDevices(server_->baseURL(), log);
  EXPECT_EQ(record["session_refreshes"], 1);
  EXPECT_EQ(record["devices"].size(), 2u);
  const std::vector<std::pair<std::string, int>> expected = {
      {kListDevices, 401}, {kRefreshSession, 200}, {kListDevices, 200}};
  EXPECT_EQ(served(), expected);
  EXPECT_NE(log.str().find("the service refused the access token (HTTP 401)"), std::string::npos) << log.str();

  server_->requests().clear();
  server_->faults().add(Fault::fromJSON({{"path", kListDevices}, {"kind", "status"}, {"status", 401}, {"count", 2}}));
  try {
    (void)listPairedDevices(server_->baseURL(), log);
    ADD_FAILURE() << "listed although every token was refused";
  } catch (const DevicesFailed& error) {
    EXPECT_NE(std::string(error.what()).find("refused the refreshed session too"), std::string::npos) << error.what();
  }
  EXPECT_EQ(served().size(), 3u) << "one refresh, one resend";
}

TEST_F(PairCommandTest, FailedPollsAndAFailedSessionReadAreNotTheEnd) {
  fault("GetPairingStatus", {{"kind", "status"}, {"status", 503}, {"count", 2}});
  fault("GetPairingSession", {{"kind", "connectError"}, {"code", "unavailable"}});
  const auto record = pairWithSimulatedPhone(settings_, log_);
  EXPECT_EQ(record["phone"]["device_name"], "iPhone");
  EXPECT_EQ(record["phone"]["apple_id_email"], nullptr);
  EXPECT_EQ(record["devices"].size(), 2u);
  const auto polls = served();
  EXPECT_EQ(std::count(polls.begin(), polls.end(), std::pair<std::string, int>(std::string(kPairingService) + "GetPairingStatus", 503)), 2);
}

TEST_F(PairCommandTest, EachFailureSaysWhichStepFailed) {
  // GetPairingStatusResponse{status: PAIRING_STATUS_EXPIRED}, as the service sends it.
  const std::string expiredStatus("\x08\x03", 2);
  struct Case {
    const char* name;
    const char* method;
    nlohmann::json rule;
    std::string message;
  };
  const Case cases[] = {
      {"start refused", "StartMacPairing", {{"kind", "connectError"}, {"code", "unavailable"}, {"message", "down"}},
       "Failed to start pairing: "},
      {"session expired", "GetPairingStatus",
       {{"kind", "status"}, {"status", 200}, {"contentType", "application/proto"}, {"body", expiredStatus}},
       "Pairing session expired"},
      {"code taken", "ConfirmPairing", {{"kind", "connectError"}, {"code", "already_exists"}, {"reason", 3}},
       "This pairing code expired. Start again to show a new code, then scan it with your iPhone."},
      {"confirmation refused", "ConfirmPairing", {{"kind", "connectError"}, {"code", "internal"}, {"message", "boom"}},
       "Failed to confirm pairing: "},
      {"no session in the reply", "ConfirmPairing",
       {{"kind", "status"}, {"status", 200}, {"contentType", "application/proto"}, {"body", ""}},
       "Failed to confirm pairing: "},
  };
  for (const Case& c : cases) {
    fault(c.method, c.rule);
    const std::string error = pairingError();
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << c.name << ": " << error;
    server_->faults().clear();
  }
}

TEST_F(PairCommandTest, WithoutASimulatedPhoneOrAServiceItSaysSo) {
  devserver::TemporaryFolder otherFolder;
  devserver::DevServerOptions closed;
  closed.dataFolder = otherFolder.path();
  devserver::DevServer withoutControl(closed);
  withoutControl.start();
  settings_.serverURL = withoutControl.baseURL();
  EXPECT_NE(pairingError().find("pair needs pandrel-devserver started with --control"), std::string::npos);

  const int port = withoutControl.port();
  withoutControl.stop();
  settings_.serverURL = "http://127.0.0.1:" + std::to_string(port);
  // The failure names the service it could not reach.
  EXPECT_EQ(pairingError(), "Failed to start pairing: Could not connect to the server. (service at " +
                                settings_.serverURL + ")");
}

}  // namespace
}  // namespace pandrel::cli
