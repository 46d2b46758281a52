// A process of the program's own shape for the end-to-end test of the authorised transport: the
// keychain is the Secret Service of the session it runs in, the token provider and invalidator are
// the defaults, and the revocation handler deletes the stored tokens as the sign-out does.
//
//   seed ACCESS REFRESH USER DEVICE  stores the credentials
//   list BASE_URL                    one ListDevices through the authorised transport (syncAPI)
//   list-after-revocation BASE_URL   the same, then waits for the revocation handler and calls again
//
// Output: key=value lines.

#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include "core/authorized_connect_http_client.h"
#include "core/connect/connect_client.h"
#include "core/device_revocation.h"
#include "core/keychain_helper.h"
#include "core/server_error_model.h"
#include "devices/v1/devices.pandrel.h"
#include "testing/test_child.h"

namespace {

using namespace pandrel;
using namespace pandrel::core;

struct ChildError {
  std::string kind;  // "notAuthenticated", "refreshFailed", "invalidResponse", "network", "api:<code>", "http:<n>"
};
using Client = AuthorizedHTTPClient<ChildError>;

std::string listDevices(const std::string& baseURL) {
  const auto network = [](std::exception_ptr error) { return ChildError{"network:" + bridgeError(error).domain}; };
  Client::RetryTiming timing;
  timing.sleep = [](double seconds, std::stop_token) { std::cout << "retry_wait=" << seconds << "\n"; };
  Client client(sharedURLSession(),
                Client::makeDefaultTokenProvider(baseURL, {"notAuthenticated"}, ChildError{"refreshFailed"},
                                                 {"invalidResponse"}, network),
                Client::defaultTokenInvalidator(), Client::RetryPolicy::retryOnceOnUnauthorizedAcceptingRetriedResponse(),
                TransientRequestRetryPolicy::syncAPI(), {}, {"invalidResponse"},
                [network](const std::exception_ptr& error) { return std::make_exception_ptr(network(error)); }, {},
                timing);
  auto transport = std::make_shared<AuthorizedConnectHTTPClient<ChildError>>(std::move(client),
                                                                            TransientRequestRetryPolicy::syncAPI());
  connect::ConnectClientOptions options;
  options.baseURL = baseURL;
  const devices::v1::DeviceServiceClient devices(std::make_shared<connect::ConnectClient>(transport, options));
  const auto record = devices.listDevices({});
  if (record.ok()) return "ok devices=" + std::to_string(record.message()->devices_size());
  return clientError<ChildError>(
             *record.error(), [](const SharedErrorPayload& payload) { return ChildError{"api:" + std::string(rawValue(payload.code))}; },
             ChildError{"notAuthenticated"}, [](int status) { return ChildError{"http:" + std::to_string(status)}; })
      .kind;
}

bool stored(std::string (*load)()) {
  try {
    return !load().empty();
  } catch (const std::exception&) {
    return false;
  }
}

int run(const std::vector<std::string>& args) {
  const std::string& command = args.at(0);
  if (testing::seedCredentials(args)) return 0;
  static std::atomic<int> handlerRuns{0};
  DeviceRevocation::shared().setHandler([] {
    handlerRuns++;
    KeychainHelper::deleteTokens();
  });
  const std::string first = listDevices(args.at(1));
  std::cout << "first=" << first << "\n";
  if (command == "list-after-revocation") {
    DeviceRevocation::shared().latestRun().wait();
    const std::string second = listDevices(args.at(1));
    std::cout << "second=" << second << "\n";
  }
  DeviceRevocation::shared().latestRun().wait();
  std::cout << "handler_runs=" << handlerRuns << "\n";
  std::cout << "access_token_stored=" << stored(&KeychainHelper::loadAccessToken) << "\n";
  std::cout << "refresh_token_stored=" << stored(&KeychainHelper::loadRefreshToken) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return pandrel::testing::runTestChild(argc, argv, "authorized_connect_http_client_test_child", "error", run);
}
