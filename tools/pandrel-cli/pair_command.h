// pandrel-cli pair: the Mac's side of QR pairing, run headless against the stand-in service
// (pandrel-devserver started with --control), whose simulated phone plays the phone's part.
//
// It runs the application's pairing view model (MacPairingViewModel) with the application's
// AuthManager: the session is started with this Mac's device id and key pair, its link printed (the
// text the pairing screen shows as a QR code) and handed to the simulated phone, which claims the
// session; the view model polls until the claim and reads the phone's name, the flow confirms,
// the view model delivers a new sync key wrapped for the phone and signs the Mac in, keeping the
// session in the keychain. The phone then takes the key, and the flow checks that both hold the
// same one, and lists the account's devices with the new access token. Tokens and keys are never
// printed (the key only by its SHA-256 fingerprint).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "cli_options.h"
#include "runtime/queue.h"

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
  // The longest wait for the phone's claim.
  std::chrono::milliseconds longestWait{std::chrono::minutes(10)};
  // The queue holding the view model's state, whose clock times the status polls (every 2 s).
  // None: the process's main queue.
  std::shared_ptr<runtime::Queue> mainQueue;
};

// Runs the whole flow and returns its record:
//   {"server_url", "device_id", "device_name", "user_id",
//    "phone": {"device_id", "device_name", "apple_id_email"},
//    "sync_key": {"fingerprint", "phone_holds_it"},
//    "devices": [{"device_id", "platform", "device_name", "has_public_key", "paired_at",
//                 "revoked_at", "last_seen_at", "active", "current"}]}
// One line per step goes to `log`. Throws PairingFailed when a step fails.
nlohmann::ordered_json pairWithSimulatedPhone(const PairSettings& settings, std::ostream& log);

// The "pair" command: settings from the options and the environment (PANDREL_SERVER_URL, which
// must be set, and the host name), the record printed as JSON on standard output, progress on
// standard error. Throws UsageError without PANDREL_SERVER_URL.
int runPair(const Options& options);

}  // namespace pandrel::cli
