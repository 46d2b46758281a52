// SoftwareUpdater: the program's whole contact with its update machinery (updater_backend.h).
//
// It decides once whether updating is configured, creates the backend unstarted when it is,
// mirrors whether a user-initiated check is possible (the "Check for Updates..." menu item), logs
// when an update waits to be installed on quit, and postpones the relaunch that follows an update
// while a sync run is in flight, resuming it as soon as the run has ended.
//
// Configuration. The feed address is the setting "PANDREL_UPDATE_FEED_URL" (the environment); the
// public signing key is the property list's "PandrelUpdatePublicEDKey" entry. A value is usable when
// it is a text that is not empty once white space and line breaks are trimmed from both ends and
// does not begin with "$(" (the placeholder a build leaves when no key was supplied). The feed is
// examined first; the key only when the feed is usable. Unconfigured is fixed for the life of the
// wrapper: no backend, no subscriptions, canCheckForUpdates() false; the process logs it once.
//
// Threads. Everything here runs on the main queue (runtime/main_queue.h), the delegate callbacks
// included: the backend calls them there. The in-flight test is a synchronous hop onto the sync
// run controller's queue (SyncRunController::syncInFlight()); nothing on that queue waits for the
// main queue, so the hop cannot deadlock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_info.h"
#include "core/log.h"
#include "runtime/observable.h"
#include "runtime/subscription.h"
#include "sync/sync_run_controller.h"
#include "updater_backend.h"

namespace pandrel::shell {

inline constexpr std::string_view kUpdateFeedURLSetting = "PANDREL_UPDATE_FEED_URL";
inline constexpr std::string_view kUpdatePublicKeyInfoKey = "PandrelUpdatePublicEDKey";

// The usable feed address and key the backend is made with.
struct UpdaterConfiguration {
  std::string feedURL;
  std::string publicKey;
};

class SoftwareUpdater final : public UpdaterDelegate, public std::enable_shared_from_this<SoftwareUpdater> {
 public:
  // Makes the backend for a configured wrapper; `delegate` outlives the backend.
  using BackendFactory =
      std::function<std::shared_ptr<UpdaterBackend>(const UpdaterConfiguration& configuration, UpdaterDelegate& delegate)>;

  // Reads the configuration from the feed setting and `bundle`, and when it is usable creates the
  // backend (unstarted) and subscribes to its can-check state and to the sync progress store's
  // isBusyForUpdateRestart (duplicates dropped), both delivered on the main queue. Main queue.
  static std::shared_ptr<SoftwareUpdater> create(const AppInfo& bundle,
                                                 std::shared_ptr<syncrun::SyncRunController> syncRunController,
                                                 BackendFactory makeBackend);

  // The configuration the feed setting's value and `bundle` give, or none (with the reason a log
  // line names: "feed_missing", "public_key_missing").
  struct ConfigurationCheck {
    std::optional<UpdaterConfiguration> configuration;
    std::string_view unusable;
  };
  static ConfigurationCheck readConfiguration(const std::optional<std::string>& feedSetting, const AppInfo& bundle);

  // The trimmed text of a property-list entry; none when absent or not a text.
  static std::optional<std::string> infoString(std::string_view key, const AppInfo& bundle);

  SoftwareUpdater(const SoftwareUpdater&) = delete;
  SoftwareUpdater& operator=(const SoftwareUpdater&) = delete;
  ~SoftwareUpdater() override;

  bool isConfigured() const { return isConfigured_; }
  const runtime::Observable<bool>& canCheckForUpdates() const { return canCheckForUpdates_; }

  // Starts the backend's updater; nothing without one.
  void start();
  // A user-initiated check; nothing without a backend.
  void checkForUpdates();

  // ---- UpdaterDelegate (main queue) ----
  // Logs "update_ready_for_install version=... install=on_quit" and answers false: installing on
  // quit stays with the backend; `installNow` is not used.
  bool noteUpdateReadyForInstallOnQuit(const UpdateDescription& update, std::function<void()> installNow) override;
  // No run in flight: false. A run in flight: logs "update_relaunch_deferred reason=sync_active
  // version=...", keeps `resume` (replacing an earlier one) and answers true.
  bool shouldPostponeRelaunch(const UpdateDescription& update, std::function<void()> resume) override;

  // Runs a postponed relaunch once no run is in flight (logging "update_relaunch_started
  // reason=sync_finished"); a run still in flight keeps it waiting. Main queue.
  void resumePostponedRelaunchIfIdle();

 private:
  SoftwareUpdater(std::shared_ptr<syncrun::SyncRunController> syncRunController, bool configured);

  bool syncIsInFlight() const;

  runtime::Observable<bool> canCheckForUpdates_{false};
  const bool isConfigured_;
  std::shared_ptr<syncrun::SyncRunController> syncRunController_;
  Logger logger_;
  std::shared_ptr<UpdaterBackend> updaterController_;
  std::function<void()> postponedRelaunch_;
  std::vector<runtime::Subscription> cancellables_;
};

}  // namespace pandrel::shell
