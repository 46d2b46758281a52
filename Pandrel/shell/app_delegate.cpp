/*
 * Answers the desktop's lifecycle messages by calling collaborators that the constructor settles
 * once, each either injected or a process-wide default. Launch puts the clean-up on the executor
 * without waiting for it and then starts the coordinator. Activation and resignation meet only
 * through two plain members, which no lock guards, so these calls must stay on one thread.
 */
#include "app_delegate.h"

#include <utility>

#include "analytics/product_analytics.h"
#include "app_window_coordinator.h"
#include "runtime/app_folders.h"
#include "runtime/task.h"

namespace pandrel::shell {

// The settings store and the executor are borrowed, so both must outlive the delegate. The default
// start and route lambdas look up the shared coordinator only when called, so constructing a
// delegate does not create it.
AppDelegate::AppDelegate(Dependencies dependencies)
    : defaults_(dependencies.defaults ? *dependencies.defaults : runtime::SettingsStore::standard()),
      supportFolder_(dependencies.supportFolder
                         ? std::move(dependencies.supportFolder)
                         : []() -> std::optional<std::filesystem::path> { return runtime::AppFolders::applicationSupport(); }),
      loginItem_(dependencies.loginItem
                     ? std::move(dependencies.loginItem)
                     : std::make_shared<XdgAutostartLoginItem>(XdgAutostartLoginItem::standardEntry())),
      track_(dependencies.track ? std::move(dependencies.track)
                                : [](const analytics::ProductAnalyticsEvent& event) {
                                    analytics::ProductAnalytics::track(event);
                                  }),
      clock_(dependencies.clock ? std::move(dependencies.clock) : runtime::Clock::system()),
      cleanupExecutor_(dependencies.cleanupExecutor ? *dependencies.cleanupExecutor : runtime::ThreadPool::shared()),
      startCoordinator_(dependencies.startCoordinator ? std::move(dependencies.startCoordinator)
                                                      : [] { AppWindowCoordinator::shared().start(); }),
      route_(dependencies.route ? std::move(dependencies.route) : [] { AppWindowCoordinator::shared().route(); }) {}

void AppDelegate::applicationDidFinishLaunching() {
  performLegacyCleanupIfNeeded();
  startCoordinator_();
}

void AppDelegate::applicationDidBecomeActive() {
  const runtime::Date now = clock_->date();
  // Before any resignation there is no time to compare and this is false; the first activation
  // still reports because the flag below is unset.
  const bool longAbsence = lastResignedActiveAt_ && now - *lastResignedActiveAt_ >= kAppOpenedInactivityThreshold;
  if (hasRecordedAppOpened_ && !longAbsence) return;
  hasRecordedAppOpened_ = true;
  track_(analytics::ProductAnalyticsEvent::AppOpened{});
}

void AppDelegate::applicationDidResignActive() { lastResignedActiveAt_ = clock_->date(); }

bool AppDelegate::applicationShouldHandleReopen(bool) {
  route_();
  return false;
}

runtime::TaskHandle AppDelegate::performLegacyCleanupIfNeeded() {
  if (defaults_.boolValue(std::string(kLegacyCleanupCompletedKey))) return {};
  // The folder is resolved here on the calling thread, and the task captures copies instead of the
  // delegate, which may therefore be destroyed first. The settings store is captured as a raw
  // pointer and must outlive the task.
  const std::optional<std::filesystem::path> supportFolder = supportFolder_();
  runtime::SettingsStore* defaults = &defaults_;
  const std::shared_ptr<LegacyLoginItem> loginItem = loginItem_;
  return runtime::spawn(cleanupExecutor_, [defaults, supportFolder, loginItem] {
           runLegacyCleanup(*defaults, supportFolder, *loginItem);
         }).handle();
}

}  // namespace pandrel::shell
