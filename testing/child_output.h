// The output of a test's child process read as "key=value" lines: the last value of each key wins,
// lines without "=" are skipped.
#pragma once

#include <map>
#include <sstream>
#include <string>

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

}  // namespace pandrel::testing
