// The production update backend: a small appcast client of our own.
//
// A check fetches the feed (appcast.h) over HTTPS, picks the newest item above the running build,
// downloads its archive over HTTPS (at most `maxArchiveBytes`, and exactly the declared length when
// one is given), checks the archive's Ed25519 signature against the property list's public key,
// and only then unpacks it into a staging folder beside the program folder ("<folder>.update"),
// which is kept only when its own Info.plist names the offered build. The update is then ready:
// the delegate hears of it, and quitting installs it (installOnQuit()). Plain http is taken only
// for a feed or archive on this machine (127.0.0.1, ::1, localhost: the stand-in's test feed). A
// feed or archive that fails anywhere (an http address elsewhere, 5xx, a dropped connection, a
// malformed feed, an oversized or tampered archive, a bad signature, an archive of another build)
// gives one "update_check_failed" or "update_archive_rejected" line, no update, and nothing kept.
//
// Checks started by startUpdater() run then and every `checkInterval`; checkForUpdates() is the
// user's own check, whose outcome goes to the presenter (the shell's dialog), which may ask to
// install and relaunch at once (installAndRelaunch()).
//
// Threads. Every member is for the main queue; network, signature and unpacking work runs on the
// shared pool and comes back through the main queue. The delegate and the presenter are called on
// the main queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appcast.h"
#include "core/connect/http_client.h"
#include "core/log.h"
#include "runtime/cancel_handle.h"
#include "runtime/observable.h"
#include "runtime/task.h"
#include "software_updater.h"
#include "updater_backend.h"

namespace pandrel::shell {

// What a user-initiated check found, for the presenter.
struct UserUpdateCheckResult {
  enum class Kind { upToDate, ready, failed };
  Kind kind = Kind::upToDate;
  std::optional<UpdateDescription> update;  // ready
};

struct AppcastUpdaterOptions {
  UpdaterConfiguration configuration;
  std::string runningVersion;             // the running build, "CFBundleVersion"
  std::filesystem::path installFolder;    // the folder the program runs from
  std::shared_ptr<connect::HTTPClient> http;  // default: CurlHTTPClient
  std::uint64_t maxArchiveBytes = 512ull << 20;
  runtime::Duration checkInterval = std::chrono::hours(24);
  // Shows a user-initiated check's outcome. Default: nothing is shown.
  std::function<void(const UserUpdateCheckResult&)> presenter;
  // Asks the application to quit (the relaunch path); quitting must call installOnQuit().
  std::function<void()> quitApplication;
  // Starts the installed program anew. Default: relaunchInstalledProgram(installFolder).
  std::function<void()> relaunch;
};

// Starts installFolder/<this executable's name> once this process has ended (application_relaunch.h),
// so the new version never meets the old one; a failure to start it is logged
// ("update_relaunch_failed error=...") and nothing else happens.
void relaunchInstalledProgram(const std::filesystem::path& installFolder);

class AppcastUpdaterBackend final : public UpdaterBackend,
                                    public std::enable_shared_from_this<AppcastUpdaterBackend> {
 public:
  static std::shared_ptr<AppcastUpdaterBackend> create(AppcastUpdaterOptions options, UpdaterDelegate& delegate);
  // The factory SoftwareUpdater::create() takes: options from the running program (its Info.plist
  // build and the folder of its executable) changed by `customize`; `created` receives the backend
  // (the shell keeps it to install on quit).
  static SoftwareUpdater::BackendFactory factory(
      std::function<void(AppcastUpdaterOptions&)> customize = {},
      std::function<void(const std::shared_ptr<AppcastUpdaterBackend>&)> created = {});

  ~AppcastUpdaterBackend() override;

  void startUpdater() override;
  void checkForUpdates() override;
  runtime::Publisher<bool> canCheckForUpdates() const override { return canCheck_.publisher(); }

  // Whether a check is under way.
  bool isChecking() const { return check_.has_value(); }
  // The update waiting to be installed on quit, if any.
  const std::optional<UpdateDescription>& readyUpdate() const { return ready_; }
  // The user chose to install now: asks the delegate whether the relaunch may happen, then quits
  // (or waits for the delegate's resume).
  void installAndRelaunch();
  // At quit: installs a ready update over the program folder (logging "update_installed" or
  // "update_install_failed") and relaunches when that was asked for. Waits for a check in progress
  // to stop first. Returns whether an update was installed.
  bool installOnQuit();

 private:
  AppcastUpdaterBackend(AppcastUpdaterOptions options, UpdaterDelegate& delegate);

  struct CheckOutcome;
  void beginCheck(bool userInitiated);
  CheckOutcome performCheck(std::stop_token stop, const std::optional<std::string>& readyVersion) const;
  void finishCheck(CheckOutcome outcome, bool userInitiated);
  void scheduleNextCheck();
  std::filesystem::path stagingFolder() const;

  AppcastUpdaterOptions options_;
  UpdaterDelegate& delegate_;
  Logger logger_;
  runtime::Observable<bool> canCheck_{false};
  bool started_ = false;
  bool relaunchRequested_ = false;
  std::optional<runtime::Task<void>> check_;
  runtime::CancelHandle nextCheck_;
  std::optional<UpdateDescription> ready_;
};

}  // namespace pandrel::shell
