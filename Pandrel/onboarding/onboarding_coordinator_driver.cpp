// A small driver of the onboarding coordinator, run by onboarding_coordinator_end_to_end_test as a
// real program over a temporary HOME and settings file, with the real Full Disk Access monitor,
// completion store, statistics engine, deck store and relaunch. Its main queue is a manual queue the
// driver runs; the monitor's probes and the engine run on their own threads.
//
//   onboarding_coordinator_driver RESULT
//
// Each run appends "key=value" lines to RESULT, prefixed "runN_" (N counts the runs so far). A run
// whose first step is welcome walks to the permission step, opens the settings, confirms (access is
// missing), lays the demo home into HOME and relaunches; a run that starts on the statistics step waits
// for the statistics and the deck and reports them.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "core/log.h"
#include "full_disk_access_follower_panel_controller.h"
#include "onboarding/onboarding_coordinator.h"
#include "onboarding/onboarding_tunnel_deck_store.h"
#include "runtime/app_folders.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "runtime/settings_store.h"
#include "testing/demo_home.h"

namespace {

using namespace pandrel;
using onboarding::OnboardingCompletionStore;
using onboarding::OnboardingCoordinator;
using onboarding::OnboardingStep;

constexpr auto kPatience = std::chrono::seconds(120);

// The guide panel follows nothing: there is no desktop here.
struct NoDesktop final : shell::WindowListProvider, shell::RunningAppsProvider {
  std::optional<std::vector<shell::WindowDescription>> onScreenWindows() override { return std::nullopt; }
  std::vector<shell::Screen> screens() override { return {}; }
  std::vector<shell::RunningApplication> runningApplications(std::string_view) override { return {}; }
};
struct NoPanel final : shell::FollowerPanelWindow {
  shell::Rect frame() const override { return {}; }
  void setFrame(const shell::Rect&) override {}
  bool isVisible() const override { return false; }
  void orderFront() override {}
  void orderOut() override {}
};

class Driver {
 public:
  Driver(std::string resultFile, int run) : resultFile_(std::move(resultFile)), prefix_("run" + std::to_string(run) + "_") {}

  void write(const std::string& key, const std::string& value) const {
    std::ofstream(resultFile_, std::ios::app) << prefix_ << key << "=" << value << "\n";
  }

  // Runs main-queue work until `done` holds; false when nothing came for too long.
  template <typename Predicate>
  bool runUntil(Predicate done) {
    main_->runUntilIdle();
    while (!done()) {
      if (!main_->waitAndRun(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience))) return false;
    }
    return true;
  }

  int run() {
    const OnboardingCompletionStore& store = OnboardingCompletionStore::shared();
    write("pid", std::to_string(::getpid()));
    write("parent", std::to_string(::getppid()));
    write("found_intro", store.flag(OnboardingCompletionStore::kHasCompletedIntroFlow) ? "true" : "false");
    write("found_relaunch_flag",
          store.flag(OnboardingCompletionStore::kShouldOpenMessageStatsAfterRestart) ? "true" : "false");

    auto desktop = std::make_shared<NoDesktop>();
    OnboardingCoordinator::Dependencies dependencies;
    dependencies.guidePanel = shell::FullDiskAccessFollowerPanelController::create(
        {}, desktop, desktop, [](std::function<void(bool)>) { return std::make_unique<NoPanel>(); });
    dependencies.quitApplication = [this] { quit_ = true; };
    coordinator_ = OnboardingCoordinator::create(std::move(dependencies));
    // The shell shows the window once the monitor has answered.
    const auto& status = syncrun::FullDiskAccessMonitor::shared()->status();
    if (!runUntil([&] { return status.get() != OnboardingCoordinator::Status::unknown; })) return fail("no status");
    write("status", std::string(syncrun::rawValue(status.get())));

    coordinator_->start();
    main_->runUntilIdle();
    record();
    switch (coordinator_->currentStep().get()) {
      case OnboardingStep::welcome:
        return walkToTheRelaunch();
      case OnboardingStep::messageStats:
        return reportTheStatistics();
      default:
        return fail("unexpected first step");
    }
  }

 private:
  int fail(const std::string& reason) const {
    write("failure", reason);
    return 1;
  }
  void record() { steps_.push_back(std::string(rawValue(coordinator_->currentStep().get()))); }
  void primaryAction() {
    coordinator_->performPrimaryAction();
    main_->runUntilIdle();
    record();
  }

  int walkToTheRelaunch() {
    primaryAction();  // howItWorks
    primaryAction();  // whyAccess
    primaryAction();  // opens the settings
    coordinator_->performPrimaryAction();  // confirms
    if (!runUntil([&] { return !coordinator_->isConfirmingFullDiskAccess().get(); })) return fail("no confirmation");
    record();
    // The user grants access: the fixture's files are in place, readable from now on.
    fixtures::write_demo_home(runtime::AppFolders::home());
    write("steps", joined(steps_));
    write("opened_settings", std::to_string(openedSettings_));
    primaryAction();  // relaunches, then quits
    if (!runUntil([&] { return quit_; })) return fail("no quit");
    write("quit", "1");
    return 0;
  }

  int reportTheStatistics() {
    if (!runUntil([&] {
          return coordinator_->messageStatsSummary().get().has_value() &&
                 !onboarding::OnboardingTunnelDeckStore::shared().isHarvesting();
        })) {
      return fail("no statistics");
    }
    write("steps", joined(steps_));
    for (const LogEntry& entry : LogBackend::shared().recentEntries()) {
      if (entry.category == "permissions" && entry.message.starts_with("onboarding_checkpoints_resolved")) {
        write("resolved", std::string(levelWord(entry.level)) + " " + entry.message);
      }
    }
    const onboarding::OnboardingMessageStatsSummary summary = *coordinator_->messageStatsSummary().get();
    write("stats_success", summary.success ? "true" : "false");
    write("stats_total_sent", std::to_string(summary.totalSentMessages));
    write("stats_scanned", std::to_string(summary.scannedMessages));
    std::vector<std::string> words;
    for (const auto& word : summary.topWords) words.push_back(word.word + ":" + std::to_string(word.count));
    write("stats_top_words", joined(words));
    std::vector<std::string> years;
    for (const auto& year : summary.messagesPerYear) {
      years.push_back(std::to_string(year.year) + ":" + std::to_string(year.messageCount));
    }
    write("stats_years", joined(years));
    write("deck_count", std::to_string(onboarding::OnboardingTunnelDeckStore::shared().deck().get().size()));
    return 0;
  }

  static std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ",") + part;
    return text;
  }

 public:
  int openedSettings_ = 0;

 private:
  std::string resultFile_;
  std::string prefix_;
  std::shared_ptr<runtime::ManualQueue> main_ =
      std::make_shared<runtime::ManualQueue>(std::make_shared<runtime::VirtualClock>());
  runtime::ScopedMainQueue scopedMain_{main_};
  std::shared_ptr<OnboardingCoordinator> coordinator_;
  std::vector<std::string> steps_;
  bool quit_ = false;
};

int runsSoFar(const std::string& resultFile) {
  std::ifstream in(resultFile);
  int runs = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("_pid=") != std::string::npos) ++runs;
  }
  return runs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: onboarding_coordinator_driver RESULT\n";
    return 2;
  }
  LogBackend::shared().setMinimumLevel(LogLevel::debug);
  KeychainHelper::configure(std::make_shared<InMemoryKeychainBackend>(), runtime::SettingsStore::standard());
  Driver driver(argv[1], runsSoFar(argv[1]) + 1);
  syncrun::FullDiskAccessMonitor::setURLOpener([&driver](const std::string&) {
    ++driver.openedSettings_;
    return true;
  });
  try {
    return driver.run();
  } catch (const std::exception& error) {
    driver.write("failure", error.what());
    return 1;
  }
}
