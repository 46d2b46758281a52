// Start-up: the fixed order of PandrelApp's steps recorded through fakes, the install record's
// cases, the identity observation through a sign-out, and the launch facts (the data folder's age,
// the locale's region).

#include "pandrel_app.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "account/main_queue_driving.h"
#include "app_startup_test_support.h"
#include "core/keychain_error.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "core/log.h"
#include "core/log_hash.h"
#include "crash_reporting.h"
#include "devserver_test_support.h"
#include "launch_facts.h"
#include "onboarding/onboarding_completion_store.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "runtime/task.h"

namespace pandrel::shell {
namespace {

using namespace std::chrono_literals;
using Session = account::AuthManager::StoredSession;

// Runs the real PandrelApp, AuthManager, sync run controller and window coordinator over fakes
// that write their steps into steps_. A test sets storedSession_, crashedLastRun_,
// existingInstall_ or the settings, calls launch(), then reads steps(). The main queue is a manual
// one, so work posted to it runs only when a test drives it, through onMain, driveUntilFinished or
// runUntilIdle.
class PandrelAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KeychainHelper::configure(keychain_, settings_);
    LogBackend::shared().clearRing();
  }
  // The app goes on the main queue and the queue is then drained, so that nothing left on it runs
  // after the members below are destroyed.
  void TearDown() override {
    onMain([&] { app_.reset(); });
    main_->runUntilIdle();
  }

  void record(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

  // Every collaborator a fake that records its step; the AuthManager real over a scripted stored
  // session; the controller real with a run body that is never used.
  PandrelApp::Environment environment() {
    PandrelApp::Environment e;
    e.startCrashReporting = [this] {
      record("startCrashReporting");
      return true;
    };
    e.delegate.defaults = &settings_;
    e.delegate.startCoordinator = [] {};
    e.delegate.route = [] {};
    e.makeSyncRunController = [this] {
      record("makeSyncRunController");
      syncrun::SyncRunController::Dependencies d;
      d.runSync = [](syncrun::SyncRunController&, const syncrun::SyncExecutionContext&) {};
      // Another process holds the run lock: the controller leaves Application Support alone.
      d.acquireRunLock = [] { return syncrun::SyncRunLock::Attempt{}; };
      return syncrun::SyncRunController::create(std::move(d));
    };
    e.makeSoftwareUpdater = [this](const std::shared_ptr<syncrun::SyncRunController>& controller) {
      // A missing controller gets another step name, so the order test also fails if the updater
      // is made without one.
      record(controller ? "makeSoftwareUpdater" : "makeSoftwareUpdater without controller");
      return std::shared_ptr<SoftwareUpdater>();
    };
    e.makeAuthManager = [this](const std::shared_ptr<syncrun::SyncRunController>&) {
      record("makeAuthManager");
      account::AuthManager::Dependencies d;
      d.loadStoredSession = [this]() -> Session {
        // No stored session is reported as a keychain error, which the AuthManager takes as signed
        // out; the order test then sees no user and no device.
        if (!storedSession_) throw KeychainError::noData();
        return *storedSession_;
      };
      d.baseURL = "http://127.0.0.1:9";
      d.authenticationChanged = [] {};
      d.resetForLogout = [] {};
      d.mainQueue = main_;
      return account::AuthManager::create(std::move(d));
    };
    e.startAnalytics = [this] { record("startAnalytics"); };
    e.crashedLastRun = [this] { return crashedLastRun_; };
    e.track = [this](const analytics::ProductAnalyticsEvent& event) { record("track " + std::string(event.name())); };
    e.isExistingInstall = [this] {
      record("isExistingInstall");
      return existingInstall_;
    };
    // Runs the real binding over the fixture's own scope_, so the sign-out test can read the tags
    // it leaves.
    e.identityBinding.bindCrashReporting = [this](const std::optional<std::string>& accountId,
                                                  const std::optional<std::string>& deviceIdHash) {
      bindCrashReportingIdentity(scope_, accountId, deviceIdHash);
      record("bindCrashReporting");
    };
    e.identityBinding.identifyAnalytics = [this](const std::optional<std::string>& userId,
                                                 const std::optional<std::string>& deviceId) {
      // A dash stands for an absent id: "identify - -" means neither a user nor a device.
      record("identify " + userId.value_or("-") + " " + deviceId.value_or("-"));
    };
    e.setRevocationHandler = [this](core::DeviceRevocation::Handler handler) {
      // Kept here instead of in the shared notifier, so a test can call the handler itself, even
      // after the app has gone.
      revocationHandler_ = std::move(handler);
      record("setRevocationHandler");
    };
    e.initEngineLogging = [this] { record("initEngineLogging"); };
    e.currentRegion = [] { return std::optional<std::string>("DE"); };
    e.setDefaultPhoneRegion = [this](const std::optional<std::string>& region) {
      record("setDefaultPhoneRegion " + region.value_or("-"));
    };
    e.defaults = &settings_;
    e.coordinator = coordinator_;
    return e;
  }

  void launch() {
    onMain([&] {
      // The old app goes before the new one is built, so a second launch does not overlap the
      // first.
      app_.reset();
      app_ = std::make_unique<PandrelApp>(environment());
    });
    // The start-up order ends with its log line.
    for (const LogEntry& entry : LogBackend::shared().recentEntries()) {
      if (entry.category == "app" && entry.message == "app_initialized platform=macos") record("app_initialized");
    }
  }

  void onMain(const std::function<void()>& fn) { account::testing::onMain(*main_, fn); }
  std::size_t count(const std::string& step) {
    const auto all = steps();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), step));
  }

  // The order of these members matters: later ones are built from earlier ones, and destruction
  // runs the other way. coordinator_ is given the address of completion_, which is built over
  // settings_, whose file lies in folder_.
  devserver::TemporaryFolder folder_;
  testing::ScopedXdgFolders xdg_{folder_.path()};
  runtime::SettingsStore settings_{folder_.path() / "settings.json"};
  std::shared_ptr<InMemoryKeychainBackend> keychain_ = std::make_shared<InMemoryKeychainBackend>();
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<runtime::ManualQueue> main_ = std::make_shared<runtime::ManualQueue>(clock_);
  runtime::ScopedMainQueue scoped_{main_};
  onboarding::OnboardingCompletionStore completion_{settings_};
  std::shared_ptr<AppWindowCoordinator> coordinator_ =
      AppWindowCoordinator::create({&completion_, [] { return nullptr; }, main_});

  std::optional<Session> storedSession_;
  bool crashedLastRun_ = false;
  bool existingInstall_ = false;
  crash::CrashScope scope_;
  core::DeviceRevocation::Handler revocationHandler_;
  std::unique_ptr<PandrelApp> app_;
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

TEST_F(PandrelAppTest, StartUpRunsInItsFixedOrder) {
  // With a crash before, nobody signed in and empty settings, both conditional events appear:
  // app_run:fail right after analytics starts, and app:install after the data folder was asked
  // about.
  crashedLastRun_ = true;
  launch();
  EXPECT_EQ(steps(), (std::vector<std::string>{"startCrashReporting", "makeSyncRunController", "makeSoftwareUpdater",
                                               "makeAuthManager", "startAnalytics", "track app_run:fail",
                                               "isExistingInstall", "track app:install", "bindCrashReporting",
                                               "identify - -", "setRevocationHandler", "initEngineLogging",
                                               "setDefaultPhoneRegion DE", "app_initialized"}));
  EXPECT_TRUE(app_->crashReportingStarted());
  EXPECT_EQ(coordinator_->services(), app_->services());
  EXPECT_FALSE(app_->services()->isUpdaterConfigured());
  // The handler holds the AuthManager weakly: once it is gone the handler does nothing.
  std::weak_ptr<account::AuthManager> manager = app_->services()->authManager();
  // The coordinator was given the same services, so resetting the app alone would leave the
  // AuthManager alive; both references are dropped on the main queue.
  onMain([&] {
    app_.reset();
    coordinator_->setServices(nullptr);
  });
  EXPECT_TRUE(manager.expired());
  revocationHandler_();
}

TEST_F(PandrelAppTest, TheInstallIsRecordedOnceAndOnlyForAFreshSignedOutMac) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool installTracked;
  };
  // Each row after the first changes one condition from the fresh state, so a failure names the
  // check that broke.
  const std::vector<Case> cases = {
      {"fresh", [] {}, true},
      {"data folder from before this launch", [this] { existingInstall_ = true; }, false},
      {"stored sign-in", [this] { storedSession_ = Session{"U1", "D1", std::nullopt}; }, false},
      {"introduction seen",
       [this] { settings_.set(std::string(onboarding::OnboardingCompletionStore::kHasCompletedIntroFlow), true); },
       false},
      {"onboarding completed",
       [this] { settings_.set(std::string(onboarding::OnboardingCompletionStore::kHasCompletedOnboarding), true); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the keys also clears the install flag; otherwise the first case's launch would
    // settle all the later ones.
    for (const std::string& key : settings_.keys()) settings_.remove(key);
    storedSession_.reset();
    existingInstall_ = false;
    c.prepare();
    {
      std::lock_guard lock(mutex_);
      steps_.clear();
    }
    launch();
    EXPECT_TRUE(settings_.boolValue(std::string(kInstallRecordedKey)));
    EXPECT_EQ(count("track app:install"), c.installTracked ? 1u : 0u);
    // The flag makes the check run once per user account: a second launch asks nothing.
    existingInstall_ = false;
    // In the data folder case only the flag can stop the event now, since the folder counts as new
    // again.
    launch();
    EXPECT_EQ(count("track app:install"), c.installTracked ? 1u : 0u);
    // One at most over both launches: the fresh and data folder cases ask once, while the other
    // three return before the question.
    EXPECT_LE(count("isExistingInstall"), 1u);
  }
}

TEST_F(PandrelAppTest, SignOutUnbindsTheCrashAndAnalyticsIdentity) {
  // The user id has blanks and a line break around it. The crash tag is expected as U1, while
  // analytics gets the id as stored, hence the odd spacing in the identify step below; the device
  // tag holds the hash of D1, not D1.
  storedSession_ = Session{"  U1\n", "D1", std::nullopt};
  KeychainHelper::saveUserId("U1");
  KeychainHelper::saveDeviceId("D1");
  launch();
  EXPECT_EQ(scope_.tags().at("account_id"), "U1");
  EXPECT_EQ(scope_.tags().at("device_id"), LogHash::hash("D1"));
  ASSERT_TRUE(scope_.user());
  EXPECT_EQ(count("identify   U1\n D1"), 1u);

  // The sign-out runs as a task while this thread drives the main queue; waiting for it without
  // driving would leave whatever it posts there unrun.
  auto signOut = runtime::spawn([manager = app_->services()->authManager()] { manager->logout(false); });
  account::testing::driveUntilFinished(*main_, signOut);
  main_->runUntilIdle();
  EXPECT_FALSE(scope_.user());
  EXPECT_EQ(scope_.tags().count("account_id"), 0u);
  EXPECT_EQ(scope_.tags().count("device_id"), 0u);
  const auto all = steps();
  EXPECT_EQ(all.back(), "identify - -");
}

TEST(LaunchFactsTest, TheRegionComesFromTheLocalesTerritory) {
  // The territory is what follows the underscore, up to a dot or an at sign, in capitals: en_us
  // gives US. Two letters or three digits count, so 419 passes while USA and D3 do not, and a name
  // without a language before the underscore has no region.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"de_DE.UTF-8", "DE"}, {"en_us", "US"},       {"sr_RS@latin", "RS"}, {"es_419.UTF-8", "419"},
      {"de", std::nullopt},  {"C", std::nullopt},   {"POSIX", std::nullopt}, {"C.UTF-8", std::nullopt},
      {"", std::nullopt},    {"_DE", std::nullopt}, {"en_USA", std::nullopt}, {"de_D3", std::nullopt},
  };
  for (const auto& [name, region] : cases) EXPECT_EQ(regionOfLocaleName(name), region) << name;
}

TEST(LaunchFactsTest, TheDataFolderIsExistingOnlyWhenMadeBeforeTheLaunch) {
  devserver::TemporaryFolder folder;
  const auto data = folder.path() / "Pandrel";
  const runtime::Date now = std::chrono::system_clock::now();
  // The launch is placed an hour ahead of or behind now, so the folder made here falls clearly
  // before it or after it without waiting.
  EXPECT_FALSE(isExistingInstall(std::nullopt, now + 1h));
  EXPECT_FALSE(isExistingInstall(data, now + 1h)) << "no folder";
  std::filesystem::create_directories(data);
  for (bool birthTime : {false, true}) {
    SCOPED_TRACE(birthTime ? "birth time" : "creation marker");
    if (!birthTime) {
      // Without a birth time the first look leaves a marker and answers no date; later looks read it.
      EXPECT_FALSE(isExistingInstall(data, now + 1h, false));
      EXPECT_TRUE(std::filesystem::is_regular_file(data / kFolderCreationMarker));
    }
    EXPECT_TRUE(isExistingInstall(data, now + 1h, birthTime));
    EXPECT_FALSE(isExistingInstall(data, now - 1h, birthTime)) << "made during this launch";
  }
}

}  // namespace
}  // namespace pandrel::shell
