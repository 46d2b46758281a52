// Test support for the stand-in service: a temporary data folder and an in-process server.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

// Registers a Mac with `deviceID` in the simulated phone's account and returns its new session.
inline IssuedSession registerMacBesidePhone(DevServer& server, const std::string& deviceID) {
  return server.database().transaction([&](Connection& db) {
    DeviceRecord device;
    device.deviceID = deviceID;
    device.userID = server.phone().userID;
    device.platform = common::v1::DEVICE_PLATFORM_MACOS;
    device.deviceName = "Test Mac";
    device.pairedAtMs = server.clock().nowMs();
    server.accounts().registerDevice(db, device);
    return server.accounts().issueSession(db, device.userID, deviceID);
  });
}

// The logged requests to one path, oldest first.
inline std::vector<LoggedRequest> requestsTo(DevServer& server, const std::string& path) {
  std::vector<LoggedRequest> out;
  for (auto& entry : server.requests().entries()) {
    if (entry.path == path) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace pandrel::devserver
