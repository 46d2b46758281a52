// One stand-in service for a whole upload test program, with a Mac signed in to its account.
//
// The service's address is the program's server configuration (PANDREL_SERVER_URL is set before
// anything reads it, and it is read once per process), so every test of the program talks to the
// same stand-in; tests keep apart by their snapshot ids and clear faults and the request log.
// The keychain (in memory) holds the Mac's user id, device id and tokens.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connect/curl_http_client.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "devserver_test_support.h"
#include "runtime/settings_store.h"
#include "sync/sync_v5_snapshot_client.h"
#include "sync/sync_v5_snapshot_upload_executor.h"

namespace pandrel::syncrun::testing {

class UploadTestServer {
 public:
  static UploadTestServer& shared() {
    std::call_once(created(), [] { instance() = new UploadTestServer(); });
    return *instance();
  }

  // Stops the service, if one was started, before the program ends (its threads must not serve
  // anything while the program's statics are destroyed) and removes its data folder. The global
  // test environment below calls it.
  static void stopIfStarted() {
    if (!instance()) return;
    instance()->server_->stop();
    std::error_code ignored;
    std::filesystem::remove_all(instance()->folder_.path(), ignored);
  }

  devserver::DevServer& server() { return *server_; }
  const std::string& userId() const { return mac_.userID; }
  const std::string& deviceId() const { return mac_.deviceID; }
  const std::shared_ptr<InMemoryKeychainBackend>& keychain() const { return keychain_; }

  // Puts the Mac's session back into the keychain (after a test changed it).
  void signInMac() {
    KeychainHelper::configure(keychain_, *settings_);
    KeychainHelper::saveUserId(mac_.userID);
    KeychainHelper::saveDeviceId(mac_.deviceID);
    KeychainHelper::saveAccessToken(mac_.accessToken);
    KeychainHelper::saveRefreshToken(mac_.refreshToken);
  }

  // An executor over the shared transport (on `clock` when given) with `window` part uploads at
  // once and the token fetch of the upload path.
  SyncV5SnapshotUploadExecutor executor(std::int64_t window, std::shared_ptr<runtime::Clock> clock = nullptr) const {
    const auto& shared = SyncV5SnapshotUploadExecutor::shared();
    SyncUploadTransport transport = shared.transport();
    if (clock) transport.clock = std::move(clock);
    return SyncV5SnapshotUploadExecutor(
        [] { return fetchSyncAccessToken(core::TransientRequestRetryPolicy::syncAPI()); }, transport, window, 180.0);
  }

  // Starts the snapshot and stores `parts` on the service (presign and PUT), as an earlier run would.
  void storeParts(const sync::SyncV5SnapshotStartRequest& request, const std::vector<PreparedSnapshotPart>& parts) {
    const auto snapshots = client();
    const auto started = snapshots.start(request);
    std::vector<std::int64_t> numbers;
    std::vector<sync::SyncV5SnapshotPresignPart> bindings;
    for (const auto& part : parts) {
      numbers.push_back(part.partNumber);
      bindings.emplace_back(part.partNumber, part.sizeBytes, part.sha256);
    }
    const auto presigned =
        snapshots.presignParts(started.snapshotId(), sync::SyncV5SnapshotPresignPartsRequest(numbers, bindings));
    for (std::size_t i = 0; i < parts.size(); ++i) {
      connect::HTTPRequest put;
      put.url = presigned.parts()[i].uploadURL();
      put.method = "PUT";
      std::ifstream in(parts[i].fileURL, std::ios::binary);
      put.body.assign(std::istreambuf_iterator<char>(in), {});
      for (const auto& [name, value] : presigned.parts()[i].uploadHeaders().value_or(sync::SyncV5UploadHeaders{})) {
        put.headers[name] = {value};
      }
      if (http_->perform(put, {}).statusCode != 200) throw std::runtime_error("storing a part failed");
    }
  }

  // The part numbers the service holds for a snapshot of the Mac's account.
  std::vector<std::int64_t> storedPartNumbers(const std::string& snapshotId) {
    const auto resumed = client().start(sync::SyncV5SnapshotStartRequest(
        snapshotId, mac_.userID, sync::SyncV5SnapshotKind::full, 0, 1, 0, std::string(64, '0'), std::nullopt,
        std::nullopt, std::nullopt, std::nullopt));
    return resumed.uploadedPartNumbers();
  }

  // The status finalize answers from now on ("superseded", ..., or null for the real outcome).
  void setFinalizeStatus(const nlohmann::json& status) {
    connect::HTTPRequest request;
    request.url = server_->baseURL() + "/_control/sync/finalize-status";
    request.method = "POST";
    request.headers["Content-Type"] = {"application/json"};
    request.body = nlohmann::json{{"status", status}}.dump();
    if (http_->perform(request, {}).statusCode != 200) throw std::runtime_error("finalize status not set");
  }

  sync::SyncV5SnapshotClient client() const {
    return sync::SyncV5SnapshotClient(server_->baseURL(), [http = http_, token = mac_.accessToken](
                                                              const connect::HTTPRequest& request, std::stop_token stop) {
      connect::HTTPRequest sent = request;
      sent.headers["Authorization"] = {"Bearer " + token};
      return http->perform(sent, stop);
    });
  }

 private:
  static std::once_flag& created() {
    static std::once_flag flag;
    return flag;
  }
  static UploadTestServer*& instance() {
    static UploadTestServer* server = nullptr;
    return server;
  }

  UploadTestServer() {
    server_ = devserver::startDevServer(folder_.path());
    ::setenv("PANDREL_SERVER_URL", server_->baseURL().c_str(), 1);
    const auto phone = server_->phoneSession();
    mac_ = server_->database().transaction([&](devserver::Connection& db) {
      devserver::DeviceRecord mac;
      mac.deviceID = "mac-upload-tests";
      mac.userID = phone.userID;
      mac.platform = common::v1::DEVICE_PLATFORM_MACOS;
      mac.deviceName = "Test Mac";
      mac.pairedAtMs = server_->clock().nowMs();
      server_->accounts().registerDevice(db, mac);
      return server_->accounts().issueSession(db, phone.userID, mac.deviceID);
    });
    settings_ = std::make_unique<runtime::SettingsStore>(folder_.path() / "settings.json");
    signInMac();
  }

  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  devserver::IssuedSession mac_;
  std::unique_ptr<runtime::SettingsStore> settings_;
  std::shared_ptr<InMemoryKeychainBackend> keychain_ = std::make_shared<InMemoryKeychainBackend>();
  std::shared_ptr<connect::HTTPClient> http_ = std::make_shared<connect::CurlHTTPClient>();
};

// Registered once per program that includes this header.
class UploadTestServerEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override { UploadTestServer::stopIfStarted(); }
};
inline ::testing::Environment* const kUploadTestServerEnvironment =
    ::testing::AddGlobalTestEnvironment(new UploadTestServerEnvironment);

}  // namespace pandrel::syncrun::testing
