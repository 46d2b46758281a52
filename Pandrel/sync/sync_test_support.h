// Test support for the sync run's tests: the lines a category logged, and environment variables set
// for one test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace pandrel::syncrun::testing {

// The bytes of the file at `path` (empty when it cannot be read).
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lets every level through and forgets earlier lines; lines() gives "<level> <message>" of one
// category, oldest first. Restores the level filter when it ends.
class LogLines {
 public:
  LogLines() : previous_(LogBackend::shared().minimumLevel()) {
    LogBackend::shared().setMinimumLevel(LogLevel::debug);
    LogBackend::shared().clearRing();
  }
  ~LogLines() { LogBackend::shared().setMinimumLevel(previous_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> lines(std::string_view category) const {
    std::vector<std::string> out;
    for (const LogEntry& entry : LogBackend::shared().recentEntries()) {
      if (entry.category == category) out.push_back(std::string(levelWord(entry.level)) + " " + entry.message);
    }
    return out;
  }
  // The lines of `category` that start with `prefix` after the level word.
  std::vector<std::string> linesStartingWith(std::string_view category, std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& line : lines(category)) {
      const std::size_t space = line.find(' ');
      if (std::string_view(line).substr(space + 1).starts_with(prefix)) out.push_back(line);
    }
    return out;
  }
  void clear() const { LogBackend::shared().clearRing(); }

 private:
  std::optional<LogLevel> previous_;
};

// Sets environment variables for its lifetime (nullopt unsets), then puts the old values back.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace pandrel::syncrun::testing
