/*
 * Fetches the account's device list with the stored session and prints it as JSON. runDevices
 * checks the environment and hands over to listPairedDevices, which reads the stored ids and
 * token, builds the transport and makes one call. The token provider and the retry hook inside
 * that transport share one Refreshes record, and that record is how listPairedDevices learns
 * afterwards whether the session was renewed. Failures met on the way become DevicesFailed, so the
 * transport's lambdas take care not to wrap such an error twice.
 */
#include "devices_command.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "core/authorized_connect_http_client.h"
#include "core/connect/connect_client.h"
#include "core/error_bridge.h"
#include "core/keychain_helper.h"
#include "core/server_configuration.h"
#include "core/server_error_model.h"
#include "device_records.h"
#include "keychain_failure.h"
#include "service_contact.h"
#include "terminal_text.h"
#include "devices/v1/devices.pandrel.h"

namespace pandrel::cli {
namespace {

using nlohmann::ordered_json;
using Authorized = core::AuthorizedHTTPClient<DevicesFailed>;

// Word for word the text keychainFailureText gives for noData, so a missing id and a missing token
// read alike; change both together.
const char* const kNotPaired = "not paired: the keychain holds no session (run pandrel-cli pair first)";

// A text the keychain holds; a missing item means this machine was never paired.
std::string storedText(std::string (*load)()) {
  try {
    return load();
  } catch (const KeychainError& error) {
    throw DevicesFailed(keychainFailureText(error));
  }
}

crypto::SecretBytes storedAccessToken() {
  try {
    return KeychainHelper::loadAccessTokenSecret();
  } catch (const KeychainError&) {
    // The token read here serves only for comparison, so a keychain error does not end the
    // command. With an empty value, the first token the provider hands out differs and counts as a
    // refresh.
    return {};
  }
}

// What the token provider handed out during one call: every token other than the one stored
// before it came from a refresh of the session.
struct Refreshes {
  crypto::SecretBytes lastToken;  // empty: none stored
  int count = 0;
  std::optional<int> refusedStatus;  // set when the service refused the token the call carried
};

std::shared_ptr<core::AuthorizedConnectHTTPClient<DevicesFailed>> authorisedTransport(
    const std::string& baseURL, const std::shared_ptr<Refreshes>& refreshes, std::ostream& log) {
  // Captures the URL by value, because copies of this lambda live on in the returned transport.
  const auto network = [baseURL](std::exception_ptr error) {
    return DevicesFailed("cannot reach the service at " + baseURL + ": " + core::bridgeError(error).description, error);
  };
  // The record is shared by pointer, but the log is held by reference: the stream must outlive the
  // transport.
  Authorized::TokenProvider provider = [refreshes, &log,
                                        fetch = Authorized::makeDefaultTokenProvider(
                                            baseURL, DevicesFailed(kNotPaired),
                                            DevicesFailed("the session could not be refreshed"),
                                            DevicesFailed("the service's reply is not HTTP"), network)](
                                           std::stop_token stop) {
    crypto::SecretBytes token = fetch(stop);
    // Counts changes of token, not requests. With A stored, a provider returning A, then B, then B
    // again leaves the count at 1.
    if (!(token == refreshes->lastToken)) {
      refreshes->count++;
      // A status noted by the retry hook means the service turned a token down; without one, the
      // new token is put down to expiry.
      if (refreshes->refusedStatus) {
        log << "the service refused the access token (HTTP " << *refreshes->refusedStatus
            << "); the session was refreshed and the call sent again\n";
      } else {
        log << "the stored access token had expired; the session was refreshed\n";
      }
      // A separate copy is kept, so that the token itself can still be returned to the caller.
      refreshes->lastToken = token.clone();
    }
    return token;
  };
  // A failed refresh is worth another attempt; a transport failure when the policy calls it transient.
  Authorized::TransientErrorTest isTransient = [](const std::exception_ptr& error,
                                                  const core::TransientRequestRetryPolicy& policy) {
    if (auto own = core::errorAs<DevicesFailed>(error)) {
      // Only errors built by `network` carry a cause. The ready-made ones, such as "not paired",
      // have none and are not retried as transient.
      return own->cause() != nullptr && policy.isTransientTransportError(own->cause());
    }
    return policy.isTransientTransportError(error);
  };
  Authorized::TransportErrorMapping mapTransportError = [network](const std::exception_ptr& error) {
    // An error that is already ours passes unchanged; wrapping it would put "cannot reach the
    // service" in front of, say, a refused refresh.
    if (core::errorAs<DevicesFailed>(error)) return error;
    return std::make_exception_ptr(network(error));
  };
  Authorized::Hooks hooks;
  hooks.willRetryAfterAuthFailure = [refreshes](int status) { refreshes->refusedStatus = status; };
  Authorized client(core::sharedURLSession(), std::move(provider), Authorized::defaultTokenInvalidator(),
                    Authorized::RetryPolicy::retryOnceOnUnauthorized(DevicesFailed(
                        "the service refused the refreshed session too (run pandrel-cli pair again)")),
                    core::TransientRequestRetryPolicy::syncAPI(), std::move(isTransient),
                    DevicesFailed("the service's reply is not HTTP"), std::move(mapTransportError), std::move(hooks));
  return std::make_shared<core::AuthorizedConnectHTTPClient<DevicesFailed>>(std::move(client),
                                                                           core::TransientRequestRetryPolicy::syncAPI());
}

}  // namespace

ordered_json listPairedDevices(const std::string& serverURL, std::ostream& log) {
  const std::string baseURL = trimmedBaseURL(serverURL);
  const std::string userID = storedText(&KeychainHelper::loadUserId);
  const std::string deviceID = storedText(&KeychainHelper::loadDeviceId);

  auto refreshes = std::make_shared<Refreshes>();
  // Must be set before the call: left empty, a stored token that is still good would be counted as
  // a refresh.
  refreshes->lastToken = storedAccessToken();
  connect::ConnectClientOptions options;
  options.baseURL = baseURL;
  const devices::v1::DeviceServiceClient devices(
      std::make_shared<connect::ConnectClient>(authorisedTransport(baseURL, refreshes, log), options));
  const auto listed = devices.listDevices({});
  if (!listed.ok()) {
    // An error of our own, raised in the transport, comes back inside the Connect error.
    // Rethrowing it keeps its message and cause; anything else is described by its code and
    // reason.
    if (auto own = core::errorAs<DevicesFailed>(listed.error()->underlyingError)) throw std::move(*own);
    throw DevicesFailed("the device list failed: " + describeCallFailure(listed));
  }
  if (refreshes->count == 0) log << "the stored access token was still good\n";

  ordered_json deviceList = ordered_json::array();
  for (const auto& device : listed.message()->devices()) deviceList.push_back(deviceRecord(device, deviceID));
  return {
      {"server_url", baseURL},         {"user_id", userID}, {"device_id", deviceID},
      {"session_refreshes", refreshes->count}, {"devices", deviceList},
  };
}

int runDevices(const Options&) {
  const char* serverURL = std::getenv(std::string(core::ServerConfiguration::kServerURLEnvironmentVariable).c_str());
  // Unset and empty are refused alike, before baseURL() is asked, so the command goes on only with
  // an address the user gave.
  if (serverURL == nullptr || *serverURL == '\0') {
    throw UsageError("devices needs PANDREL_SERVER_URL: the address of the service the session was paired with");
  }
  const std::string baseURL = core::ServerConfiguration::baseURL();
  announceServiceContact(baseURL);
  // Notes about refreshes go to standard error, which leaves standard output holding nothing but
  // the JSON.
  const ordered_json record = listPairedDevices(baseURL, std::cerr);
  std::cout << jsonForTerminal(record) << '\n';
  return 0;
}

}  // namespace pandrel::cli
