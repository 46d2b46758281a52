// pandrel-cli devices: the account's devices, read as the paired Mac with the session that
// `pandrel-cli pair` kept in the keychain.
//
// ListDevices goes through the authorised transport (AuthorizedConnectHTTPClient over the default
// token provider and invalidator, the sync API's transient retries): an expired stored access
// token is renewed with the stored refresh token before the call, and a token the service refuses
// is renewed once and the call sent again. The renewed tokens go back into the keychain. Tokens
// are never printed.
#pragma once

#include <exception>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli_options.h"

namespace pandrel::cli {

// The list could not be read; the message says why (not paired, keychain locked, refresh refused,
// service unreachable, or the service's own error).
// A failure to reach the service keeps the transport's error as its cause.
class DevicesFailed : public std::runtime_error {
 public:
  explicit DevicesFailed(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

// Lists the devices at `serverURL` and returns
//   {"server_url", "user_id", "device_id", "session_refreshes",
//    "devices": [... as pair prints them ...]}
// where session_refreshes counts the new access tokens the call needed (0 while the stored one was
// still good). Each refresh is also reported on `log`. Throws DevicesFailed.
nlohmann::ordered_json listPairedDevices(const std::string& serverURL, std::ostream& log);

// The "devices" command: PANDREL_SERVER_URL must be set (the service pair used); the record printed
// as JSON on standard output, renewals and failures on standard error.
int runDevices(const Options& options);

}  // namespace pandrel::cli
