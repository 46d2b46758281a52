// The diagnostics report's end-to-end test runs this program in a private Secret Service with a
// fixture home folder:
//
//   diagnostics_report_child save-ids DEVICE_ID USER_ID   stores the ids in the keychain
//   diagnostics_report_child report                        a failed manual sync through the real sync
//       run controller, then the report as the onboarding coordinator builds it: the recent log lines
//       read on the pool, the report on the main queue. Prints the report, then "--" and
//       "log_read_off_main=true|false".
//
// Log lines are kept from standard error, so the output is the report alone.
#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "core/keychain_helper.h"
#include "core/log.h"
#include "diagnostics_report.h"
#include "runtime/app_folders.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "runtime/task.h"
#include "sync/sync_run_controller.h"

namespace {

using namespace pandrel;
using syncrun::SyncRunController;

// A run that fails at its upload, logging as the upload does: the error's text private, the link a
// screen showed earlier public.
void failingRun(SyncRunController& controller, const syncrun::SyncExecutionContext& context) {
  PandrelLog::logger(PandrelLogCategory::pairing)
      .notice("pairing_link_shown link=%{public}s", "https://pandrel.example/p/K7Q2?t=tok-7f3a#s=PAIRSECRET");
  PandrelLog::logger(PandrelLogCategory::syncUpload)
      .error("sync_upload_failed trace_id=%{public}s status=%{public}d error=%{private}s", context.syncToken, 403,
             "storage refused user_01HZX4N6 at /home/private/Library");
  controller.performIfCurrent(context, [token = context.syncToken](SyncRunController& c) {
    engine::UploadSummary summary;
    summary.success = false;
    summary.errorMessage = "Upload failed. Check your connection and try again.";
    c.progress().appendHistoryEntry(syncrun::SyncHistoryEntry::Status::failure, syncrun::SyncRunTrigger::manual,
                                    summary, std::nullopt, token);
    c.progress().setLastError(*summary.errorMessage);
    c.completeSync("failure");
  });
}

int report() {
  LogBackend::shared().setWriter([](std::string_view) {});
  auto main = std::make_shared<runtime::ManualQueue>(std::make_shared<runtime::VirtualClock>(), "main");
  runtime::ScopedMainQueue scoped(main);
  const std::thread::id mainThread = std::this_thread::get_id();

  auto probes = std::make_shared<runtime::ManualQueue>(std::make_shared<runtime::VirtualClock>(), "probes");
  SyncRunController::Dependencies dependencies;
  dependencies.runSync = failingRun;
  dependencies.fullDiskAccessMonitor = syncrun::FullDiskAccessMonitor::create(runtime::AppFolders::home(), probes);
  dependencies.captureJourneySession = [] { return std::nullopt; };
  const auto controller = SyncRunController::create(std::move(dependencies));
  controller->fullDiskAccessMonitor().refresh();
  probes->runUntilIdle();
  main->runUntilIdle();
  controller->updateCurrentUser(KeychainHelper::loadUserId());
  controller->trigger(syncrun::SyncRunTrigger::manual);
  while (controller->progress().syncHistory().get().empty() || controller->progress().isBusyForUpdateRestart().get()) {
    if (!main->waitAndRun()) {
      std::cerr << "the sync run did not end\n";
      return 1;
    }
  }

  // As the onboarding coordinator copies the report: the log read on the pool, the report on the
  // main queue.
  std::atomic<bool> readOffMain{false};
  auto lines = std::make_shared<runtime::Task<std::vector<std::string>>>(
      shell::loadRecentLogLines([&](runtime::Date since) {
        readOffMain = std::this_thread::get_id() != mainThread && !runtime::isOnMainQueue();
        return shell::fetchRecentAppLogLines(since);
      }));
  std::optional<std::string> text;
  runtime::detached([&, lines] {
    std::vector<std::string> section = lines->get();
    main->async([&, section] {
      text = shell::makeSyncDiagnosticsReport(std::nullopt, controller->progress().syncHistory().get(), section);
    });
  });
  while (!text) main->waitAndRun();
  std::cout << *text << "\n--\nlog_read_off_main=" << (readOffMain ? "true" : "false") << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "save-ids" && argc == 4) {
      KeychainHelper::saveDeviceId(argv[2]);
      KeychainHelper::saveUserId(argv[3]);
      return 0;
    }
    if (command == "report") return report();
    std::cerr << "usage: diagnostics_report_child save-ids DEVICE_ID USER_ID | report\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "diagnostics_report_child: " << error.what() << "\n";
    return 1;
  }
}
