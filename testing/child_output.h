// The output of a test's child process read as "key=value" lines: the last value of each key wins,
// lines without "=" are skipped. runChild() runs a child (testing/test_child.h) in a private Secret
// Service and reads its lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/secret_service/secret_service_session.h"

namespace pandrel::testing {

inline std::map<std::string, std::string> keyValueLines(const std::string& output) {
  std::map<std::string, std::string> values;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Runs `program` with `args` (its command first) in `session` and reads its output lines. A child
// that runs out of time or exits with a failure fails the test, naming its command and showing its
// output.
inline std::map<std::string, std::string> runChild(const SecretServiceSession& session, const std::string& program,
                                                   std::vector<std::string> args,
                                                   const std::vector<std::string>& environment = {},
                                                   std::chrono::seconds timeLimit = std::chrono::seconds(60)) {
  args.insert(args.begin(), program);
  const auto result = session.run(args, environment, timeLimit);
  EXPECT_FALSE(result.timedOut) << args.at(1);
  EXPECT_EQ(result.exitCode, 0) << args.at(1) << ":\n" << result.output;
  return keyValueLines(result.output);
}

}  // namespace pandrel::testing
