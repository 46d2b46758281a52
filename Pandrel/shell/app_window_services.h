// AppWindowServices: the services the shell hands to the window coordinator, made once at start-up
// (PandrelApp) and held by the application and the coordinator until the process ends: the signed-in
// identity, the sync run controller and the software-update wrapper, and the identity observation
// that binds the signed-in user to crash reporting and product analytics.
//
// Identity observation: the latest user id and device id of the AuthManager, combined (one pair at
// once, then one whenever either changes, repeats included), each pair bound first to the crash
// reporter's scope (the user id trimmed, the device id as its log hash) and then to analytics (both
// as published). A sign-out publishes an absent pair, which unbinds both.
//
// Threads: made and used on the main queue; the observation's work runs where the AuthManager
// publishes (the main queue).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/auth_manager.h"
#include "runtime/subscription.h"
#include "software_updater.h"
#include "sync/sync_run_controller.h"

namespace pandrel::shell {

// Where the signed-in identity is bound. The application's: the crash reporter's scope and
// ProductAnalytics::identify.
struct IdentityBinding {
  // The trimmed account id and the device id's log hash (none: unbound).
  std::function<void(const std::optional<std::string>& accountId, const std::optional<std::string>& deviceIdHash)>
      bindCrashReporting;
  // The user id and device id as published.
  std::function<void(const std::optional<std::string>& userId, const std::optional<std::string>& deviceId)>
      identifyAnalytics;

  static IdentityBinding standard();
};

class AppWindowServices {
 public:
  // `softwareUpdater` may be null: an updater that is not configured.
  AppWindowServices(std::shared_ptr<account::AuthManager> authManager,
                    std::shared_ptr<syncrun::SyncRunController> syncRunController,
                    std::shared_ptr<SoftwareUpdater> softwareUpdater, IdentityBinding identityBinding = IdentityBinding::standard());
  AppWindowServices(const AppWindowServices&) = delete;
  AppWindowServices& operator=(const AppWindowServices&) = delete;

  const std::shared_ptr<account::AuthManager>& authManager() const { return authManager_; }
  const std::shared_ptr<syncrun::SyncRunController>& syncRunController() const { return syncRunController_; }
  const std::shared_ptr<SoftwareUpdater>& softwareUpdater() const { return softwareUpdater_; }
  bool isUpdaterConfigured() const { return softwareUpdater_ && softwareUpdater_->isConfigured(); }

  // Starts the identity observation, replacing (and so ending) an earlier one. Main queue.
  void startIdentityObservation();

 private:
  runtime::Subscription crashReportingIdentityObservation_;
  const std::shared_ptr<account::AuthManager> authManager_;
  const std::shared_ptr<syncrun::SyncRunController> syncRunController_;
  const std::shared_ptr<SoftwareUpdater> softwareUpdater_;
  const IdentityBinding identityBinding_;
};

}  // namespace pandrel::shell
