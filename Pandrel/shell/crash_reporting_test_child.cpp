// A program that starts crash reporting as the application does, for the end-to-end tests. Its
// folders and the DSN come from the environment the test gives it; the keychain is in memory.
//
//   crash_reporting_test_child crash    binds an identity, adds breadcrumbs, captures a message that
//                                       holds an e-mail address and a home path, then dies of SIGSEGV
//   crash_reporting_test_child throw    lets an exception holding a home path escape (std::terminate)
//   crash_reporting_test_child message  captures one message and exits cleanly
//   crash_reporting_test_child start    only starts, sends what is waiting and exits cleanly
// Each prints {"crashedLastRun": bool, "dumpable": bool} first. Like the application, it makes itself
// not dumpable before anything else.

#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/crash/crash_reporter.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "core/process_dumps.h"
#include "crash_reporting.h"
#include "runtime/app_folders.h"
#include "runtime/settings_store.h"

using namespace pandrel;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string mode = argv[1];
  // Kept for the life of the process: the journey reporter's queue work may still read the keychain
  // while the process exits.
  static auto* settings = new runtime::SettingsStore(runtime::AppFolders::configuration() / "settings.json");
  KeychainHelper::configure(std::make_shared<InMemoryKeychainBackend>(), *settings);

  // Not dumpable, as the application is: its crash reports come from the crash handlers all the same.
  denyProcessDumps();
  shell::startCrashReporting();
  auto& reporter = crash::CrashReporter::shared();
  std::printf("{\"crashedLastRun\": %s, \"dumpable\": %s}\n", reporter.crashedLastRun() ? "true" : "false",
              ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? "false" : "true");
  std::fflush(stdout);

  if (mode == "crash") {
    shell::bindCrashReportingIdentity(std::string(" user-42\n"), std::string("DEVICE-1"));
    crash::CrashBreadcrumb navigation;
    navigation.category = "navigation";
    navigation.data["to"] = "pairing";
    reporter.addBreadcrumb(navigation);
    crash::CrashBreadcrumb leaky;
    leaky.category = "navigation";
    leaky.message = "opened https://pair.pandrel.example/p/SECRET42";
    reporter.addBreadcrumb(leaky);
    shell::addAPIResponseBreadcrumb("api", {{"route", "presign"}, {"status", 200}, {"ms", 41}});
    shell::addAPIResponseBreadcrumb("sync", {{"stage", "upload_parts"}, {"state", "start"}});
    reporter.captureMessage("upload failed for alice@example.org reading /home/alice/Library/Messages/chat.db",
                            crash::CrashLevel::error);
    reporter.flush(std::chrono::seconds(20));
    ::raise(SIGSEGV);
    return 3;  // not reached
  }
  if (mode == "throw") {
    throw std::runtime_error("disk full while writing /home/alice/staging/part-1");
  }
  if (mode == "message") {
    reporter.captureMessage("a message while the service is unavailable", crash::CrashLevel::warning);
  }
  reporter.flush(std::chrono::seconds(20));
  // A clean end as the program's exit makes it, without running static destructors under the
  // journey reporter's pool work, which may still be starting.
  reporter.close();
  std::fflush(stdout);
  std::_Exit(0);
}
