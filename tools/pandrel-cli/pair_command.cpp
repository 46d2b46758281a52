#include "pair_command.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "common/v1/common.pandrel.h"
#include "core/connect/connect_client.h"
#include "core/connect_unary_http_client.h"
#include "core/device_facts.h"
#include "core/keychain_helper.h"
#include "core/iso8601_instant.h"
#include "core/server_configuration.h"
#include "crypto/encoding.h"
#include "crypto/p256.h"
#include "devices/v1/devices.pandrel.h"
#include "devices/v1/pairing.pandrel.h"
#include "runtime/clock.h"
#include "device_records.h"
#include "upload_command.h"

namespace pandrel::cli {
namespace {

namespace devs = pandrel::devices::v1;
using nlohmann::ordered_json;

constexpr std::string_view kPhoneClaimPath = "/_control/phone/claim";
constexpr std::chrono::seconds kControlTimeout{30};

std::string trimmedBaseURL(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool hasReason(const rpc::ConnectError* error, common::v1::ErrorReason reason) {
  if (error == nullptr) return false;
  const auto infos = error->unpackedDetails<common::v1::ErrorInfo>();
  return std::any_of(infos.begin(), infos.end(), [&](const auto& info) { return info.reason() == reason; });
}

// Asks the stand-in's simulated phone to claim the session, as the phone does once it has read
// the pairing link.
void askSimulatedPhoneToClaim(const std::string& serverURL, const devs::StartMacPairingResponse& started) {
  connect::HTTPRequest request;
  request.url = serverURL + std::string(kPhoneClaimPath);
  request.method = "POST";
  request.headers["Content-Type"] = {"application/json"};
  request.body = nlohmann::json{{"shortCode", started.short_code()}, {"confirmationToken", started.confirmation_token()}}.dump();
  request.timeout = kControlTimeout;
  const connect::HTTPResponse reply = core::sharedURLSession()->perform(request, {});
  if (reply.error) {
    throw PairingFailed("cannot reach the simulated phone at " + serverURL + ": " + reply.error->message);
  }
  if (reply.statusCode == 404) {
    throw PairingFailed("the service at " + serverURL +
                        " has no simulated phone (pair needs pandrel-devserver started with --control)");
  }
  if (reply.statusCode != 200) {
    const auto body = nlohmann::json::parse(reply.body, nullptr, false);
    std::string reason = body.is_object() && body.contains("error") && body["error"].is_string()
                             ? body["error"].get<std::string>()
                             : "HTTP " + std::to_string(reply.statusCode);
    throw PairingFailed("the simulated phone could not claim the pairing session: " + reason);
  }
}

// Polls the session's status until a device has claimed it. Pending and failed polls go on;
// expired and not found end the pairing.
void waitForClaim(const devs::PairingServiceClient& pairing, const devs::StartMacPairingResponse& started,
                  const PairSettings& settings, std::ostream& log) {
  auto clock = runtime::Clock::system();
  auto wait = settings.longestWait;
  if (started.has_expires_at()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timestampDate(started.expires_at()) - clock->date());
    wait = std::clamp(left, std::chrono::milliseconds(0), settings.longestWait);
  }
  const runtime::Instant giveUpAt = clock->now() + wait + settings.pollInterval;

  devs::GetPairingStatusRequest request;
  request.set_session_id(started.session_id());
  while (true) {
    const auto reply = pairing.getPairingStatus(request);
    if (!reply.ok()) {
      log << "status poll failed (" << describeCallFailure(reply) << "); polling again\n";
    } else {
      switch (reply.message()->status()) {
        case devs::PAIRING_STATUS_CLAIMED: return;
        case devs::PAIRING_STATUS_PENDING: break;
        case devs::PAIRING_STATUS_EXPIRED:
        case devs::PAIRING_STATUS_NOT_FOUND: throw PairingFailed("Pairing session expired");
        default:
          log << "status poll gave an unreadable status (" << static_cast<int>(reply.message()->status())
              << "); polling again\n";
      }
    }
    if (clock->now() + settings.pollInterval > giveUpAt) {
      throw PairingFailed("no device claimed the pairing session in time");
    }
    clock->sleepFor(settings.pollInterval);
  }
}

// Keeps the session where the application keeps it, in the keychain: the user and device ids, the
// device key and both tokens. A locked or unreachable keychain keeps nothing and is reported; the
// pairing itself stands.
void keepSessionInKeychain(const std::string& userID, const std::string& deviceID, const std::string& privateKeyBase64,
                           const std::string& accessToken, const std::string& refreshToken, std::ostream& log) {
  try {
    KeychainHelper::saveUserId(userID);
    KeychainHelper::saveDeviceId(deviceID);
    KeychainHelper::saveDeviceKey(privateKeyBase64, deviceID);
    KeychainHelper::saveAccessToken(accessToken);
    KeychainHelper::saveRefreshToken(refreshToken);
  } catch (const KeychainError& error) {
    log << "the keychain is locked or cannot be reached (" << error.what()
        << "); the session was not kept in it\n";
    return;
  }
  log << "session kept in the keychain\n";
}

}  // namespace

ordered_json pairWithSimulatedPhone(const PairSettings& settings, std::ostream& log) {
  const std::string serverURL = trimmedBaseURL(settings.serverURL);
  if (settings.deviceID.empty()) throw PairingFailed("the device id must not be empty");

  connect::ConnectClientOptions options;
  options.baseURL = serverURL;
  auto rpc = std::make_shared<connect::ConnectClient>(core::TransportCache::shared().transport(core::sharedURLSession()),
                                                      options);
  const devs::PairingServiceClient pairing(rpc);
  const devs::DeviceServiceClient devices(rpc);

  auto key = crypto::P256PrivateKey::generate();
  if (!key.ok()) throw PairingFailed("cannot make the device key: " + key.error().message);
  const std::string publicKey = crypto::base64_encode(key->public_key().x963());
  const std::string privateKey = crypto::base64_encode(key->raw());

  devs::StartMacPairingRequest start;
  start.set_device_id(settings.deviceID);
  start.set_device_name(settings.deviceName);
  start.set_public_key(publicKey);
  const auto started = pairing.startMacPairing(start);
  if (!started.ok()) {
    throw PairingFailed("cannot start a pairing session at " + serverURL + ": " + describeCallFailure(started));
  }
  if (started.message()->short_code().empty() || started.message()->confirmation_token().empty()) {
    throw PairingFailed("the service started a pairing session without a code or confirmation token");
  }
  log << "pairing session started, code " << started.message()->short_code() << '\n';

  askSimulatedPhoneToClaim(serverURL, *started.message());
  waitForClaim(pairing, *started.message(), settings, log);
  log << "pairing session claimed\n";

  // Who claimed it; when this call fails the Mac still asks to confirm, naming an "iPhone".
  devs::GetPairingSessionRequest who;
  who.set_session_id(started.message()->session_id());
  who.set_confirmation_token(started.message()->confirmation_token());
  const auto claimant = pairing.getPairingSession(who);
  ordered_json phoneName = "iPhone";
  ordered_json phoneEmail = nullptr;
  if (claimant.ok()) {
    if (claimant.message()->has_device_name()) phoneName = claimant.message()->device_name();
    if (claimant.message()->has_apple_id_email()) phoneEmail = claimant.message()->apple_id_email();
  } else {
    log << "cannot read who claimed the session (" << describeCallFailure(claimant) << ")\n";
  }

  devs::ConfirmPairingRequest confirm;
  confirm.set_session_id(started.message()->session_id());
  confirm.set_device_id(settings.deviceID);
  confirm.set_confirmation_token(started.message()->confirmation_token());
  confirm.set_public_key(publicKey);
  const auto confirmed = pairing.confirmPairing(confirm);
  if (!confirmed.ok()) {
    if (hasReason(confirmed.error(), common::v1::ERROR_REASON_COMMON_CONFLICT) ||
        hasReason(confirmed.error(), common::v1::ERROR_REASON_COMMON_FORBIDDEN)) {
      throw PairingFailed("the pairing code expired; a new one must be shown and scanned (" + describeCallFailure(confirmed) + ")");
    }
    throw PairingFailed("the confirmation failed: " + describeCallFailure(confirmed));
  }
  if (!confirmed.message()->has_session() || !confirmed.message()->has_ios_device_id()) {
    throw PairingFailed("the confirmation failed: the reply has no session or no phone");
  }
  const auto& session = confirmed.message()->session();
  log << "paired with " << phoneName.get<std::string>() << '\n';
  keepSessionInKeychain(session.user_id(), settings.deviceID, privateKey, session.access_token(),
                        session.refresh_token(), log);

  rpc::CallOptions authorised;
  authorised.headers["authorization"] = {"Bearer " + session.access_token()};
  const auto listed = devices.listDevices({}, authorised);
  if (!listed.ok()) throw PairingFailed("paired, but the device list failed: " + describeCallFailure(listed));
  ordered_json deviceList = ordered_json::array();
  for (const auto& device : listed.message()->devices()) deviceList.push_back(deviceRecord(device, settings.deviceID));

  return {
      {"server_url", serverURL},
      {"device_id", settings.deviceID},
      {"device_name", settings.deviceName},
      {"user_id", session.user_id()},
      {"phone",
       {{"device_id", confirmed.message()->ios_device_id()}, {"device_name", phoneName}, {"apple_id_email", phoneEmail}}},
      {"devices", deviceList},
  };
}

int runPair(const Options& options) {
  // The simulated phone exists only on the stand-in, so the built-in service address is no default.
  const char* serverURL = std::getenv(std::string(core::ServerConfiguration::kServerURLEnvironmentVariable).c_str());
  if (serverURL == nullptr || *serverURL == '\0') {
    throw UsageError("pair needs PANDREL_SERVER_URL: the address of pandrel-devserver started with --control");
  }
  PairSettings settings;
  settings.serverURL = core::ServerConfiguration::baseURL();
  settings.deviceID = options.deviceId;
  settings.deviceName = device::hostName().value_or("Mac");
  const ordered_json record = pairWithSimulatedPhone(settings, std::cerr);
  std::cout << record.dump(2, ' ', false, ordered_json::error_handler_t::replace) << '\n';
  return 0;
}

}  // namespace pandrel::cli
