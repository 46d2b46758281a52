// The application delegate: the app-opened rule in virtual time, reopen, and the legacy clean-up
// over a real settings file, real folders and the XDG autostart entry.

#include "app_delegate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "devserver_test_support.h"
#include "legacy_cleanup.h"
#include "runtime/task.h"

namespace pandrel::shell {
namespace {

using namespace std::chrono_literals;

// Every delegate built here shares one settings file, one virtual clock and two recorders, so a
// test can create several delegates in a row to play successive launches. No executor is injected,
// so the clean-up really runs on the shared pool.
class AppDelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log ring belongs to the whole process; lines left by an earlier test would otherwise
    // show up in appLines().
    LogBackend::shared().clearRing();
    std::filesystem::create_directories(support());
    // Only the parent folder is made, so each test starts without an autostart entry and decides
    // itself what to put there.
    std::filesystem::create_directories(entry().parent_path());
  }

  std::filesystem::path support() const { return folder_.path() / "support"; }
  std::filesystem::path entry() const { return folder_.path() / "autostart" / "com.pandrel.Pandrel.desktop"; }

  // The lambdas capture the fixture, so a delegate made from these dependencies must not be used
  // after the test ends.
  AppDelegate::Dependencies dependencies() {
    AppDelegate::Dependencies d;
    d.defaults = &settings_;
    d.supportFolder = [this]() -> std::optional<std::filesystem::path> { return support(); };
    d.loginItem = std::make_shared<XdgAutostartLoginItem>(entry());
    d.track = [this](const analytics::ProductAnalyticsEvent& event) { tracked_.emplace_back(event.name()); };
    d.clock = clock_;
    d.startCoordinator = [this] { calls_.push_back("start"); };
    d.route = [this] { calls_.push_back("route"); };
    return d;
  }

  // One launch: the delegate's clean-up, waited for.
  void launchAndWaitForCleanup() {
    AppDelegate delegate(dependencies());
    // Waiting is required: the task writes to settings_ through a raw pointer, and the assertions
    // that follow read what it left there.
    delegate.performLegacyCleanupIfNeeded().wait();
  }

  // Flattens the "app" log entries to level word, space, message, as in "notice
  // legacy_login_item_unregistered", so that one comparison covers level, text and order.
  std::vector<std::string> appLines() const {
    std::vector<std::string> out;
    for (const LogEntry& e : LogBackend::shared().recentEntries()) {
      if (e.category == "app") out.push_back(std::string(levelWord(e.level)) + " " + e.message);
    }
    return out;
  }

  devserver::TemporaryFolder folder_;
  runtime::SettingsStore settings_{folder_.path() / "settings.json"};
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::vector<std::string> tracked_;
  std::vector<std::string> calls_;
};

TEST_F(AppDelegateTest, AppOpenedAtFirstActivationAndAgainOnlyAfterHalfAnHourAway) {
  AppDelegate delegate(dependencies());
  delegate.applicationDidBecomeActive();
  delegate.applicationDidBecomeActive();  // at once again: nothing new
  EXPECT_EQ(tracked_, (std::vector<std::string>{"app:open"}));

  struct Absence {
    runtime::Duration away;
    std::size_t events;
  };
  // The cases share one delegate whose first activation is already recorded, so only the length of
  // the absence counts. Each resignation overwrites the previous time: the 1 s case after the 1800
  // s one measures 1 s, not 1801 s, and stays silent. 1799 s and 1800 s pin both sides of the
  // threshold.
  for (const Absence& absence : {Absence{1799s, 0}, Absence{1800s, 1}, Absence{1s, 0}, Absence{3h, 1}}) {
    tracked_.clear();
    delegate.applicationDidResignActive();
    clock_->advance(absence.away);
    delegate.applicationDidBecomeActive();
    EXPECT_EQ(tracked_.size(), absence.events) << "away " << absence.away.count() << " ns";
  }

  // Every process counts its first activation, however recent the last one of another process was.
  tracked_.clear();
  // The same clock and settings are reused, which shows that the record of the first activation
  // lives in the delegate object alone.
  AppDelegate relaunched(dependencies());
  relaunched.applicationDidBecomeActive();
  EXPECT_EQ(tracked_, (std::vector<std::string>{"app:open"}));
}

TEST_F(AppDelegateTest, LaunchStartsTheCoordinatorAndReopenRoutesAgainAnsweringFalse) {
  settings_.set(std::string(kLegacyCleanupCompletedKey), true);  // no clean-up left to outlive the test
  AppDelegate delegate(dependencies());
  // Launch discards the clean-up's handle, so this test would have nothing to wait on if a task
  // were started.
  delegate.applicationDidFinishLaunching();
  EXPECT_FALSE(delegate.applicationShouldHandleReopen(true));
  EXPECT_FALSE(delegate.applicationShouldHandleReopen(false));
  // Both values of the visible-windows argument lead to the same routing, one "route" for each
  // reopen.
  EXPECT_EQ(calls_, (std::vector<std::string>{"start", "route", "route"}));
}

TEST_F(AppDelegateTest, CleanupRemovesTheFormerSyncStateAndKeepsEverythingElse) {
  const std::vector<std::string> removed = {"sync.lastSyncedAt.ABC", "sync.v5.lastEventHash.x", "sync.lastServerSeq.1",
                                            "sync.bootstrapRequirementSatisfied.u", "backgroundSync.autoSyncEnabled",
                                            "app.showMenuBarItem", "app.menuBarIcon",
                                            "launchAtLogin.onboardingDefaultApplied", "updates.suppressNextLaunchWindow"};
  // Near misses of the removed keys: "sync.lastSyncedAt.ABC" goes, while the same name without the
  // dot and suffix, or with "X" or "-" in place of the dot, must stay. A looser prefix match would
  // delete these.
  const std::vector<std::string> kept = {"sync.lastSyncedAt", "sync.lastSyncedAtX", "sync.lastSyncedAt-",
                                         "sync.v5.lastEventHash", "onboarding.hasCompletedOnboarding",
                                         "syncFailureReporter.recentTimestamps"};
  for (const auto& key : removed) settings_.set(key, true);
  for (const auto& key : kept) settings_.set(key, true);
  for (const char* name : {"SyncState", "SyncDeltaSessions", "SyncInventory", "SyncBootstrapUploads"}) {
    // Each folder gets a nested file, so removing it takes a recursive delete.
    std::filesystem::create_directories(support() / name / "inner");
    std::ofstream(support() / name / "inner" / "file") << "x";
  }

  launchAndWaitForCleanup();

  for (const auto& key : removed) EXPECT_FALSE(settings_.contains(key)) << key;
  for (const auto& key : kept) EXPECT_TRUE(settings_.contains(key)) << key;
  for (const char* name : {"SyncState", "SyncDeltaSessions", "SyncInventory"}) {
    EXPECT_FALSE(std::filesystem::exists(support() / name)) << name;
  }
  // This folder has a name much like the other three but must survive, down to the file inside it.
  EXPECT_TRUE(std::filesystem::exists(support() / "SyncBootstrapUploads" / "inner" / "file"));
  EXPECT_TRUE(settings_.boolValue(std::string(kLegacyCleanupCompletedKey)));
}

// Runs one launch for each state of the autostart entry, then continues from the state the last
// case leaves behind. Completion is recorded when the entry is absent or was removed, and withheld
// when removal fails, so that a later launch tries again.
TEST_F(AppDelegateTest, TheLoginItemDecidesWhetherTheCleanupIsDone) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    bool completed;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"absent", [](const std::filesystem::path&) {}, true, {"notice legacy_background_sync_cleanup_completed"}},
      {"present",
       [](const std::filesystem::path& p) { std::ofstream(p) << "[Desktop Entry]\nType=Application\n"; },
       true,
       {"notice legacy_login_item_unregistered", "notice legacy_background_sync_cleanup_completed"}},
      {"dangling link",
       [](const std::filesystem::path& p) { std::filesystem::create_symlink("/nonexistent/pandrel.desktop", p); },
       true,
       {"notice legacy_login_item_unregistered", "notice legacy_background_sync_cleanup_completed"}},
      // A folder with content in its place cannot be removed (also not by root).
      {"not removable",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directories(p / "keep");
       },
       false,
       {"error legacy_login_item_unregister_failed error_type=std::filesystem::filesystem_error code=39"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case. A completion flag left set would make the next launch return
    // before starting any task, and the case would test nothing.
    std::filesystem::remove_all(entry());
    settings_.remove(std::string(kLegacyCleanupCompletedKey));
    LogBackend::shared().clearRing();
    c.prepare(entry());
    launchAndWaitForCleanup();
    EXPECT_EQ(settings_.boolValue(std::string(kLegacyCleanupCompletedKey)), c.completed);
    EXPECT_EQ(appLines(), c.lines);
    // symlink_status looks at the link itself. Following it would report the dangling link as
    // missing even if the clean-up had left it in place.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(entry())), !c.completed);
  }

  // Not completed: the next launch runs the whole clean-up again, keys included; once the entry is
  // gone it completes, and the launch after that does nothing at all.
  settings_.set("sync.lastServerSeq.9", 1);
  // The last case left the flag unset and the folder still blocking the entry. This launch
  // therefore deletes the key again but fails on the login item once more, so the flag stays
  // unset.
  launchAndWaitForCleanup();
  EXPECT_FALSE(settings_.contains("sync.lastServerSeq.9"));
  EXPECT_FALSE(settings_.boolValue(std::string(kLegacyCleanupCompletedKey)));
  std::filesystem::remove_all(entry());
  launchAndWaitForCleanup();
  EXPECT_TRUE(settings_.boolValue(std::string(kLegacyCleanupCompletedKey)));
  settings_.set("sync.lastServerSeq.9", 1);
  AppDelegate done(dependencies());
  // An invalid handle means that no task was started, so the key set just before can be checked at
  // once without waiting.
  EXPECT_FALSE(done.performLegacyCleanupIfNeeded().valid());
  EXPECT_TRUE(settings_.contains("sync.lastServerSeq.9"));
}

TEST(XdgAutostartLoginItemTest, TheEntryFollowsXdgConfigHome) {
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  // The value is copied before setenv runs, because changing the variable may invalidate the
  // pointer getenv returned. Afterwards the pointer serves only to tell set from unset.
  const std::string previous = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", "/config/here", 1);
  EXPECT_EQ(XdgAutostartLoginItem::standardEntry(), "/config/here/autostart/com.pandrel.Pandrel.desktop");
  setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative value is ignored. Two steps up from <base>/autostart/<entry> is the base folder,
  // which is then expected to be named ".config".
  EXPECT_EQ(XdgAutostartLoginItem::standardEntry().parent_path().parent_path().filename(), ".config");
  // The environment is shared by the whole process, so a variable that was unset is removed again
  // and not left as an empty string.
  if (saved) {
    setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace pandrel::shell
