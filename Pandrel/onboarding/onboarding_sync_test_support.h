// Test support for the onboarding sync view models: a real sync run controller whose body only
// notes each run (the test ends runs and scripts the progress store), a scripted onboarding-run
// service whose calls wait on a queue of their own until the test lets them run, the signed-in
// user in an in-memory keychain, and virtual time.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "onboarding/onboarding_syncing_view_model.h"
#include "runtime/continuation.h"
#include "runtime/settings_store.h"
#include "sync/sync_run_fixture_test_support.h"

namespace pandrel::onboarding::testing {

using namespace std::chrono_literals;
using sync::OnboardingSyncRun;
using sync::OnboardingSyncRunClientError;
using sync::OnboardingSyncRunPhase;
using sync::OnboardingSyncRunStatus;

// One call the scripted service received.
struct RunCall {
  std::string method;  // "start", "fetch", "update"
  double at = 0;       // seconds since the fixture began
  OnboardingSyncRunStatus status = OnboardingSyncRunStatus::created;
  OnboardingSyncRunPhase phase = OnboardingSyncRunPhase::preparingMessages;
  std::int64_t progress = 0;
  std::optional<std::string> snapshotId;
  std::optional<std::string> errorMessage;
};

// The onboarding-run service as a script. It keeps one run: reports change it as the service
// would (and give it a new update time), fetches read it. Errors queued for a method answer its
// next calls; `failEveryFetch` answers every fetch with one. Used on the test thread only.
class ScriptedRunService {
 public:
  explicit ScriptedRunService(std::function<double()> seconds) : seconds_(std::move(seconds)) { resetRun(); }

  // A new run, as StartRun makes it.
  void resetRun() {
    remote = OnboardingSyncRun();
    remote.runId = "run-1";
    remote.userId = "user-1";
    remote.updatedAt = "u0";
  }

  OnboardingSyncRunCalls calls() {
    OnboardingSyncRunCalls c;
    c.startRun = [this](const std::optional<std::string>&, std::stop_token) {
      record("start");
      throwNext(startErrors);
      resetRun();
      return remote;
    };
    c.fetchRun = [this](const std::string&, std::stop_token) {
      record("fetch");
      if (failEveryFetch) std::rethrow_exception(failEveryFetch);
      throwNext(fetchErrors);
      return remote;
    };
    c.updateProgress = [this](const std::string&, OnboardingSyncRunStatus status, OnboardingSyncRunPhase phase,
                              std::int64_t progress, const std::optional<std::string>& snapshotId,
                              const std::optional<std::string>& errorMessage, std::stop_token) {
      RunCall& call = record("update");
      call.status = status;
      call.phase = phase;
      call.progress = progress;
      call.snapshotId = snapshotId;
      call.errorMessage = errorMessage;
      if (failEveryUpdate) std::rethrow_exception(failEveryUpdate);
      throwNext(updateErrors);
      remote.status = status;
      remote.displayPhase = phase;
      remote.displayProgress = progress;
      if (errorMessage) remote.errorMessage = errorMessage;
      remote.updatedAt = "u" + std::to_string(++updates_);
      return remote;
    };
    return c;
  }

  std::vector<RunCall> callsTo(const std::string& method) const {
    std::vector<RunCall> out;
    for (const RunCall& call : received) {
      if (call.method == method) out.push_back(call);
    }
    return out;
  }
  std::vector<double> timesOf(const std::string& method) const {
    std::vector<double> out;
    for (const RunCall& call : callsTo(method)) out.push_back(call.at);
    return out;
  }

  OnboardingSyncRun remote;
  std::deque<std::exception_ptr> startErrors, fetchErrors, updateErrors;
  std::exception_ptr failEveryFetch, failEveryUpdate;
  std::vector<RunCall> received;

 private:
  RunCall& record(std::string method) {
    RunCall call;
    call.method = std::move(method);
    call.at = seconds_();
    return received.emplace_back(std::move(call));
  }
  static void throwNext(std::deque<std::exception_ptr>& errors) {
    if (errors.empty()) return;
    const std::exception_ptr error = errors.front();
    errors.pop_front();
    std::rethrow_exception(error);
  }

  std::function<double()> seconds_;
  int updates_ = 0;
};

inline std::exception_ptr clientError(OnboardingSyncRunClientError error) { return std::make_exception_ptr(error); }
inline std::exception_ptr httpStatus(int status) { return clientError(OnboardingSyncRunClientError::httpStatus(status)); }
inline std::exception_ptr networkError() {
  return clientError(OnboardingSyncRunClientError::network(std::make_exception_ptr(std::runtime_error("offline"))));
}
inline std::exception_ptr apiError(core::AppErrorCode code, std::string message = "refused") {
  core::SharedErrorPayload payload;
  payload.code = code;
  payload.message = std::move(message);
  return clientError(OnboardingSyncRunClientError::api(payload));
}

class OnboardingSyncFixture : public syncrun::testing::SyncRunFixture {
 protected:
  OnboardingSyncFixture()
      : calls_(std::make_shared<runtime::ManualQueue>(std::make_shared<runtime::VirtualClock>(), "calls")),
        began_(clock_->now()),
        service_([this] { return seconds(); }),
        settings_(dir_ / "settings.json") {
    KeychainHelper::configure(keychain_, settings_);
    KeychainHelper::saveUserId("user-1");
    monitor_ = syncrun::FullDiskAccessMonitor::create(dir_ / "home", probes_);
    syncrun::SyncRunController::Dependencies d;
    d.runSync = [this](syncrun::SyncRunController&, const syncrun::SyncExecutionContext& run) {
      std::lock_guard lock(runsLock_);
      runs_.push_back(run);
      runStarted_.notify_all();
    };
    d.queue = std::make_shared<runtime::SerialQueue>("sync-run", clock_);
    d.fullDiskAccessMonitor = monitor_;
    d.sessionStore = syncrun::SyncBootstrapSessionStore::create(dir_ / "uploads");
    d.captureJourneySession = [] { return std::optional<journeys::JourneySessionContext>(); };
    d.reporting = reports_.reporting();
    d.acquireRunLock = [this] {
      if (anotherProcessSyncs_) {
        return syncrun::SyncRunLock::Attempt{syncrun::SyncRunLock::Outcome::busy, nullptr,
                                             std::string(syncrun::SyncRunLock::kBusyText)};
      }
      return syncrun::SyncRunLock::acquire(dir_ / "sync-run.lock");
    };
    controller_ = syncrun::SyncRunController::create(std::move(d));
    // Its first work (the purge of abandoned uploads under the run lock) ends before the test begins.
    controller_->queue().sync([] {});
    probes_->runUntilIdle();
    main_->runUntilIdle();
    controller_->updateCurrentUser("user-1");
  }
  ~OnboardingSyncFixture() override {
    model_.reset();
    drive();
    // Nothing of the controller's runs in the test's folder once it is removed.
    controller_->queue().sync([] {});
  }

  std::shared_ptr<OnboardingSyncingViewModel> makeModel() {
    OnboardingSyncingViewModel::Dependencies d;
    d.syncRunController = controller_;
    d.syncRunClient = service_.calls();
    d.callExecutor = calls_.get();
    d.mainQueue = main_;
    model_ = OnboardingSyncingViewModel::create(std::move(d));
    drive();
    return model_;
  }

  double seconds() const { return runtime::secondsOf(clock_->now() - began_); }
  syncrun::SyncProgressStore& store() { return controller_->progress(); }

  // Runs the main queue and the service's calls until neither has anything left.
  void drive() {
    for (;;) {
      main_->runUntilIdle();
      if (calls_->runUntilIdle() == 0 && main_->readyCount() == 0) return;
    }
  }
  // Moves virtual time forward, letting every call due in the span run at its moment.
  void advance(runtime::Duration by) {
    const runtime::Instant target = clock_->now() + by;
    drive();
    while (const auto next = clock_->nextTimerAt()) {
      if (*next > target) break;
      clock_->advanceTo(*next);
      drive();
    }
    clock_->advanceTo(target);
    drive();
  }
  void advanceTo(double secondsSinceBegin) {
    advance(began_ + runtime::durationFromSeconds(secondsSinceBegin) - clock_->now());
  }
  // Past the store's 120 ms signal throttle.
  void deliverStoreSignal() { advance(150ms); }

  // Waits until the controller has started `count` runs and the store shows it.
  void awaitRuns(std::size_t count) {
    {
      std::unique_lock lock(runsLock_);
      ASSERT_TRUE(runStarted_.wait_for(lock, 10s, [&] { return runs_.size() >= count; }));
    }
    controller_->queue().sync([] {});
    drive();
  }
  syncrun::SyncExecutionContext lastRun() {
    std::lock_guard lock(runsLock_);
    return runs_.back();
  }
  std::size_t runCount() {
    controller_->queue().sync([] {});
    std::lock_guard lock(runsLock_);
    return runs_.size();
  }
  // The store as the run would change it (main queue).
  void publish(std::optional<syncrun::SyncUploadStage> stage, std::optional<syncrun::SyncUploadTelemetrySnapshot> bytes,
               std::optional<sync::ChunkProgress> parts) {
    main_->async([this, stage, bytes, parts] {
      using syncrun::UploadProgressValue;
      syncrun::UploadProgressPublication publication;
      publication.uploadStage = stage ? UploadProgressValue<syncrun::SyncUploadStage>::set(*stage)
                                      : UploadProgressValue<syncrun::SyncUploadStage>::clear();
      publication.uploadTelemetry = bytes ? UploadProgressValue<syncrun::SyncUploadTelemetrySnapshot>::set(*bytes)
                                          : UploadProgressValue<syncrun::SyncUploadTelemetrySnapshot>::clear();
      publication.chunkProgress = parts ? UploadProgressValue<sync::ChunkProgress>::set(*parts)
                                        : UploadProgressValue<sync::ChunkProgress>::clear();
      store().applyUploadProgress(publication);
    });
    deliverStoreSignal();
  }
  // Ends the current run as the run body would: a success with `snapshotId`, or a failure text.
  void finishRun(std::optional<std::string> failure, std::string snapshotId = "snapshot-1") {
    controller_->performIfCurrent(lastRun(), [failure, snapshotId, date = clock_->date()](syncrun::SyncRunController& c) {
      if (failure) {
        c.progress().setLastError(*failure);
        c.completeSync("error");
      } else {
        c.progress().setLastBootstrapSnapshotId(snapshotId);
        c.progress().recordSuccess(date);
        c.completeSync("success");
      }
    });
    controller_->queue().sync([] {});
    deliverStoreSignal();
  }

  std::shared_ptr<runtime::ManualQueue> calls_;
  runtime::Instant began_;
  ScriptedRunService service_;
  std::shared_ptr<InMemoryKeychainBackend> keychain_ = std::make_shared<InMemoryKeychainBackend>();
  runtime::SettingsStore settings_;
  std::shared_ptr<syncrun::SyncRunController> controller_;
  std::shared_ptr<OnboardingSyncingViewModel> model_;
  // While set, triggers find the run lock held by another process and are skipped.
  std::atomic<bool> anotherProcessSyncs_{false};
  std::mutex runsLock_;
  std::condition_variable runStarted_;
  std::vector<syncrun::SyncExecutionContext> runs_;
};

}  // namespace pandrel::onboarding::testing
