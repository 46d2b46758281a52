// The start-up every test child process shares: a child is a small program an end-to-end test runs
// (often inside a private Secret Service) with a command and its arguments, which answers in
// "key=value" lines on standard output (read back with keyValueLines(), testing/child_output.h).
//
//   int main(int argc, char** argv) {
//     return pandrel::testing::runTestChild(argc, argv, "my_test_child", "failure", run);
//   }
//
// Targets link pandrel_test_child (header only; the seed command needs pandrel_sync_core's keychain).
#pragma once

#include <exception>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/keychain_helper.h"

namespace pandrel::testing {

// A child's commands: the arguments after the program's name (at least one, the command), returning
// the exit status.
using TestChildCommands = std::function<int(const std::vector<std::string>&)>;

// Runs `commands` over the program's arguments. With no command: a usage line naming `program` on
// standard error, status 2. An exception that escapes: the line "<failureKey>=<what()>", status 1.
inline int runTestChild(int argc, char** argv, std::string_view program, std::string_view failureKey,
                        const TestChildCommands& commands) {
  if (argc < 2) {
    std::cerr << "usage: " << program << " COMMAND [ARGS...]\n";
    return 2;
  }
  try {
    return commands(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    std::cout << failureKey << "=" << error.what() << "\n";
    return 1;
  }
}

// The command "seed ACCESS REFRESH USER DEVICE": stores the credentials in the keychain the process
// uses, as a sign-in does, and prints "seeded=1". Returns false, doing nothing, for any other command.
inline bool seedCredentials(const std::vector<std::string>& args) {
  if (args.at(0) != "seed") return false;
  KeychainHelper::saveAccessToken(args.at(1));
  KeychainHelper::saveRefreshToken(args.at(2));
  KeychainHelper::saveUserId(args.at(3));
  KeychainHelper::saveDeviceId(args.at(4));
  std::cout << "seeded=1\n";
  return true;
}

}  // namespace pandrel::testing
