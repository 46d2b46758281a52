/*
 * Drives one QR pairing from start to finish on the caller's thread, playing the Mac through the
 * view model and the phone through HTTP control calls. Each step depends on the one before: the
 * device id must be stored before the start, the link must exist before the phone can claim, and
 * the sync key and access token are read from the keychain only after the confirmation. View model
 * state lives on the main queue, so the flow passes some reads through that queue and waits for
 * the claim on a condition variable. A failed step ends the flow with an exception, so a record is
 * returned only when every step succeeded.
 */
#include "pair_command.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <tuple>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "common/v1/common.pandrel.h"
#include "core/bearer_header.h"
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
#include "runtime/main_queue.h"
#include "account/auth_manager.h"
#include "account/mac_pairing_view_model.h"
#include "core/error_bridge.h"
#include "sync/sync_key_manager.h"
#include "device_records.h"
#include "keychain_failure.h"
#include "service_contact.h"
#include "terminal_text.h"
#include "upload_command.h"

namespace pandrel::cli {
namespace {

namespace devs = pandrel::devices::v1;
using nlohmann::ordered_json;

constexpr std::string_view kPhoneControlPath = "/_control/phone/";
constexpr std::chrono::seconds kControlTimeout{30};

// One call to the stand-in's simulated phone (POST /_control/phone/<path>), as the phone acts on
// its own; the reply's JSON.
nlohmann::json askSimulatedPhone(const std::string& serverURL, const std::string& path, const nlohmann::json& body,
                                 const std::string& what) {
  connect::HTTPRequest request;
  request.url = serverURL + std::string(kPhoneControlPath) + path;
  request.method = "POST";
  request.headers["Content-Type"] = {"application/json"};
  request.body = body.dump();
  request.timeout = kControlTimeout;
  const connect::HTTPResponse reply = core::sharedURLSession()->perform(request, {});
  if (reply.error) {
    throw PairingFailed("cannot reach the simulated phone at " + serverURL + ": " + reply.error->message);
  }
  // Tested before the body is parsed, because a 404 here gets advice on how to start the service
  // instead of a bare status.
  if (reply.statusCode == 404) {
    throw PairingFailed("the service at " + serverURL +
                        " has no simulated phone (pair needs pandrel-devserver started with --control)");
  }
  // With exceptions turned off, a body that is not JSON becomes a discarded value instead of
  // throwing. The is_object() test below is then false, so a 500 with a plain text body reports
  // "HTTP 500", while {"error": "busy"} reports "busy".
  const auto json = nlohmann::json::parse(reply.body, nullptr, false);
  if (reply.statusCode != 200) {
    std::string reason = json.is_object() && json.contains("error") && json["error"].is_string()
                             ? json["error"].get<std::string>()
                             : "HTTP " + std::to_string(reply.statusCode);
    throw PairingFailed("the simulated phone could not " + what + ": " + reason);
  }
  return json;
}

// Runs `fn` on the main queue and returns its value.
template <class F>
auto onMain(runtime::Queue& main, F fn) {
  return main.sync(fn);
}

// Waits (real time, at most `longest`) until the view model asks to confirm or reports a failure.
void waitForPromptOrFailure(account::MacPairingViewModel& model, std::chrono::milliseconds longest) {
  std::mutex mutex;
  std::condition_variable changed;
  const auto notify = [&](const auto&) {
    // Taking the mutex keeps a change from slipping in between the waiter's test of the condition
    // and its going to sleep, where the wake-up would be lost.
    std::lock_guard lock(mutex);
    changed.notify_all();
  };
  auto prompt = model.showingConfirmation().subscribe(notify);
  auto failure = model.errorMessage().subscribe(notify);
  std::unique_lock lock(mutex);
  // The condition is tested before the first sleep, so a claim or failure that arrived before the
  // subscriptions existed still ends the wait at once. The value is false only if neither has
  // happened when the time runs out.
  const bool settled = changed.wait_for(lock, longest, [&] {
    return model.showingConfirmation().get() || model.errorMessage().get().has_value();
  });
  // A delivery holds its subscription's lock while it takes ours: ours goes first.
  lock.unlock();
  // Both callbacks refer to this function's mutex and condition variable, so they are cancelled
  // before those go out of scope, and before the throw below.
  prompt.cancel();
  failure.cancel();
  if (!settled) throw PairingFailed("no device claimed the pairing session in time");
}

}  // namespace

ordered_json pairWithSimulatedPhone(const PairSettings& settings, std::ostream& log) {
  // The test fixture passes a URL ending in "/" and expects it back without one; the control path
  // brings its own leading slash.
  const std::string serverURL = trimmedBaseURL(settings.serverURL);
  if (settings.deviceID.empty()) throw PairingFailed("the device id must not be empty");
  const std::shared_ptr<runtime::Queue> main = settings.mainQueue ? settings.mainQueue : runtime::mainQueuePtr();

  // The Mac's identity as the application keeps it, restored from the keychain when it holds one.
  account::AuthManager::Dependencies dependencies;
  dependencies.baseURL = serverURL;
  dependencies.session = core::sharedURLSession();
  dependencies.mainQueue = main;
  dependencies.authenticationChanged = [] {};
  dependencies.resetForLogout = [] {};
  const auto auth = onMain(*main, [&] { return account::AuthManager::create(std::move(dependencies)); });
  // An identity already restored from the keychain wins: settings.deviceID is stored only when
  // there is none. The id reported later is therefore read from the view model, not from the
  // settings.
  if (!auth->deviceId().get()) {
    // This Mac's device id, where the pairing looks for it.
    try {
      KeychainHelper::saveDeviceId(settings.deviceID);
    } catch (const KeychainError& error) {
      throw PairingFailed(std::string(account::MacPairingViewModel::kStartFailedPrefix) + keychainFailureText(error));
    } catch (...) {
      throw PairingFailed(std::string(account::MacPairingViewModel::kStartFailedPrefix) +
                          core::bridgeError(std::current_exception()).description);
    }
  }

  // The device name callback holds a reference to settings, which must outlive the model; both
  // last until this function returns.
  const auto model = account::MacPairingViewModel::create(
      account::PairingClient(serverURL, core::sharedURLSession()), [&] { return settings.deviceName; },
      account::MacPairingViewModel::defaultKeyExchange(serverURL, core::sharedURLSession()), main);
  model->startPairing(*auth);
  if (const auto failed = model->errorMessage().get()) throw PairingFailed(*failed + " (service at " + serverURL + ")");
  // The three values are read in a single turn of the main queue, so they belong to the same state
  // of the model.
  const auto [code, link, deviceID] = onMain(*main, [&] {
    return std::tuple(model->shortCode().get().value_or(""), model->pairingURL(), model->deviceId().value_or(""));
  });
  if (!link) throw PairingFailed("the service started a pairing session without a code or confirmation token");
  log << "pairing session started, code " << terminalSafe(code) << '\n';
  log << "pairing link: " << terminalSafe(*link) << '\n';

  // The phone scans the link's QR code.
  askSimulatedPhone(serverURL, "pair", {{"link", *link}}, "claim the pairing session");
  waitForPromptOrFailure(*model, settings.longestWait);
  // The wait returns for a failure as well as for a prompt, so the error has to be looked at
  // before confirming.
  if (const auto failed = model->errorMessage().get()) throw PairingFailed(*failed);
  // Name and email are optional: if reading the session's details fails, the pairing goes on with
  // "iPhone" as the name and a null email in the record.
  const std::string phoneName = model->pairingDeviceName().get().value_or("iPhone");
  const std::optional<std::string> phoneEmail = model->pairingAppleEmail().get();
  log << "pairing session claimed by " << terminalSafe(phoneName) << '\n';

  // The user confirms on the Mac.
  model->confirmPairing(*auth);
  // Read straight after confirmPairing returns, without another wait, so the flow relies on that
  // call having settled the outcome by then.
  if (!model->isPaired().get()) {
    throw PairingFailed(model->confirmationError().get().value_or("the pairing did not complete"));
  }
  const std::string userID = auth->userId().get().value_or("");
  log << "paired with " << terminalSafe(phoneName) << '\n';
  log << "session kept in the keychain\n";

  // The phone takes the sync key the Mac sent it; both must hold the same key.
  const auto held = askSimulatedPhone(serverURL, "receive-key", nlohmann::json::object(), "take the sync key");
  // The Mac's key is stored under the user id, which is why this comes after the confirmation.
  // Only fingerprints are compared, so the key itself never enters the exchange with the control
  // endpoint; a reply lacking the field is treated as an empty fingerprint.
  const std::string macFingerprint = sync::SyncKeyManager::fingerprint(KeychainHelper::loadSyncKey(userID));
  if (held.value("fingerprint", "") != macFingerprint) {
    throw PairingFailed("the phone holds another sync key than this computer");
  }
  log << "the phone holds this computer's sync key\n";

  connect::ConnectClientOptions options;
  options.baseURL = serverURL;
  auto rpc = std::make_shared<connect::ConnectClient>(core::TransportCache::shared().transport(core::sharedURLSession()),
                                                      options);
  const devs::DeviceServiceClient devices(rpc);
  rpc::CallOptions authorised;
  // The token comes from the keychain rather than from the view model, so a successful list also
  // shows that the stored session works.
  core::setBearerToken(authorised.headers, "authorization", KeychainHelper::loadAccessTokenSecret());
  const auto listed = devices.listDevices({}, authorised);
  if (!listed.ok()) throw PairingFailed("paired, but the device list failed: " + describeCallFailure(listed));
  // Made an array explicitly, so that an account without devices yields [] and not null.
  ordered_json deviceList = ordered_json::array();
  for (const auto& device : listed.message()->devices()) deviceList.push_back(deviceRecord(device, deviceID));

  // The ordered JSON type keeps the keys in the order written here. "phone_holds_it" can be a
  // constant because a mismatch has already thrown.
  return {
      {"server_url", serverURL},
      {"device_id", deviceID},
      {"device_name", settings.deviceName},
      {"user_id", userID},
      {"phone",
       {{"device_id", model->pairedIPhoneDeviceId().get().value_or("")},
        {"device_name", phoneName},
        {"apple_id_email", phoneEmail ? ordered_json(*phoneEmail) : ordered_json(nullptr)}}},
      {"sync_key", {{"fingerprint", macFingerprint}, {"phone_holds_it", true}}},
      {"devices", deviceList},
  };
}

int runPair(const Options& options) {
  // The simulated phone exists only on the stand-in, so the built-in service address is no default.
  const char* serverURL = std::getenv(std::string(core::ServerConfiguration::kServerURLEnvironmentVariable).c_str());
  // A variable that is set but empty is refused just like a missing one, before any contact with
  // the service.
  if (serverURL == nullptr || *serverURL == '\0') {
    throw UsageError("pair needs PANDREL_SERVER_URL: the address of pandrel-devserver started with --control");
  }
  PairSettings settings;
  settings.serverURL = core::ServerConfiguration::baseURL();
  settings.deviceID = options.deviceId;
  settings.deviceName = account::MacPairingViewModel::localDeviceName();
  announceServiceContact(settings.serverURL);
  // PairingFailed is not caught here but passes to the caller; standard output then stays empty,
  // since the record is printed only after the whole flow has returned.
  const ordered_json record = pairWithSimulatedPhone(settings, std::cerr);
  std::cout << jsonForTerminal(record) << '\n';
  return 0;
}

}  // namespace pandrel::cli
