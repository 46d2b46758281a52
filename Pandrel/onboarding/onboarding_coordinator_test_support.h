// Test support for the coordinator's tests: one world of real collaborators in virtual time. A
// private home (HOME, Application Support, the temporary folder) with a settings file, the real Full
// Disk Access monitor probing that home on a manual queue of its own, the completion store over the
// settings file, the real guide panel controller on a desktop without windows, the journey reporter
// the stage reporter records to (memory only), the real deck store and a statistics executor whose
// work runs when the test says. Granting access lays the Messages folder in the home.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/onboarding_stage_reporter.h"
#include "analytics/product_analytics.h"
#include "analytics/recording_analytics_client.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "full_disk_access_follower_panel_controller.h"
#include "journeys/journey_reporter.h"
#include "onboarding/onboarding_coordinator.h"
#include "onboarding/onboarding_tunnel_deck_store.h"
#include "onboarding/onboarding_tunnel_deck_test_support.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "runtime/settings_store.h"
#include "sync/full_disk_access_monitor.h"
#include "sync/sync_test_support.h"

namespace pandrel::onboarding::testing {

// A desktop without windows: the guide panel follows nothing and stays hidden.
struct EmptyDesktop final : shell::WindowListProvider, shell::RunningAppsProvider {
  std::optional<std::vector<shell::WindowDescription>> onScreenWindows() override {
    return std::vector<shell::WindowDescription>{};
  }
  std::vector<shell::Screen> screens() override { return {}; }
  std::vector<shell::RunningApplication> runningApplications(std::string_view) override { return {}; }
};

struct HiddenPanel final : shell::FollowerPanelWindow {
  shell::Rect frame() const override { return frame_; }
  void setFrame(const shell::Rect& frame) override { frame_ = frame; }
  bool isVisible() const override { return visible; }
  void orderFront() override { visible = true; }
  void orderOut() override { visible = false; }
  shell::Rect frame_;
  bool visible = false;
};

class CoordinatorWorld {
 public:
  CoordinatorWorld() {
    previousOpener_ = syncrun::FullDiskAccessMonitor::setURLOpener([this](const std::string& url) {
      openedURLs.push_back(url);
      return true;
    });
    KeychainHelper::configure(std::make_shared<InMemoryKeychainBackend>(), settings);
    monitor = syncrun::FullDiskAccessMonitor::create(home.home(), probes);
    guidePanel = shell::FullDiskAccessFollowerPanelController::create(
        {}, desktop, desktop, [](std::function<void(bool)>) { return std::make_unique<HiddenPanel>(); });
    OnboardingTunnelDeckStore::Dependencies deckDependencies;
    deckDependencies.harvestExecutor = &pool;
    deckDependencies.queue = main;
    deckStore = OnboardingTunnelDeckStore::create(std::move(deckDependencies));
  }
  ~CoordinatorWorld() {
    probes->runUntilIdle();  // a queued probe holds its monitor
    main->runUntilIdle();
    syncrun::FullDiskAccessMonitor::setURLOpener(std::move(previousOpener_));
  }
  CoordinatorWorld(const CoordinatorWorld&) = delete;
  CoordinatorWorld& operator=(const CoordinatorWorld&) = delete;

  // The coordinator over this world; `customize` changes its dependencies first.
  std::shared_ptr<OnboardingCoordinator> makeCoordinator(
      const std::function<void(OnboardingCoordinator::Dependencies&)>& customize = {}) {
    OnboardingCoordinator::Dependencies dependencies;
    dependencies.completionStore = &store;
    dependencies.fullDiskAccessMonitor = monitor;
    dependencies.guidePanel = guidePanel;
    dependencies.stageReporter = &stageReporter;
    dependencies.deckStore = deckStore.get();
    dependencies.statisticsExecutor = &pool;
    dependencies.relaunchApplication = [] { throw std::runtime_error("no relaunch in this test"); };
    dependencies.quitApplication = [this] { ++quitRequests; };
    dependencies.copyToClipboard = [this](const std::string& text) { clipboard.push_back(text); };
    dependencies.queue = main;
    if (customize) customize(dependencies);
    return OnboardingCoordinator::create(std::move(dependencies));
  }

  // Makes the monitor's next probe find the Messages folder readable (granted) or nothing (missing).
  void grantAccess() const { std::filesystem::create_directories(home.home() / "Library/Messages"); }
  void revokeAccess() const { std::filesystem::remove_all(home.home() / "Library"); }
  // Runs the probes asked for, then what they publish on the main queue.
  void settle() const {
    for (int round = 0; round < 4; ++round) {
      probes->runUntilIdle();
      main->runUntilIdle();
    }
  }
  // A monitor that has published `status` (granted or missing) and a coordinator that received it.
  void publish(bool granted) const {
    granted ? grantAccess() : revokeAccess();
    monitor->refresh();
    settle();
  }

  // The stages the stage reporter recorded as journey events, oldest first.
  std::vector<std::string> stages() {
    main->runUntilIdle();
    std::vector<std::string> names;
    for (const auto& event : journeys->buffer().events) {
      if (event.name.starts_with("mac_")) names.push_back(event.name);
    }
    return names;
  }
  // The coordinator's lines in its category (the monitor and the guide panel write there too).
  std::vector<std::string> coordinatorLines() const { return log.linesStartingWith("permissions", "onboarding_"); }
  std::vector<std::string> linesStartingWith(std::string_view prefix) const {
    return log.linesStartingWith("permissions", prefix);
  }
  // The flags as another process reads them: a fresh store over the same file.
  bool flagOnDisk(std::string_view key) const {
    return runtime::SettingsStore(settingsFile).boolValue(std::string(key));
  }

  PrivateHome home;
  syncrun::testing::LogLines log;
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<runtime::ManualQueue> main = std::make_shared<runtime::ManualQueue>(clock, "main");
  runtime::ScopedMainQueue scopedMain{main};
  std::shared_ptr<runtime::ManualQueue> probes =
      std::make_shared<runtime::ManualQueue>(std::make_shared<runtime::VirtualClock>(), "full-disk-access");
  std::filesystem::path settingsFile = home.path("config/Pandrel/settings.json");
  runtime::SettingsStore settings{settingsFile};
  OnboardingCompletionStore store{settings};
  std::shared_ptr<syncrun::FullDiskAccessMonitor> monitor;
  std::shared_ptr<EmptyDesktop> desktop = std::make_shared<EmptyDesktop>();
  std::shared_ptr<shell::FullDiskAccessFollowerPanelController> guidePanel;
  std::shared_ptr<journeys::OnboardingJourneyReporter> journeys = journeys::OnboardingJourneyReporter::create(
      std::nullopt, {"1.4.0", "812", "12.0.0", "Standard-PC", "x86_64", "release", false});
  std::unique_ptr<analytics::ProductAnalyticsFacade> analytics = std::make_unique<analytics::ProductAnalyticsFacade>(
      std::make_shared<analytics::RecordingAnalyticsClient>(), main, analytics::AnalyticsSettings{});
  analytics::OnboardingStageReporter stageReporter{*journeys, *analytics};
  HeldExecutor pool;
  std::shared_ptr<OnboardingTunnelDeckStore> deckStore;
  std::vector<std::string> openedURLs;
  std::vector<std::string> clipboard;
  int quitRequests = 0;

 private:
  syncrun::FullDiskAccessMonitor::URLOpener previousOpener_;
};

}  // namespace pandrel::onboarding::testing
