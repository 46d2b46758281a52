// Test support for the shell's services: the real sync run controller on a manual queue, with a
// main queue the test drives, a home folder of its own and runs that begin and complete by the
// controller's own bookkeeping (beginSync/completeSync on its queue).
#pragma once

#include <filesystem>
#include <memory>

#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "sync/sync_run_controller.h"
#include "sync/sync_test_support.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::shell::testing {

class ScriptedSyncRuns {
 public:
  explicit ScriptedSyncRuns(const std::string& prefix)
      : clock(std::make_shared<runtime::VirtualClock>()),
        main(std::make_shared<runtime::ManualQueue>(clock, "main")),
        syncQueue(std::make_shared<runtime::ManualQueue>(clock, "sync-run")),
        probes(std::make_shared<runtime::ManualQueue>(std::make_shared<runtime::VirtualClock>(), "fda")),
        scoped_(main),
        dir(prefix),
        environment_({{"HOME", (dir / "home").string()}}) {
    std::filesystem::create_directories(dir / "home");
    syncrun::SyncRunController::Dependencies d;
    d.runSync = [](syncrun::SyncRunController&, const syncrun::SyncExecutionContext&) {};
    d.queue = syncQueue;
    d.fullDiskAccessMonitor = syncrun::FullDiskAccessMonitor::create(dir / "home", probes);
    d.sessionStore = syncrun::SyncBootstrapSessionStore::create(dir / "uploads");
    d.captureJourneySession = [] { return std::nullopt; };
    controller = syncrun::SyncRunController::create(std::move(d));
    settle();
  }
  ~ScriptedSyncRuns() { settle(); }
  ScriptedSyncRuns(const ScriptedSyncRuns&) = delete;
  ScriptedSyncRuns& operator=(const ScriptedSyncRuns&) = delete;

  void beginRun() {
    syncQueue->sync([&] { controller->beginSync(syncrun::SyncRunTrigger::manual); });
  }
  void completeRun() {
    syncQueue->sync([&] { controller->completeSync("success"); });
  }
  // Runs the monitor's probes and the controller's queue, then the main queue, until all are idle
  // (a probe still queued would hold its monitor, which holds the queue).
  void settle() {
    probes->runUntilIdle();
    syncQueue->runUntilIdle();
    main->runUntilIdle();
  }

  std::shared_ptr<runtime::VirtualClock> clock;
  std::shared_ptr<runtime::ManualQueue> main;
  std::shared_ptr<runtime::ManualQueue> syncQueue;
  std::shared_ptr<runtime::ManualQueue> probes;

 private:
  runtime::ScopedMainQueue scoped_;

 public:
  fixtures::TempDir dir;

 private:
  syncrun::testing::ScopedEnvironment environment_;

 public:
  std::shared_ptr<syncrun::SyncRunController> controller;
};

}  // namespace pandrel::shell::testing
