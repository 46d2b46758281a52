// pandrel-cli pair: the Mac's side of QR pairing, run headless against the stand-in service
// (pandrel-devserver started with --control), whose simulated phone plays the phone's part.
//
// Every call goes through the generated clients over the plain transport (the shared URL
// session's cached ConnectUnaryHTTPClient), as the application's pairing flow sends them:
// StartMacPairing with a fresh P-256 key, the phone's claim (asked of the stand-in on its control
// path, as if the phone had scanned the code), GetPairingStatus until the session is claimed,
// GetPairingSession for the phone's name, ConfirmPairing for the Mac's credentials, and
// ListDevices with the new access token. The session is kept in the keychain when it can be
// reached (else stderr says so) and, when asked, in an owner-only file. The result names the phone
// and lists the account's devices; tokens and keys are never printed.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "cli_options.h"

namespace pandrel::cli {

// The pairing could not be completed; the message says which step failed and why.
class PairingFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PairSettings {
  std::string serverURL;   // the service's base URL, e.g. "http://127.0.0.1:8080"
  std::string deviceID;    // the Mac's device identifier
  std::string deviceName;  // the Mac's display name
  // Time between status polls, and the longest wait for a claim when the service gives no expiry.
  std::chrono::milliseconds pollInterval{2000};
  std::chrono::milliseconds longestWait{std::chrono::minutes(10)};
};

// Runs the whole flow and returns its record:
//   {"server_url", "device_id", "device_name", "user_id",
//    "phone": {"device_id", "device_name", "apple_id_email"},
//    "devices": [{"device_id", "platform", "device_name", "has_public_key", "paired_at",
//                 "revoked_at", "last_seen_at", "active", "current"}]}
// One line per step goes to `log`. Throws PairingFailed when a step fails.
nlohmann::ordered_json pairWithSimulatedPhone(const PairSettings& settings, std::ostream& log);

// The "pair" command: settings from the options and the environment (PANDREL_SERVER_URL, which
// must be set, and the host name), the record printed as JSON on standard output, progress on
// standard error. Throws UsageError without PANDREL_SERVER_URL.
int runPair(const Options& options);

}  // namespace pandrel::cli
