// What the program asks of its software-update machinery, and nothing more: a controller made
// unstarted with a delegate, started later, asked for a user-initiated check, an observable
// can-check state, and two delegate callbacks carrying the update's display version (one when an
// update waits to be installed on quit, one before the relaunch that follows installing).
//
// The production backend is AppcastUpdaterBackend (appcast_updater_backend.h); tests use fakes.
#pragma once

#include <functional>
#include <string>

#include "runtime/observable.h"

namespace pandrel::shell {

// The update a callback is about.
struct UpdateDescription {
  std::string displayVersion;  // what the user reads, "2.0"
  std::string version;         // the build it installs, compared with the running build
};

// Receives the backend's questions. Called on the main queue.
class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  // A downloaded and verified update will be installed when the program quits; `installNow`
  // would install it at once. Answers whether the program takes the installation over.
  virtual bool noteUpdateReadyForInstallOnQuit(const UpdateDescription& update, std::function<void()> installNow) = 0;
  // The relaunch that follows installing `update` is about to happen; `resume` continues it later.
  // Answers true to postpone it.
  virtual bool shouldPostponeRelaunch(const UpdateDescription& update, std::function<void()> resume) = 0;
};

class UpdaterBackend {
 public:
  virtual ~UpdaterBackend() = default;
  // Starts the updater (its scheduled checks). Before this the backend does nothing on its own.
  virtual void startUpdater() = 0;
  // A check the user asked for, answered through the backend's own user interface.
  virtual void checkForUpdates() = 0;
  // Whether a user-initiated check is possible now: the current value, then every change.
  virtual runtime::Publisher<bool> canCheckForUpdates() const = 0;
};

}  // namespace pandrel::shell
