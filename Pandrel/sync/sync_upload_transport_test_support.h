// Test support for the upload transport: a stand-in service with a signed-in Mac, a transport
// aimed at it on a virtual clock, a recorder of breadcrumbs, and staged part files.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/access_token_provider.h"
#include "core/auth_session_client.h"
#include "core/connect/curl_http_client.h"
#include "core/device_revocation.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "core/log_hash.h"
#include "devserver_test_support.h"
#include "runtime/settings_store.h"
#include "sync/sync_test_support.h"
#include "sync/sync_upload_transport.h"

namespace pandrel::syncrun::testing {

// Faults and recorded requests are matched by the full request path, which consists of the
// protobuf package, the service and the method.
inline constexpr const char* kStartPath = "/pandrel.sync.v1.SnapshotService/StartSnapshotUpload";
inline constexpr const char* kPresignPath = "/pandrel.sync.v1.SnapshotService/PresignSnapshotParts";
inline constexpr const char* kRefreshPath = "/pandrel.auth.v1.AuthService/RefreshSession";

// What a test compares of a recorded breadcrumb. The duration is checked for its type on arrival
// and then dropped, since its value is not predictable.
struct Breadcrumb {
  std::string category;
  std::string route;
  int status = 0;
};

class UploadTransportFixture : public ::testing::Test {
 protected:
  // The order matters: signing in needs the running service, and saving the tokens needs the
  // configured keychain.
  void SetUp() override {
    settings_ = std::make_unique<runtime::SettingsStore>(folder_.path() / "settings.json");
    KeychainHelper::configure(keychain_, *settings_);
    server_ = devserver::startDevServer(folder_.path() / "service");
    const core::AuthSessionClient auth(server_->baseURL(), http_);
    session_ = auth.signInAsDeveloper("ada", "mac-1", "Ada's Mac", common::v1::DEVICE_PLATFORM_MACOS).session;
    KeychainHelper::saveRefreshToken(session_.refreshToken);
    KeychainHelper::saveAccessToken(session_.accessToken);
    // The handler belongs to a process-wide object and captures this fixture, so TearDown has to
    // take it out again.
    core::DeviceRevocation::shared().setHandler([this] { ++revocations_; });
  }
  // The signed-in access token, in the wiped form the snapshot calls take.
  crypto::SecretBytes accessToken() const { return crypto::SecretBytes::fromText(session_.accessToken); }

  // The handler goes first so that no new run can reach this fixture, then a run already under way
  // is awaited because it may still count in revocations_. Only then is the service stopped.
  void TearDown() override {
    core::DeviceRevocation::shared().setHandler({});
    core::DeviceRevocation::shared().latestRun().wait();
    server_.reset();
  }

  // The transport the program uses, aimed at the stand-in, on the virtual clock.
  SyncUploadTransport transport() {
    // Each call builds a new transport, but all of them share http_ and clock_. The breadcrumb
    // callback captures this, so a transport must not outlive the fixture.
    SyncUploadTransport made;
    made.label = "bootstrap";
    made.session = http_;
    made.baseURL = server_->baseURL();
    made.clock = clock_;
    made.refreshAccessToken = SyncUploadTransport::refreshAccessTokenDefault(tokenSource());
    // May run on the worker thread of advancing() while the test reads the list, hence the lock. A
    // missing route, status or ms makes at() throw.
    made.addAPIResponseBreadcrumb = [this](std::string_view category, const CrashBreadcrumbFilter::Data& data) {
      std::lock_guard lock(mutex_);
      breadcrumbs_.push_back({std::string(category), data.at("route").get<std::string>(), data.at("status").get<int>()});
      EXPECT_TRUE(data.at("ms").is_number_integer());
    };
    return made;
  }

  // Uses the same clock as the transport, so the pauses of refresh retries are run out by
  // advancing() as well.
  SyncAccessTokenSource tokenSource() { return {server_->baseURL(), http_, clock_}; }

  std::vector<Breadcrumb> breadcrumbs() {
    std::lock_guard lock(mutex_);
    return breadcrumbs_;
  }

  // Runs `call` on a worker thread and lets every wait it starts on the virtual clock run out at
  // once, noting each wait's length.
  template <class F>
  auto advancing(F call) -> decltype(call()) {
    // The async policy is required: a deferred call would never report ready, and the loop below
    // would spin forever.
    auto result = std::async(std::launch::async, std::move(call));
    // The one millisecond is real time and gives the worker a chance to reach its next wait. With
    // the clock at 10 s and a timer due at 12 s, the loop notes 2.0 and jumps straight to 12 s.
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (const auto due = clock_->nextTimerAt()) {
        waits_.push_back(runtime::secondsOf(*due - clock_->now()));
        clock_->advanceTo(*due);
      }
    }
    // Also rethrows on the test's thread whatever the call threw.
    return result.get();
  }

  // Writes a part file of `size` bytes (a pattern that differs per part) and returns it.
  SyncUploadTransport::PartFile stagePart(std::int64_t number, std::int64_t size) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    // Part 1 begins 7, 38, 69 and part 3 begins 21, 52, 83. The modulus 251 keeps each value
    // within one byte.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + number * 7) % 251);
    const auto path = folder_.path() / ("part-" + std::to_string(number) + ".bin");
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed out.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return {path, size, number};
  }

  static std::string fileContents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // The digest is taken from the file on disk, so it describes the bytes an upload would read.
  static sync::SyncV5SnapshotPresignPart presignPart(const SyncUploadTransport::PartFile& part) {
    return {part.partNumber, part.sizeBytes, LowercaseHex::sha256(fileContents(part.fileURL))};
  }

  // A snapshot started on the stand-in for `parts`.
  std::string startSnapshot(const std::vector<SyncUploadTransport::PartFile>& parts) {
    // The total and the part count are derived from the list, so the request stays consistent with
    // the parts.
    std::int64_t total = 0;
    for (const auto& part : parts) total += part.sizeBytes;
    const sync::SyncV5SnapshotStartRequest request(std::nullopt, "pair-1", sync::SyncV5SnapshotKind::full, 0, 0, total,
                                                   std::string(64, 'a'), std::nullopt, std::nullopt, std::nullopt,
                                                   static_cast<std::int64_t>(parts.size()));
    // Sends the token from sign-in even after a refresh has stored a newer one.
    return transport().startSnapshot(request, accessToken()).snapshotId();
  }

  std::size_t requestCount(const std::string& path) { return devserver::requestsTo(*server_, path).size(); }

  // Declared first and so destroyed last, after the settings and the service that keep their files
  // in it.
  devserver::TemporaryFolder folder_;
  std::unique_ptr<runtime::SettingsStore> settings_;
  std::shared_ptr<InMemoryKeychainBackend> keychain_ = std::make_shared<InMemoryKeychainBackend>();
  std::unique_ptr<devserver::DevServer> server_;
  std::shared_ptr<connect::HTTPClient> http_ = SyncUploadTransport::bootstrapURLSession();
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  core::AuthSessionClient::Session session_;
  syncrun::testing::LogLines log_;
  std::vector<double> waits_;
  // Atomic because the revocation handler can run on another thread.
  std::atomic<int> revocations_{0};

 private:
  std::mutex mutex_;
  std::vector<Breadcrumb> breadcrumbs_;
};

}  // namespace pandrel::syncrun::testing
