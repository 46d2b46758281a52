// PandrelApp: everything that happens once per process before the first window is shown, in a fixed
// order (the constructor):
//    1. crash reporting starts (with the journey reporter);
//    2. the application delegate is made;
//    3. the sync run controller and the software-update wrapper, which watches its runs;
//    4. the services: the AuthManager (which restores the stored sign-in), the controller, the wrapper;
//    5. product analytics starts;
//    6. after a crash of the previous run: "app_run:fail";
//    7. the one-time install record (recordInstallIfNeeded);
//    8. the identity observation (AppWindowServices);
//    9. the device-revocation handler: asks the service for the session's verdict through the
//       AuthManager, held weakly; it signs out only when the session has ended;
//   10. the engine's logging;
//   11. the engine's default phone region, from the user's locale;
//   12. the services handed to the window coordinator (which waits for the delegate to start it);
//   13. "app_initialized platform=macos" on the "app" logger.
// Each collaborator comes from an Environment, so tests record the order with fakes; standard()
// gives the program's own.
//
// Install record: the first time it runs on a user account it sets "product_analytics.install_recorded"
// and, when the user is signed out, neither onboarding flag is set and the data folder was made during
// this launch, tracks "app:install".
//
// Threads: the main queue. Start-up has no failure path of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/auth_manager.h"
#include "analytics/product_analytics_event.h"
#include "app_delegate.h"
#include "app_window_coordinator.h"
#include "app_window_services.h"
#include "core/device_revocation.h"
#include "runtime/settings_store.h"
#include "software_updater.h"
#include "sync/sync_run_controller.h"

namespace pandrel::shell {

inline constexpr std::string_view kInstallRecordedKey = "product_analytics.install_recorded";

// The one-time install record over `defaults`: see above. `isExistingInstall` is asked only when
// every other check passed.
void recordInstallIfNeeded(runtime::SettingsStore& defaults, bool isAuthenticated,
                           const std::function<bool()>& isExistingInstall,
                           const std::function<void(const analytics::ProductAnalyticsEvent&)>& track);

class PandrelApp {
 public:
  struct Environment {
    std::function<bool()> startCrashReporting;
    AppDelegate::Dependencies delegate;
    std::function<std::shared_ptr<syncrun::SyncRunController>()> makeSyncRunController;
    // May answer null: no updater.
    std::function<std::shared_ptr<SoftwareUpdater>(const std::shared_ptr<syncrun::SyncRunController>&)>
        makeSoftwareUpdater;
    std::function<std::shared_ptr<account::AuthManager>(const std::shared_ptr<syncrun::SyncRunController>&)>
        makeAuthManager;
    std::function<void()> startAnalytics;
    std::function<bool()> crashedLastRun;
    std::function<void(const analytics::ProductAnalyticsEvent&)> track;
    std::function<bool()> isExistingInstall;
    IdentityBinding identityBinding;
    std::function<void(core::DeviceRevocation::Handler)> setRevocationHandler;
    std::function<void()> initEngineLogging;
    std::function<std::optional<std::string>()> currentRegion;
    std::function<void(const std::optional<std::string>&)> setDefaultPhoneRegion;
    runtime::SettingsStore* defaults = nullptr;
    std::shared_ptr<AppWindowCoordinator> coordinator;

    // The program's own: the crash reporter, a controller with the real run body, the updater over
    // the appcast backend (main.cpp adds its dialog and quit), the standard AuthManager, ProductAnalytics, the
    // data folder's age against the launch date, the shared revocation notifier, the engine, the POSIX
    // locale, the standard settings and the shared coordinator.
    static Environment standard();
  };

  explicit PandrelApp(Environment environment);
  PandrelApp(const PandrelApp&) = delete;
  PandrelApp& operator=(const PandrelApp&) = delete;

  bool crashReportingStarted() const { return crashReportingStarted_; }
  AppDelegate& appDelegate() { return *appDelegate_; }
  const std::shared_ptr<SoftwareUpdater>& softwareUpdater() const { return softwareUpdater_; }
  const std::shared_ptr<AppWindowServices>& services() const { return services_; }

 private:
  bool crashReportingStarted_ = false;
  std::unique_ptr<AppDelegate> appDelegate_;
  std::shared_ptr<SoftwareUpdater> softwareUpdater_;
  std::shared_ptr<AppWindowServices> services_;
};

}  // namespace pandrel::shell
