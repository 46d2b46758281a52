// A test program for the token provider's end-to-end test: one run of the program against the real
// keychain (the Secret Service of the session it runs in) and a stand-in service. It prints what it
// finds as "name=value" lines; tokens appear only as log hashes.
//
//   sign-in BASE-URL                      a developer sign-in, stored as the application stores it
//   require BASE-URL THREADS AHEAD-S      THREADS callers ask for a token at once, on a clock running
//                                         AHEAD-S seconds ahead of the real date (so a stored token can
//                                         be expired); each pending confirmation pause is passed in
//                                         virtual time
//   read                                  the stored tokens' hashes and the rejected flag
//   sign-out BASE-URL                     ends the stored session at the service
#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/access_token_provider.h"
#include "core/auth_session_client.h"
#include "core/connect/curl_http_client.h"
#include "core/device_revocation.h"
#include "core/keychain_helper.h"
#include "core/log_hash.h"
#include "runtime/task.h"

using namespace pandrel;
using namespace pandrel::core;

namespace {

void print(const std::string& name, const std::string& value) { std::cout << name << "=" << value << std::endl; }

// The item itself, whatever the rejected flag says.
std::string storedHash(std::string_view account) {
  try {
    return LogHash::hash(KeychainHelper::loadString(account));
  } catch (const KeychainError& error) {
    return error.kind() == KeychainError::Kind::noData ? "missing" : "error";
  }
}

int signIn(const std::string& baseURL) {
  const AuthSessionClient client(baseURL, sharedURLSession());
  const auto signedIn = client.signInAsDeveloper("e2e", "mac-e2e", "E2E Mac", common::v1::DEVICE_PLATFORM_MACOS);
  KeychainHelper::saveUserId(signedIn.session.userID);
  KeychainHelper::saveDeviceId(signedIn.session.deviceID);
  KeychainHelper::saveRefreshToken(signedIn.session.refreshToken);
  KeychainHelper::saveAccessToken(signedIn.session.accessToken);
  print("refresh-token", LogHash::hash(signedIn.session.refreshToken));
  print("access-token", LogHash::hash(signedIn.session.accessToken));
  return 0;
}

int require(const std::string& baseURL, int threads, int aheadSeconds) {
  auto clock = std::make_shared<runtime::VirtualClock>(std::chrono::system_clock::now() +
                                                       std::chrono::seconds(aheadSeconds));
  AccessTokenProvider::setClock(clock);
  std::atomic<int> handlerRuns{0};
  DeviceRevocation::shared().setHandler([&handlerRuns] { ++handlerRuns; });

  std::vector<runtime::Task<std::string>> callers;
  for (int i = 0; i < threads; ++i) {
    callers.push_back(runtime::spawn([baseURL]() -> std::string {
      try {
        return "token:" + LogHash::hash(AccessTokenProvider::requireAccessToken(baseURL, sharedURLSession()).view());
      } catch (const AccessTokenProviderError& error) {
        return "error:" + std::string(AccessTokenProviderError::kindName(error.kind()));
      }
    }));
  }
  // Pass each confirmation pause in virtual time until every caller has its answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::all_of(callers.begin(), callers.end(), [](const auto& c) { return c.isFinished(); })) {
    if (std::chrono::steady_clock::now() > deadline) {
      print("timed-out", "yes");
      return 2;
    }
    if (clock->pendingTimerCount() > 0) {
      clock->advance(std::chrono::seconds(1));
    } else {
      std::this_thread::yield();
    }
  }
  std::map<std::string, int> answers;
  for (auto& caller : callers) ++answers[caller.get()];
  print("distinct-answers", std::to_string(answers.size()));
  for (const auto& [answer, count] : answers) print("answer", answer + " x" + std::to_string(count));
  DeviceRevocation::shared().latestRun().wait();
  DeviceRevocation::shared().setHandler({});
  print("handler-runs", std::to_string(handlerRuns.load()));
  AccessTokenProvider::setClock(nullptr);
  return 0;
}

int read() {
  print("refresh-token", storedHash("refresh-token"));
  print("access-token", storedHash("access-token"));
  print("rejected-flag", KeychainHelper::refreshCredentialRejectedFlag() ? "set" : "clear");
  return 0;
}

int signOut(const std::string& baseURL) {
  const AuthSessionClient client(baseURL, sharedURLSession());
  print("signed-out", client.signOut(KeychainHelper::loadRefreshToken()) ? "yes" : "no");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == "sign-in") return signIn(args[1]);
    if (args.size() == 4 && args[0] == "require") return require(args[1], std::stoi(args[2]), std::stoi(args[3]));
    if (args.size() == 1 && args[0] == "read") return read();
    if (args.size() == 2 && args[0] == "sign-out") return signOut(args[1]);
  } catch (const std::exception& error) {
    print("failed", error.what());
    return 1;
  }
  std::cerr << "usage: access_token_test_child sign-in|require|read|sign-out ...\n";
  return 64;
}
