// A private Secret Service for tests: a D-Bus session bus of its own with gnome-keyring serving an
// unlocked "login" collection, under a fresh temporary HOME (the script testing/secret_service/
// secret-service does the work; scripts use that script directly).
//
// The test process itself never connects to the session: GLib keeps one session-bus connection per
// process and ends the process when that bus goes away, so everything that talks to the Secret
// Service runs in a child started with run(). Children inherit this process's environment with
// HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_RUNTIME_DIR and
// DBUS_SESSION_BUS_ADDRESS pointing into the session, and DISPLAY removed.
//
// Nothing can prompt (the bus offers no prompter), and every child runs under a time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace pandrel::testing {

class SecretServiceSession {
 public:
  // Starts a session with the script at `script`. Throws std::runtime_error when it cannot (no
  // dbus-daemon or gnome-keyring installed, a daemon that does not come up within ten seconds).
  explicit SecretServiceSession(std::filesystem::path script);
  // Stops both daemons and removes the folder.
  ~SecretServiceSession();
  SecretServiceSession(const SecretServiceSession&) = delete;
  SecretServiceSession& operator=(const SecretServiceSession&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path home() const { return folder_ / "home"; }

  // Locks every collection, as a screen lock would. Nothing in the session can unlock it again.
  void lock();

  // The methods called on the bus so far, as "interface.member" in order (from dbus-monitor).
  std::vector<std::string> methodCalls() const;

  struct Result {
    int exitCode = -1;      // the child's exit status; 124 or above when the time limit ended it
    bool timedOut = false;
    std::string output;     // standard output and standard error, interleaved
  };
  // Runs `argv` in the session. `environment` entries ("NAME=value") are set last, over the
  // session's own (a test can point DBUS_SESSION_BUS_ADDRESS elsewhere).
  Result run(const std::vector<std::string>& argv,
             const std::vector<std::string>& environment = {},
             std::chrono::seconds timeLimit = std::chrono::seconds(60)) const;

 private:
  std::filesystem::path script_;
  std::filesystem::path folder_;
};

}  // namespace pandrel::testing
