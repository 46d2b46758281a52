// Test support for the start-up tests: the program's XDG folders moved under a test's own folder, so
// Application Support, the settings and the autostart entry of the code under test stay there.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pandrel::shell::testing {

class ScopedXdgFolders {
 public:
  explicit ScopedXdgFolders(const std::filesystem::path& root) {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      setenv(name, (root / name).c_str(), 1);
    }
  }
  ~ScopedXdgFolders() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }
  ScopedXdgFolders(const ScopedXdgFolders&) = delete;
  ScopedXdgFolders& operator=(const ScopedXdgFolders&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace pandrel::shell::testing
