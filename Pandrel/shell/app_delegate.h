// AppDelegate: the application's answers to the desktop's lifecycle messages.
//
// - Launch finished: schedules the legacy clean-up (legacy_cleanup.h) on the pool unless it has
//   completed before, then starts the window coordinator at once.
// - Became active: the app-opened rule: one "app:open" event at the first activation of the process,
//   and one more at every activation after at least 1800 s (exactly 1800 s counts) without being
//   active.
// - Resigned active: remembers when.
// - Reopen (on this system: a second launch handing "reopen" to this one): routes again and answers
//   false, so nothing else happens.
//
// Nothing here is persisted except the clean-up's completion flag. Threads: every message arrives on
// the main queue.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "analytics/product_analytics_event.h"
#include "legacy_cleanup.h"
#include "runtime/clock.h"
#include "runtime/settings_store.h"
#include "runtime/task.h"
#include "runtime/thread_pool.h"

namespace pandrel::shell {

class AppDelegate {
 public:
  static constexpr runtime::Duration kAppOpenedInactivityThreshold = std::chrono::seconds(1800);

  struct Dependencies {
    // Default: SettingsStore::standard().
    runtime::SettingsStore* defaults = nullptr;
    // The program's Application Support folder. Default: AppFolders::applicationSupport().
    std::function<std::optional<std::filesystem::path>()> supportFolder;
    // Default: the XDG autostart entry.
    std::shared_ptr<LegacyLoginItem> loginItem;
    // Default: ProductAnalytics::track without person properties.
    std::function<void(const analytics::ProductAnalyticsEvent&)> track;
    // The wall clock of the absence rule. Default: the system clock.
    std::shared_ptr<runtime::Clock> clock;
    // Where the clean-up runs. Default: the shared pool.
    runtime::Executor* cleanupExecutor = nullptr;
    // The window coordinator's start() and route(). Default: AppWindowCoordinator::shared()'s.
    std::function<void()> startCoordinator;
    std::function<void()> route;
  };

  explicit AppDelegate(Dependencies dependencies);
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  void applicationDidFinishLaunching();
  void applicationDidBecomeActive();
  void applicationDidResignActive();
  bool applicationShouldHandleReopen(bool hasVisibleWindows);

  // Schedules the clean-up unless it has completed; returns its task (invalid when none started).
  runtime::TaskHandle performLegacyCleanupIfNeeded();

 private:
  std::optional<runtime::Date> lastResignedActiveAt_;
  bool hasRecordedAppOpened_ = false;

  runtime::SettingsStore& defaults_;
  const std::function<std::optional<std::filesystem::path>()> supportFolder_;
  const std::shared_ptr<LegacyLoginItem> loginItem_;
  const std::function<void(const analytics::ProductAnalyticsEvent&)> track_;
  const std::shared_ptr<runtime::Clock> clock_;
  runtime::Executor& cleanupExecutor_;
  const std::function<void()> startCoordinator_;
  const std::function<void()> route_;
};

}  // namespace pandrel::shell
