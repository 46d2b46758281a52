// Test support for whole runs from the application's side: a sync run controller with the real run
// body (the engine's bundle, the upload to storage), its journey journal kept out of the test's
// folders by a recording performance recorder, and every report and metric dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sync/sync_performance_recorder_test_support.h"
#include "sync/sync_run_body.h"
#include "sync/sync_run_controller.h"

namespace pandrel::syncrun::testing {

inline std::shared_ptr<SyncRunController> makeRealBodyRunController(std::shared_ptr<FullDiskAccessMonitor> monitor) {
  SyncRunController::Dependencies d;
  SyncRunBodyDependencies body;
  body.recorder = std::make_shared<RecordingPerformanceRecorder>();
  d.runSync = makeRunSync(std::move(body));
  d.fullDiskAccessMonitor = std::move(monitor);
  d.sessionStore = SyncBootstrapSessionStore::create();
  d.captureJourneySession = [] { return std::optional<journeys::JourneySessionContext>(); };
  d.reporting.failure = [](const journeys::SyncFailureReport&) {};
  d.reporting.run = [](const journeys::SyncRunReport&) {};
  d.reporting.syncCompleted = [](const journeys::SyncRunReport&) {};
  d.reporting.scoreAllTimeMessages = [](const std::string&) {};
  return SyncRunController::create(std::move(d));
}

}  // namespace pandrel::syncrun::testing
