// sync_run_app_child: the application's headless sync for the test that kills the app mid-upload.
// One manual run of the sync run controller as "pandrel-cli sync" makes it (the standard upload
// session store, staging folder, upload executor and transport, the system clock), with one
// difference: the engine builds the bundle in small parts (sync_run_small_parts_test_support.h), so
// the demo home gives a dozen parts or more.
//
// Environment: what the application reads (PANDREL_SERVER_URL, HOME, XDG_DATA_HOME, TMPDIR,
// PANDREL_CALL_HISTORY_DB_PATH), and PANDREL_TEST_MAC_SESSION, the session an in-memory keychain
// starts with: {"userId", "deviceId", "accessToken", "refreshToken", "syncKeyHex"}.
// Prints the run's completion line; exits 0 when the run succeeded.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "core/log.h"
#include "crypto/encoding.h"
#include "crypto/symmetric_key.h"
#include "runtime/clock.h"
#include "runtime/continuation.h"
#include "runtime/main_queue.h"
#include "runtime/settings_store.h"
#include "sync/full_disk_access_monitor.h"
#include "sync/sync_export_coordinator.h"
#include "sync/sync_run_body.h"
#include "sync/sync_run_controller.h"
#include "sync/sync_run_small_parts_test_support.h"

namespace pandrel::syncrun {
namespace {

int syncOnce() {
  const char* sessionText = std::getenv("PANDREL_TEST_MAC_SESSION");
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (!sessionText || !dataHome || !std::getenv("PANDREL_SERVER_URL")) {
    std::cerr << "sync_run_app_child: PANDREL_TEST_MAC_SESSION, XDG_DATA_HOME and PANDREL_SERVER_URL must be set\n";
    return 2;
  }
  const nlohmann::json session = nlohmann::json::parse(sessionText);
  // The keychain keeps using the settings until the process ends: they are never destroyed.
  static runtime::SettingsStore& settings =
      *new runtime::SettingsStore(std::string(dataHome) + "/sync-run-app-child-settings.json");
  KeychainHelper::configure(std::make_shared<InMemoryKeychainBackend>(), settings);
  const std::string userId = session.at("userId").get<std::string>();
  KeychainHelper::saveUserId(userId);
  KeychainHelper::saveDeviceId(session.at("deviceId").get<std::string>());
  KeychainHelper::saveAccessToken(session.at("accessToken").get<std::string>());
  KeychainHelper::saveRefreshToken(session.at("refreshToken").get<std::string>());
  const auto key = crypto::from_hex(session.at("syncKeyHex").get<std::string>());
  KeychainHelper::saveSyncKey(crypto::SymmetricKey::fromBytes(key.value()).value(), userId);

  const std::shared_ptr<FullDiskAccessMonitor> monitor = FullDiskAccessMonitor::shared();
  runtime::OneShot<bool> answered;
  monitor->refresh([answered](FullDiskAccessMonitor::Status) { answered.set(true); });
  answered.wait();

  SyncRunBodyDependencies body;
  body.exportSnapshot = [](const SyncRunExportContext& context, std::int64_t baseline,
                           SyncPerformanceTransaction& transaction, const SyncRunProgressCallbacks& callbacks) {
    return testing::exportInSmallParts(SyncExportCoordinator::Services::standard(), context, baseline, transaction,
                                       callbacks);
  };
  SyncRunController::Dependencies dependencies;
  dependencies.runSync = makeRunSync(std::move(body));
  dependencies.fullDiskAccessMonitor = monitor;
  // The reports and analytics are not what this program is for.
  dependencies.reporting.failure = [](const journeys::SyncFailureReport&) {};
  dependencies.reporting.run = [](const journeys::SyncRunReport&) {};
  dependencies.reporting.syncCompleted = [](const journeys::SyncRunReport&) {};
  dependencies.reporting.scoreAllTimeMessages = [](const std::string&) {};
  const std::shared_ptr<SyncRunController> controller = SyncRunController::create(std::move(dependencies));
  controller->updateCurrentUser(userId);
  controller->trigger(SyncRunTrigger::manual);
  controller->queue().sync([] {});
  const std::shared_ptr<runtime::Clock> clock = runtime::Clock::system();
  while (controller->syncInFlight()) clock->waitFor(std::chrono::milliseconds(20));
  runtime::OneShot<bool> drained;
  runtime::mainQueue().async([drained] { drained.set(true); });
  drained.wait();

  std::string line;
  for (const LogEntry& entry : LogBackend::shared().recentEntries()) {
    if (entry.message.starts_with("sync_run_completed ")) line = entry.message;
  }
  std::cout << line << std::endl;
  return line.find(" status=success ") != std::string::npos ? 0 : 1;
}

}  // namespace
}  // namespace pandrel::syncrun

int main() { return pandrel::syncrun::syncOnce(); }
