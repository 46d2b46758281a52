#include "sync_command.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "analytics/http_analytics_client.h"
#include "analytics/product_analytics.h"
#include "core/keychain_helper.h"
#include "core/log.h"
#include "core/server_configuration.h"
#include "runtime/app_folders.h"
#include "runtime/clock.h"
#include "runtime/continuation.h"
#include "runtime/main_queue.h"
#include "runtime/thread_pool.h"
#include "sync/full_disk_access_monitor.h"
#include "sync/sync_bootstrap_session_store.h"
#include "sync/sync_run_body.h"
#include "sync/sync_run_controller.h"
#include "sync/sync_run_lock.h"
#include "keychain_failure.h"
#include "protected_stores.h"
#include "service_contact.h"
#include "terminal_text.h"

namespace pandrel::cli {

namespace {

using syncrun::SyncRunController;

// The completion line of the run, as logged.
std::optional<std::string> completionLine() {
  std::optional<std::string> line;
  for (const LogEntry& entry : LogBackend::shared().recentEntries()) {
    if (entry.message.starts_with("sync_run_completed ")) line = entry.message;
  }
  return line;
}

// Sends the analytics events of the run before the process ends: waits (at most 2 s) for the
// "mac_sync:end" capture to reach the client from the analytics queue, then flushes and waits for
// the send (at most 10 s).
void sendAnalytics(runtime::Clock& clock) {
  auto client =
      std::dynamic_pointer_cast<analytics::HTTPAnalyticsClient>(analytics::ProductAnalyticsFacade::shared().client());
  if (!client || !client->sending()) return;
  for (int i = 0; i < 40 && client->queuedEventCount() == 0; ++i) clock.waitFor(std::chrono::milliseconds(50));
  client->flush();
  client->waitUntilIdle(std::chrono::seconds(10));
}

// Blocks until the main queue has run everything queued so far (the store's changes).
void drainMainQueue() {
  runtime::OneShot<bool> done;
  runtime::mainQueue().async([done] { done.set(true); });
  done.wait();
}

}  // namespace

int runSync(const Options&, const std::atomic<int>& interruptSignal) {
  if (!std::getenv(std::string(core::ServerConfiguration::kServerURLEnvironmentVariable).c_str())) {
    throw UsageError("sync needs PANDREL_SERVER_URL: the address of the service the session was paired with");
  }
  std::string userId;
  try {
    userId = KeychainHelper::loadUserId();
  } catch (const KeychainError& error) {
    std::cerr << "pandrel-cli: " << keychainFailureText(error) << '\n';
    return 1;
  }
  // Taken before the controller's purge of files left by earlier runs, and held to the end.
  const syncrun::SyncRunLock::Attempt lock = syncrun::SyncRunLock::acquire();
  if (lock.outcome != syncrun::SyncRunLock::Outcome::acquired) {
    std::cerr << "pandrel-cli: " << lock.problem << '\n';
    return lock.outcome == syncrun::SyncRunLock::Outcome::busy ? kExitSyncBusy : 1;
  }
  analytics::ProductAnalytics::start();

  // The gate reads the monitor's answer: have it look once before the trigger.
  const std::shared_ptr<syncrun::FullDiskAccessMonitor> monitor = syncrun::FullDiskAccessMonitor::shared();
  runtime::OneShot<bool> answered;
  monitor->refresh([answered](syncrun::FullDiskAccessMonitor::Status) { answered.set(true); });
  answered.wait();
  if (monitor->cachedStatus() != syncrun::FullDiskAccessMonitor::Status::granted) {
    std::cerr << "pandrel-cli: " << terminalSafe(unreadableStoresText(runtime::AppFolders::home())) << '\n';
    return 1;
  }
  const std::string serviceURL = core::ServerConfiguration::baseURL();
  announceServiceContact(serviceURL);

  SyncRunController::Dependencies dependencies;
  dependencies.runSync = syncrun::makeRunSync({});
  dependencies.fullDiskAccessMonitor = monitor;
  const std::shared_ptr<SyncRunController> controller = SyncRunController::create(std::move(dependencies));
  controller->updateCurrentUser(userId);
  controller->trigger(syncrun::SyncRunTrigger::manual);
  // The trigger has passed the gates (or not) once the queue has run it.
  controller->queue().sync([] {});
  const std::shared_ptr<runtime::Clock> clock = runtime::Clock::system();
  int stoppedBy = 0;
  while (controller->syncInFlight()) {
    if ((stoppedBy = interruptSignal.load()) != 0) {
      // The run ends as a cancellation of its own: its export removes what it staged, and the
      // cancelled run report goes out.
      controller->stopAndWait();
      break;
    }
    clock->waitFor(std::chrono::milliseconds(50));
  }
  drainMainQueue();
  // The export's removal of its upload session is queued on the session store's queue.
  syncrun::SyncBootstrapSessionStore::shared()->queue().sync([] {});

  const std::optional<std::string> line = completionLine();
  const std::optional<std::string> error = controller->progress().lastError().get();
  if (line) std::cout << *line << '\n';
  sendAnalytics(*clock);
  // The run and failure reports leave from tasks of the pool; give them the time one request takes
  // before the process ends.
  clock->waitFor(std::chrono::seconds(1));
  if (stoppedBy != 0) return 128 + stoppedBy;
  if (line && line->find(" status=success ") != std::string::npos) return 0;
  std::cerr << "pandrel-cli: the sync run failed: " << terminalSafe(error.value_or("the run did not start"))
            << " (service at " << terminalSafe(serviceURL) << ")\n";
  return 1;
}

}  // namespace pandrel::cli
