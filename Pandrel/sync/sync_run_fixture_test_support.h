// Test support for whole runs through the controller: a test home with a Messages database, a
// controller with a given body on a serial queue timed by a virtual clock, a ManualQueue as main
// queue, and the reports, analytics events and scorings it hands to its reporting, in order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/continuation.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "runtime/serial_queue.h"
#include "sync/sync_run_controller.h"
#include "sync/sync_test_support.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::syncrun::testing {

inline constexpr std::string_view kAPI = "http://127.0.0.1:8080";

// Everything the controller reported, in order.
struct Reports {
  std::mutex lock;
  std::vector<std::string> order;  // "failure" / "run" / "analytics" / "score <user>"
  std::vector<journeys::SyncFailureReport> failures;
  std::vector<journeys::SyncRunReport> runs;

  SyncRunReporting reporting() {
    SyncRunReporting r;
    r.failure = [this](const journeys::SyncFailureReport& report) {
      std::lock_guard guard(lock);
      order.push_back("failure");
      failures.push_back(report);
    };
    r.run = [this](const journeys::SyncRunReport& report) {
      std::lock_guard guard(lock);
      order.push_back("run");
      runs.push_back(report);
    };
    r.syncCompleted = [this](const journeys::SyncRunReport&) {
      std::lock_guard guard(lock);
      order.push_back("analytics");
    };
    r.scoreAllTimeMessages = [this](const std::string& userId) {
      std::lock_guard guard(lock);
      order.push_back("score " + userId);
    };
    r.apiBaseURL = std::string(kAPI);
    return r;
  }
};

class SyncRunFixture : public ::testing::Test {
 protected:
  SyncRunFixture()
      : clock_(std::make_shared<runtime::VirtualClock>()),
        main_(std::make_shared<runtime::ManualQueue>(clock_, "main")),
        probes_(std::make_shared<runtime::ManualQueue>(std::make_shared<runtime::VirtualClock>(), "fda")),
        scoped_(main_),
        dir_("pandrel-sync-run-body"),
        environment_({{"HOME", (dir_ / "home").string()}}) {
    for (const char* item :
         {"Library/Messages/chat.db", "Library/Application Support/AddressBook/AddressBook-v22.abcddb"}) {
      const std::filesystem::path path = dir_ / "home" / item;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path) << "x";
    }
  }
  ~SyncRunFixture() override {
    probes_->runUntilIdle();
    main_->runUntilIdle();
  }

  // A controller running `body`, with Full Disk Access granted and "user-1" signed in. The body sets
  // finished_ when it ends.
  std::shared_ptr<SyncRunController> makeControllerWithBody(SyncRunController::RunBody body) {
    monitor_ = FullDiskAccessMonitor::create(dir_ / "home", probes_);
    SyncRunController::Dependencies d;
    d.runSync = std::move(body);
    d.queue = std::make_shared<runtime::SerialQueue>("sync-run", clock_);
    d.fullDiskAccessMonitor = monitor_;
    d.sessionStore = SyncBootstrapSessionStore::create(dir_ / "uploads");
    d.captureJourneySession = [] { return std::optional<journeys::JourneySessionContext>(); };
    d.reporting = reports_.reporting();
    auto controller = SyncRunController::create(std::move(d));
    probes_->runUntilIdle();
    main_->runUntilIdle();
    controller->updateCurrentUser("user-1");
    return controller;
  }

  // Triggers one run and waits until its effects reached the store; returns its trace id.
  std::string run(SyncRunController& controller, SyncRunTrigger trigger = SyncRunTrigger::manual) {
    log_.clear();
    controller.trigger(trigger);
    finished_.wait();
    settle(controller);
    const auto started = log_.linesStartingWith("sync-session", "sync_run_started");
    if (started.empty()) return {};
    const std::string& line = started.front();
    const std::size_t at = line.find("trace_id=") + 9;
    return line.substr(at, line.find(' ', at) - at);
  }
  void settle(SyncRunController& controller) {
    controller.queue().sync([] {});
    main_->runUntilIdle();
    probes_->runUntilIdle();
    main_->runUntilIdle();
  }

  std::shared_ptr<runtime::VirtualClock> clock_;
  std::shared_ptr<runtime::ManualQueue> main_;
  std::shared_ptr<runtime::ManualQueue> probes_;
  runtime::ScopedMainQueue scoped_;
  fixtures::TempDir dir_;
  ScopedEnvironment environment_;
  LogLines log_;
  Reports reports_;
  runtime::OneShot<bool> finished_;
  std::shared_ptr<FullDiskAccessMonitor> monitor_;
};

}  // namespace pandrel::syncrun::testing
