// The child of application_relaunch_test: asked for a relaunch by one of the program's two callers.
// The first instance requests the relaunch, then watches for 1.5 s whether the new instance starts
// while it still runs (the new instance writes a byte to a pipe the first one reads), writes
// "started_early=0|1" to the file named by PANDREL_RELAUNCH_FIRST_RESULT and ends. The new instance
// writes its parent's process id and its arguments to the file named by PANDREL_RELAUNCH_RESULT.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>

#include "appcast_updater_backend.h"
#include "application_relaunch.h"

namespace {
constexpr const char* kStartedSignalVariable = "PANDREL_RELAUNCH_TEST_STARTED_FD";
constexpr int kWatchMilliseconds = 1500;
}  // namespace

int main(int argc, char** argv) {
  const char* firstResult = std::getenv("PANDREL_RELAUNCH_FIRST_RESULT");
  const char* result = std::getenv("PANDREL_RELAUNCH_RESULT");
  if (firstResult == nullptr || result == nullptr || argc < 1) return 2;
  if (const char* started = std::getenv(kStartedSignalVariable)) {
    ::signal(SIGPIPE, SIG_IGN);  // the first instance has normally gone
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(std::atoi(started), &byte, 1);
    std::ofstream out(result);
    out << "parent=" << ::getppid() << "\n";
    out << "arguments=";
    for (int i = 1; i < argc; ++i) out << (i > 1 ? " " : "") << argv[i];
    out << "\n";
    return 0;
  }
  // The new instance inherits the writing end (and the variable naming it).
  int started[2];
  if (::pipe(started) != 0) return 2;
  ::setenv(kStartedSignalVariable, std::to_string(started[1]).c_str(), 1);
  const std::string caller = argc > 1 ? argv[1] : "";
  try {
    if (caller == "running-program") {
      pandrel::shell::relaunchRunningProgram();
    } else if (caller == "installed-program") {
      pandrel::shell::relaunchInstalledProgram(pandrel::shell::runningExecutable().parent_path());
    } else {
      return 2;
    }
  } catch (const std::system_error& error) {
    std::cout << "error=" << error.what() << "\n";
    return 3;
  }
  pollfd watch{started[0], POLLIN, 0};
  const int ready = ::poll(&watch, 1, kWatchMilliseconds);
  std::ofstream(firstResult) << "started_early=" << (ready > 0 ? 1 : 0) << "\n";
  return 0;
}
