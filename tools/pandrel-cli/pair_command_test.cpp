// The headless pairing flow against the stand-in service on 127.0.0.1, with faults injected there.

#include "pair_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "devserver_test_support.h"

namespace pandrel::cli {
namespace {

using devserver::Fault;

constexpr const char* kPairingService = "/pandrel.devices.v1.PairingService/";

class PairCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::DevServerOptions options;
    options.phoneName = "Ada's iPhone";
    server_ = devserver::startDevServer(folder_.path(), options);
    settings_.serverURL = server_->baseURL() + "/";
    settings_.deviceID = "mac-cli";
    settings_.deviceName = "Workshop Mac";
    settings_.pollInterval = std::chrono::milliseconds(0);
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

  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  PairSettings settings_;
  std::ostringstream log_;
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

  // The calls the Mac made, in order, and no credential in what it prints.
  std::vector<std::string> paths;
  for (const auto& entry : server_->requests().entries()) paths.push_back(entry.path);
  const std::vector<std::string> expected = {
      "/pandrel.devices.v1.PairingService/StartMacPairing",  "/pandrel.devices.v1.PairingService/GetPairingStatus",
      "/pandrel.devices.v1.PairingService/GetPairingSession", "/pandrel.devices.v1.PairingService/ConfirmPairing",
      "/pandrel.devices.v1.DeviceService/ListDevices"};
  EXPECT_EQ(paths, expected);
  const std::string bearer = server_->requests().entries().back().headers.at("authorization").at(0);
  const std::string printed = record.dump() + log_.str();
  EXPECT_EQ(printed.find(bearer.substr(std::string("Bearer ").size())), std::string::npos);
  EXPECT_EQ(printed.find("token"), std::string::npos);
}

TEST_F(PairCommandTest, FailedPollsAndAFailedSessionReadAreNotTheEnd) {
  fault("GetPairingStatus", {{"kind", "status"}, {"status", 503}, {"count", 2}});
  fault("GetPairingSession", {{"kind", "connectError"}, {"code", "unavailable"}});
  const auto record = pairWithSimulatedPhone(settings_, log_);
  EXPECT_EQ(record["phone"]["device_name"], "iPhone");
  EXPECT_EQ(record["phone"]["apple_id_email"], nullptr);
  EXPECT_EQ(record["devices"].size(), 2u);
  EXPECT_NE(log_.str().find("status poll failed (unavailable"), std::string::npos) << log_.str();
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
       "cannot start a pairing session at " + server_->baseURL() + ": unavailable: down"},
      {"session expired", "GetPairingStatus",
       {{"kind", "status"}, {"status", 200}, {"contentType", "application/proto"}, {"body", expiredStatus}},
       "Pairing session expired"},
      {"code taken", "ConfirmPairing", {{"kind", "connectError"}, {"code", "already_exists"}, {"reason", 3}},
       "the pairing code expired; a new one must be shown and scanned"},
      {"confirmation refused", "ConfirmPairing", {{"kind", "connectError"}, {"code", "internal"}, {"message", "boom"}},
       "the confirmation failed: internal: boom"},
      {"no session in the reply", "ConfirmPairing",
       {{"kind", "status"}, {"status", 200}, {"contentType", "application/proto"}, {"body", ""}},
       "the confirmation failed: the reply has no session or no phone"},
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
  EXPECT_EQ(pairingError().rfind("cannot start a pairing session at " + settings_.serverURL + ": unavailable", 0), 0u);
}

}  // namespace
}  // namespace pandrel::cli
