// Test support for the stand-in service: a temporary data folder and an in-process server.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "devserver.h"
#include "text_util.h"

namespace pandrel::devserver {

// A fresh folder under the system's temporary folder, removed with everything in it when destroyed.
class TemporaryFolder {
 public:
  TemporaryFolder() : path_(std::filesystem::temp_directory_path() / ("pandrel-devserver-test-" + newUUID())) {
    std::filesystem::create_directories(path_);
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A started in-process stand-in with control endpoints, on a free port.
inline std::unique_ptr<DevServer> startDevServer(const std::filesystem::path& data, DevServerOptions options = {}) {
  options.dataFolder = data;
  options.control = true;
  auto server = std::make_unique<DevServer>(std::move(options));
  server->start();
  return server;
}

}  // namespace pandrel::devserver
