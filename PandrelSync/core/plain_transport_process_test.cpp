// End to end over the plain transport with pandrel-devserver as a child process: the Mac's pairing
// calls, the simulated phone's claim, the device list with the new credentials, and the revocation
// handler once the Mac is revoked.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

#include "core/connect/connect_client.h"
#include "core/connect_unary_http_client.h"
#include "core/device_revocation.h"
#include "crypto/encoding.h"
#include "crypto/p256.h"
#include "devices/v1/devices.pandrel.h"
#include "devices/v1/pairing.pandrel.h"
#include "devserver_process.h"
#include "devserver_test_support.h"

namespace pandrel::core {
namespace {

using rpc::Code;
namespace devs = pandrel::devices::v1;

TEST(PlainTransportEndToEnd, PairWithTheSimulatedPhoneThenGetRevoked) {
  // Declared before the process so that it is destroyed after it, as the server's data lies inside
  // this folder.
  devserver::TemporaryFolder folder;
  devserver::DevServerProcess process;
  process.start(PANDREL_DEVSERVER_PATH, folder.path() / "data", {"--control", "--phone-name", "Ada's iPhone"});

  // Atomic because the handler may run on a different thread from the one that checks the count.
  std::atomic<int> handlerRuns{0};
  // The handler refers to a local counter but is stored in a shared object, which is why the end
  // of the test replaces it with an empty one.
  DeviceRevocation::shared().setHandler([&] { handlerRuns++; });

  connect::ConnectClientOptions options;
  options.baseURL = process.baseURL();
  auto rpc = std::make_shared<connect::ConnectClient>(TransportCache::shared().transport(sharedURLSession()), options);
  devs::PairingServiceClient pairing(rpc);
  devs::DeviceServiceClient devices(rpc);

  auto key = crypto::P256PrivateKey::generate();
  ASSERT_TRUE(key.ok());
  // The same encoded key is sent when pairing starts and again when it is confirmed.
  const std::string publicKey = crypto::base64_encode(key->public_key().x963());

  devs::StartMacPairingRequest start;
  start.set_device_id("mac-e2e");
  start.set_device_name("Workshop Mac");
  start.set_public_key(publicKey);
  const auto started = pairing.startMacPairing(start);
  ASSERT_TRUE(started.ok());

  httplib::Client control(process.baseURL());
  // Plays the phone's part through the control route, using the short code and confirmation token
  // that the Mac has just received.
  const auto claim = control.Post("/_control/phone/claim",
                                  nlohmann::json{{"shortCode", started.message()->short_code()},
                                                 {"confirmationToken", started.message()->confirmation_token()}}
                                      .dump(),
                                  "application/json");
  // The result is false when no response arrived at all, so it must be checked before the status
  // is read.
  ASSERT_TRUE(claim);
  ASSERT_EQ(claim->status, 200) << claim->body;

  devs::GetPairingStatusRequest status;
  status.set_session_id(started.message()->session_id());
  const auto claimed = pairing.getPairingStatus(status);
  ASSERT_TRUE(claimed.ok());
  // The Mac learns of the claim by asking for the status; the control response alone wouldn't show
  // that the pairing service has recorded it.
  EXPECT_EQ(claimed.message()->status(), devs::PAIRING_STATUS_CLAIMED);

  devs::GetPairingSessionRequest who;
  who.set_session_id(started.message()->session_id());
  who.set_confirmation_token(started.message()->confirmation_token());
  const auto session = pairing.getPairingSession(who);
  ASSERT_TRUE(session.ok());
  // This is the name given to the server on its command line, so the session describes the phone
  // and not the Mac.
  EXPECT_EQ(session.message()->device_name(), "Ada's iPhone");

  devs::ConfirmPairingRequest confirm;
  confirm.set_session_id(started.message()->session_id());
  confirm.set_device_id("mac-e2e");
  confirm.set_confirmation_token(started.message()->confirmation_token());
  confirm.set_public_key(publicKey);
  const auto confirmed = pairing.confirmPairing(confirm);
  ASSERT_TRUE(confirmed.ok());
  // The access token and the phone's identifier are read from these optional fields below, so
  // their presence is checked first.
  ASSERT_TRUE(confirmed.message()->has_session());
  ASSERT_TRUE(confirmed.message()->has_ios_device_id());
  const std::string phoneID = confirmed.message()->ios_device_id();

  rpc::CallOptions authorised;
  // Only the device calls carry this token; the pairing calls above went out without it.
  authorised.headers["authorization"] = {"Bearer " + confirmed.message()->session().access_token()};
  const auto listed = devices.listDevices({}, authorised);
  ASSERT_TRUE(listed.ok());
  // The phone is expected first and the Mac second.
  ASSERT_EQ(listed.message()->devices_size(), 2);
  EXPECT_EQ(listed.message()->devices(0).device_id(), phoneID);
  EXPECT_EQ(listed.message()->devices(1).device_id(), "mac-e2e");
  // Pairing and a successful call must not set off the revocation handler.
  EXPECT_EQ(handlerRuns, 0);

  const auto revoke = control.Post("/_control/devices/revoke", R"({"deviceId":"mac-e2e"})", "application/json");
  ASSERT_TRUE(revoke);
  ASSERT_EQ(revoke->status, 200);
  // Repeats the earlier call with the same token, so the revocation is the only thing that has
  // changed.
  const auto refused = devices.listDevices({}, authorised);
  EXPECT_EQ(refused.code, Code::permissionDenied);
  ASSERT_TRUE(refused.error());
  // The status code alone doesn't say why access was denied; the reason comes from the typed
  // detail attached to the error.
  const auto infos = refused.error()->unpackedDetails<common::v1::ErrorInfo>();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].reason(), common::v1::ERROR_REASON_AUTH_DEVICE_REVOKED);
  // Waits for the handler's run to finish, as the refused call may return before it does.
  DeviceRevocation::shared().latestRun().wait();
  EXPECT_EQ(handlerRuns, 1);

  DeviceRevocation::shared().setHandler({});
}

}  // namespace
}  // namespace pandrel::core
