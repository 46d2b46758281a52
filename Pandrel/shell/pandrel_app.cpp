/*
 * Starts the program once per process and builds the objects its windows rest on. An Environment
 * supplies the steps as functions; standard() fills in the real ones, and the constructor calls
 * them in order, passing one sync run controller to the updater, the AuthManager and the services.
 * The services then feed later steps: their sign-in state goes into the install record, their
 * AuthManager answers a revocation, and the window coordinator receives them near the end.
 */
#include "pandrel_app.h"

#include <utility>

#include "account/account_services.h"
#include "appcast_updater_backend.h"
#include "analytics/product_analytics.h"
#include "core/app_info.h"
#include "core/crash/crash_reporter.h"
#include "core/log.h"
#include "crash_reporting.h"
#include "engine/operations.h"
#include "launch_facts.h"
#include "onboarding/onboarding_completion_store.h"
#include "runtime/app_folders.h"
#include "sync/sync_run_body.h"

namespace pandrel::shell {

void recordInstallIfNeeded(runtime::SettingsStore& defaults, bool isAuthenticated,
                           const std::function<bool()>& isExistingInstall,
                           const std::function<void(const analytics::ProductAnalyticsEvent&)>& track) {
  const std::string recorded(kInstallRecordedKey);
  if (defaults.boolValue(recorded)) return;
  // Set before the other checks, so the first launch settles the matter whatever its answer.
  // Someone signed in on that launch and signed out on the next is not tracked then either, as the
  // check above returns.
  defaults.set(recorded, true);
  if (isAuthenticated) return;
  if (defaults.boolValue(std::string(onboarding::OnboardingCompletionStore::kHasCompletedIntroFlow))) return;
  if (defaults.boolValue(std::string(onboarding::OnboardingCompletionStore::kHasCompletedOnboarding))) return;
  if (isExistingInstall()) return;
  track(analytics::ProductAnalyticsEvent::AppInstalled{});
}

PandrelApp::Environment PandrelApp::Environment::standard() {
  Environment environment;
  environment.startCrashReporting = [] { return shell::startCrashReporting(); };
  environment.makeSyncRunController = [] {
    syncrun::SyncRunController::Dependencies dependencies;
    dependencies.runSync = syncrun::makeRunSync({});
    return syncrun::SyncRunController::create(std::move(dependencies));
  };
  environment.makeSoftwareUpdater = [](const std::shared_ptr<syncrun::SyncRunController>& controller) {
    return SoftwareUpdater::create(AppInfo::main(), controller, AppcastUpdaterBackend::factory());
  };
  environment.makeAuthManager = [](const std::shared_ptr<syncrun::SyncRunController>& controller) {
    return account::AuthManager::create(app::standardAuthManagerDependencies(controller));
  };
  environment.startAnalytics = [] { analytics::ProductAnalytics::start(); };
  environment.crashedLastRun = [] { return crash::CrashReporter::shared().crashedLastRun(); };
  environment.track = [](const analytics::ProductAnalyticsEvent& event) { analytics::ProductAnalytics::track(event); };
  environment.isExistingInstall = [] {
    // Without a launch date the present moment is used, and a data folder made earlier in this
    // same launch then counts as an existing install.
    return shell::isExistingInstall(runtime::AppFolders::applicationSupport(),
                             launchDate().value_or(std::chrono::system_clock::now()));
  };
  environment.identityBinding = IdentityBinding::standard();
  environment.setRevocationHandler = [](core::DeviceRevocation::Handler handler) {
    core::DeviceRevocation::shared().setHandler(std::move(handler));
  };
  environment.initEngineLogging = [] { engine::initEngineLogging(); };
  environment.currentRegion = [] { return currentLocaleRegion(); };
  environment.setDefaultPhoneRegion = [](const std::optional<std::string>& region) {
    engine::setDefaultPhoneRegion(region);
  };
  environment.defaults = &runtime::SettingsStore::standard();
  // shared() hands out a reference to an object this pointer does not own, so the deleter does
  // nothing when the last copy goes.
  environment.coordinator = std::shared_ptr<AppWindowCoordinator>(&AppWindowCoordinator::shared(),
                                                                  [](AppWindowCoordinator*) {});
  return environment;
}

PandrelApp::PandrelApp(Environment environment) {
  crashReportingStarted_ = environment.startCrashReporting();

  const std::shared_ptr<AppWindowCoordinator> coordinator = environment.coordinator;
  // Only hooks left empty are filled in, so a caller's own stay. The track function is copied, not
  // moved, because later steps still call environment.track.
  AppDelegate::Dependencies delegate = std::move(environment.delegate);
  if (!delegate.startCoordinator) delegate.startCoordinator = [coordinator] { coordinator->start(); };
  if (!delegate.route) delegate.route = [coordinator] { coordinator->route(); };
  if (!delegate.track) delegate.track = environment.track;
  if (!delegate.defaults) delegate.defaults = environment.defaults;
  appDelegate_ = std::make_unique<AppDelegate>(std::move(delegate));

  const std::shared_ptr<syncrun::SyncRunController> syncRunController = environment.makeSyncRunController();
  softwareUpdater_ = environment.makeSoftwareUpdater(syncRunController);

  services_ = std::make_shared<AppWindowServices>(environment.makeAuthManager(syncRunController), syncRunController,
                                                  softwareUpdater_, std::move(environment.identityBinding));

  environment.startAnalytics();
  if (environment.crashedLastRun()) environment.track(analytics::ProductAnalyticsEvent::AppRunFailed{});
  // Must come after the services are made, since the sign-in state is read from the AuthManager
  // they hold.
  recordInstallIfNeeded(*environment.defaults, services_->authManager()->isAuthenticated().get(),
                        environment.isExistingInstall, environment.track);
  services_->startIdentityObservation();

  // Held strongly, the AuthManager would live as long as the stored handler, which in standard()
  // goes to the process-wide notifier. Once it is gone, lock() gives null and a revocation does
  // nothing.
  std::weak_ptr<account::AuthManager> weakAuthManager = services_->authManager();
  environment.setRevocationHandler([weakAuthManager] {
    if (const auto authManager = weakAuthManager.lock()) authManager->confirmSessionVerdict();
  });

  environment.initEngineLogging();
  environment.setDefaultPhoneRegion(environment.currentRegion());
  coordinator->setServices(services_);
  PandrelLog::logger(PandrelLogCategory::app).log("app_initialized platform=macos");
}

}  // namespace pandrel::shell
