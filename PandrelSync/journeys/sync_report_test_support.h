// Test support for the sync reporters: the "sync-session" lines they write, captured at debug level,
// with a wait for the lines a send task writes when it ends; and a fixture with the stand-in
// service, a signed-in keychain and a settings store of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/connect/curl_http_client.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "core/log.h"
#include "devserver_test_support.h"
#include "journeys/sync_run_report.h"
#include "runtime/settings_store.h"
#include "services/services.h"

namespace pandrel::journeys {

class ReportLogLines {
 public:
  ReportLogLines() : previousLevel_(LogBackend::shared().minimumLevel()) {
    LogBackend::shared().setMinimumLevel(LogLevel::debug);
    LogBackend::shared().setWriter([this](std::string_view line) {
      if (line.find("[com.pandrel.Pandrel:sync-session]") == std::string_view::npos) return;
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      changed_.notify_all();
    });
  }
  ~ReportLogLines() {
    LogBackend::shared().setWriter(nullptr);
    LogBackend::shared().setMinimumLevel(previousLevel_);
  }
  ReportLogLines(const ReportLogLines&) = delete;
  ReportLogLines& operator=(const ReportLogLines&) = delete;

  // Lines that end with `text` (the message is the end of a line).
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    return countLocked(text);
  }

  // Waits until `count` lines end with `text`; a send ends within its deadline, so the real-time
  // limit is only a guard against a hang.
  bool waitFor(std::string_view text, std::size_t wanted = 1) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return countLocked(text) >= wanted; });
  }

  // Waits until a line holds `text` anywhere.
  bool waitForContaining(std::string_view text) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const std::string& line : lines_) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::size_t countLocked(std::string_view text) const {
    std::size_t n = 0;
    for (const std::string& line : lines_) {
      std::string_view view(line);
      while (!view.empty() && (view.back() == '\n' || view.back() == '\r')) view.remove_suffix(1);
      if (view.ends_with(text)) ++n;
    }
    return n;
  }

  std::optional<LogLevel> previousLevel_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A run report's arguments as a successful run gives them, with zeros among the timings, a present
// record count of 0, no part count and no persist time.
inline SyncRunReport::Input sampleRunInput() {
  SyncRunReport::Input input;
  input.appBuild = "45";
  input.osVersion = "14.5.0";
  input.trigger = "manual";
  input.outcome = SyncRunReport::Outcome::success;
  input.mode = SyncRunReport::Mode::full;
  input.traceId = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  input.conversations = 12;
  input.messages = 3400;
  input.payloadBytes = 1'048'576;
  input.totalMs = 42'000;
  input.timings = SyncRunReport::Timings(0, 20, 0, 40, 50, 60, std::nullopt);
  input.recordCount = 0;
  return input;
}

// The stand-in service on a free port, the simulated phone's account signed in through an
// in-memory keychain (its access token valid for an hour), a URL session, a settings store in a
// temporary folder, and the reporters' log lines.
class ReportServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = devserver::startDevServer(folder_.path() / "data");
    settings_ = std::make_unique<runtime::SettingsStore>(folder_.path() / "settings.json");
    KeychainHelper::configure(std::make_shared<InMemoryKeychainBackend>(), *settings_);
    signedIn_ = server_->phoneSession();
    KeychainHelper::saveUserId(signedIn_.userID);
    KeychainHelper::saveRefreshToken(signedIn_.refreshToken);
    KeychainHelper::saveAccessToken(signedIn_.accessToken);
  }
  void TearDown() override { server_->stop(); }

  std::vector<devserver::StoredReport<sync::v1::ReportFailureRequest>> storedFailures() {
    return devserver::storedFailureReports(server_->database());
  }
  std::vector<devserver::StoredReport<sync::v1::ReportRunRequest>> storedRuns() {
    return devserver::storedRunReports(server_->database());
  }
  std::size_t reportRequests() const {
    std::size_t n = 0;
    for (const auto& entry : server_->requests().entries()) {
      if (entry.path.starts_with("/pandrel.sync.v1.ReportService/")) ++n;
    }
    return n;
  }

  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  std::unique_ptr<runtime::SettingsStore> settings_;
  std::shared_ptr<connect::HTTPClient> session_ = std::make_shared<connect::CurlHTTPClient>();
  devserver::IssuedSession signedIn_;
  ReportLogLines log_;
};

}  // namespace pandrel::journeys
