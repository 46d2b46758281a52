// The window coordinator against the stand-in service over real sockets, in virtual time: routing
// for each onboarding and sign-in state, the pairing check's outcomes (a phone, none, a failed,
// dropped, timed-out or cancelled load), the revocation of this Mac, concurrent resets and the
// re-authentication observer. The onboarding window is a recording stand-in; everything else is
// the program's own (AuthManager over an in-memory keychain, the device list, the sync progress store).

#include "app_window_coordinator.h"
#include "sync/full_disk_access_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "app_startup_test_support.h"
#include "core/connect/curl_http_client.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "core/log.h"
#include "devserver_test_support.h"
#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "runtime/settings_store.h"
#include "runtime/task.h"

namespace pandrel::shell {
namespace {

using namespace std::chrono_literals;
using devserver::Fault;

constexpr const char* kListPath = "/pandrel.devices.v1.DeviceService/ListDevices";
constexpr const char* kSignOutPath = "/pandrel.auth.v1.AuthService/SignOut";

class RecordingOnboardingWindow final : public OnboardingWindowPresenting {
 public:
  void show(const std::shared_ptr<account::AuthManager>&) override { events.push_back("show"); }
  void resetForNewSetup() override { events.push_back("resetForNewSetup"); }
  std::vector<std::string> events;  // main queue only
};

class AppWindowCoordinatorTest : public ::testing::Test {
 protected:
  enum class Phones { activeIPhone, revokedIPhoneOnly, otherPlatformsOnly };

  void SetUp() override {
    KeychainHelper::configure(keychain_, settings_);
    server_ = devserver::startDevServer(folder_.path() / "devserver");
    LogBackend::shared().clearRing();
  }
  void TearDown() override {
    server_->faults().clear();
    if (coordinator_) coordinator_->pairingCheck().cancel();
    driveUntil([&] { return !coordinator_ || coordinator_->pairingCheck().isFinished(); });
    // The routing may have started a Full Disk Access refresh on the pool, which reports to this
    // test's main queue: a refresh asked for now joins it, and its answer comes after that report.
    bool refreshed = false;
    syncrun::FullDiskAccessMonitor::shared()->refresh([&refreshed](auto) { refreshed = true; });
    driveUntil([&] { return refreshed; });
    coordinator_.reset();
    services_.reset();
    main_->runUntilIdle();
    server_->stop();
  }

  // An account with this Mac and the given phones; the Mac's session stored in the keychain.
  void pairAccount(Phones phones) {
    auto& accounts = server_->accounts();
    const devserver::IssuedSession session = server_->database().transaction([&](devserver::Connection& db) {
      const std::string user = accounts.ensureAccount(db, "apple-sub-ada", std::string("ada@example.com"));
      registerDevice(db, user, "MAC-1", common::v1::DEVICE_PLATFORM_MACOS);
      switch (phones) {
        case Phones::activeIPhone:
          registerDevice(db, user, "PHONE-1", common::v1::DEVICE_PLATFORM_IOS);
          break;
        case Phones::revokedIPhoneOnly:
          registerDevice(db, user, "PHONE-1", common::v1::DEVICE_PLATFORM_IOS);
          accounts.revoke(db, "PHONE-1");
          break;
        case Phones::otherPlatformsOnly:  // (the service names every other platform "ios")
          registerDevice(db, user, "MAC-2", common::v1::DEVICE_PLATFORM_MACOS);
          break;
      }
      return accounts.issueSession(db, user, "MAC-1");
    });
    KeychainHelper::saveAccessToken(session.accessToken);
    KeychainHelper::saveRefreshToken(session.refreshToken);
    KeychainHelper::saveUserId(session.userID);
    KeychainHelper::saveDeviceId(session.deviceID);
  }
  void registerDevice(devserver::Connection& db, const std::string& user, const std::string& id,
                      common::v1::DevicePlatform platform) {
    devserver::DeviceRecord device;
    device.deviceID = id;
    device.userID = user;
    device.platform = platform;
    device.deviceName = id;
    device.publicKey = "KEY-" + id;
    device.pairedAtMs = 1'000;
    server_->accounts().registerDevice(db, device);
  }
  void setCompleted(bool completed) {
    completion_.setFlag(onboarding::OnboardingCompletionStore::kHasCompletedOnboarding, completed);
  }

  // The services and coordinator as start-up makes them (the AuthManager restores the keychain's
  // sign-in), then start(): the observers and the first route.
  void start() {
    onMain([&] {
      syncrun::SyncRunController::Dependencies controller;
      controller.runSync = [](syncrun::SyncRunController&, const syncrun::SyncExecutionContext&) {};
      // Another process holds the run lock: the controller leaves Application Support alone.
      controller.acquireRunLock = [] { return syncrun::SyncRunLock::Attempt{}; };
      account::AuthManager::Dependencies auth;
      auth.baseURL = server_->baseURL();
      auth.session = http_;
      auth.authenticationChanged = [] {};
      auth.resetForLogout = [] {};
      auth.mainQueue = main_;
      services_ = std::make_shared<AppWindowServices>(account::AuthManager::create(std::move(auth)),
                                                      syncrun::SyncRunController::create(std::move(controller)),
                                                      nullptr, IdentityBinding{});
      AppWindowCoordinator::Dependencies d;
      d.completionStore = &completion_;
      d.mainQueue = main_;
      d.makeDeviceList = [this] {
        return std::make_shared<account::DeviceManagementViewModel>(
            server_->baseURL(), std::string(account::DeviceManagementViewModel::kRevokedMessage), http_, 35s,
            PandrelLog::logger(PandrelLogCategory::deviceManagement),
            []() -> std::optional<std::string> { return "MAC-1"; }, main_);
      };
      coordinator_ = AppWindowCoordinator::create(std::move(d));
      coordinator_->setOnboardingWindow(window_);
      coordinator_->setServices(services_);
      coordinator_->start();
    });
  }

  // Runs the main queue until `done` holds (real time bounded by about ten seconds).
  void driveUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) main_->waitAndRun(10ms);
    main_->runUntilIdle();
    ASSERT_TRUE(done());
  }
  // Until the pairing check and any reset have ended.
  void settle() {
    driveUntil([&] { return coordinator_->pairingCheck().isFinished() && !coordinator_->isResettingSetup(); });
  }
  void onMain(const std::function<void()>& fn) {
    bool done = false;
    main_->async([&] {
      fn();
      done = true;
    });
    while (!done) main_->runUntilIdle();
  }
  void inject(Fault fault) {
    fault.path = kListPath;
    server_->faults().add(std::move(fault));
  }
  // A list call that only the virtual deadline or a cancellation ends (its delay is real time).
  static Fault slowListFault() {
    Fault slow;
    slow.kind = Fault::Kind::delay;
    slow.delay = 10min;
    slow.remaining = 1;
    return slow;
  }
  std::size_t requestsTo(const char* path) const { return devserver::requestsTo(*server_, path).size(); }
  std::size_t logLines(const std::string& message) const {
    const auto entries = LogBackend::shared().recentEntries();
    return static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [&](const LogEntry& e) { return e.message == message; }));
  }
  bool signedIn() const { return services_->authManager()->isAuthenticated().get(); }
  // What a reset leaves: the onboarding flags of a fresh install, nothing in the keychain, and the
  // service's session ended (unless an earlier sign-out had already dropped the refresh token).
  void expectResetOnce(bool serviceSignOut = true) {
    EXPECT_EQ(std::count(window_->events.begin(), window_->events.end(), "resetForNewSetup"), 1);
    EXPECT_EQ(window_->events.back(), "show");
    EXPECT_FALSE(completion_.flag(onboarding::OnboardingCompletionStore::kHasCompletedOnboarding));
    EXPECT_FALSE(signedIn());
    EXPECT_THROW(KeychainHelper::loadAccessToken(), KeychainError);
    EXPECT_EQ(requestsTo(kSignOutPath), serviceSignOut ? 1u : 0u);
  }

  devserver::TemporaryFolder folder_;
  testing::ScopedXdgFolders xdg_{folder_.path()};
  runtime::SettingsStore settings_{folder_.path() / "settings.json"};
  onboarding::OnboardingCompletionStore completion_{settings_};
  std::shared_ptr<InMemoryKeychainBackend> keychain_ = std::make_shared<InMemoryKeychainBackend>();
  std::unique_ptr<devserver::DevServer> server_;
  std::shared_ptr<connect::HTTPClient> http_ = std::make_shared<connect::CurlHTTPClient>();
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<runtime::ManualQueue> main_ = std::make_shared<runtime::ManualQueue>(clock_);
  runtime::ScopedMainQueue scoped_{main_};
  std::shared_ptr<RecordingOnboardingWindow> window_ = std::make_shared<RecordingOnboardingWindow>();
  std::shared_ptr<AppWindowServices> services_;
  std::shared_ptr<AppWindowCoordinator> coordinator_;
};

TEST(PairedPhoneTest, AnActiveDeviceWhosePlatformIsIosInAnyCaseIsAPhone) {
  const auto device = [](std::string platform, bool active) {
    account::Device d;
    d.platform = std::move(platform);
    d.isActive = active;
    return d;
  };
  EXPECT_TRUE(hasPairedPhone({device("iOS", true)}));
  EXPECT_TRUE(hasPairedPhone({device("macos", true), device("ios", true)}));
  EXPECT_FALSE(hasPairedPhone({device("ios", false)}));
  EXPECT_FALSE(hasPairedPhone({device("android", true), device("", true), device("iPadOS", true)}));
  EXPECT_FALSE(hasPairedPhone({}));
}

TEST_F(AppWindowCoordinatorTest, OnboardingNotCompletedShowsTheWindowAndAsksNothing) {
  pairAccount(Phones::revokedIPhoneOnly);
  // A settings file that does not parse is moved aside: onboarding counts as not completed.
  std::ofstream(settings_.path()) << "{ not json";
  settings_.synchronize();
  start();
  settle();
  EXPECT_EQ(window_->events, (std::vector<std::string>{"show"}));
  EXPECT_EQ(requestsTo(kListPath), 0u);
  EXPECT_TRUE(signedIn());
}

TEST_F(AppWindowCoordinatorTest, CompletedWithoutAStoredSignInResetsAndShowsTheWindowOnceAtTheEnd) {
  setCompleted(true);
  completion_.setFlag(onboarding::OnboardingCompletionStore::kHasCompletedIntroFlow, true);
  start();
  settle();
  EXPECT_EQ(window_->events, (std::vector<std::string>{"resetForNewSetup", "show"}));
  EXPECT_FALSE(completion_.flag(onboarding::OnboardingCompletionStore::kHasCompletedIntroFlow));
  EXPECT_EQ(logLines("logout_started remote_revoke=true"), 1u);
  EXPECT_EQ(requestsTo(kListPath), 0u);
}

TEST_F(AppWindowCoordinatorTest, APairedPhoneKeepsTheMacAndLockedKeychainsOrFailedLoadsChangeNothing) {
  struct Case {
    const char* name;
    Phones phones;
    std::function<void()> prepare;
  };
  Fault internal;
  internal.status = 503;
  internal.statusGiven = true;
  Fault dropped;
  dropped.kind = Fault::Kind::drop;
  const std::vector<Case> cases = {
      {"an active iPhone", Phones::activeIPhone, [] {}},
      {"keychain locked at launch", Phones::revokedIPhoneOnly, [this] { keychain_->setLocked(true); }},
      {"service answers 503", Phones::revokedIPhoneOnly, [&] { inject(internal); }},
      {"connection dropped", Phones::revokedIPhoneOnly, [&] { inject(dropped); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    window_->events.clear();
    keychain_->setLocked(false);
    server_ = devserver::startDevServer(folder_.path() / ("devserver-" + std::string(c.name)));
    KeychainHelper::configure(keychain_ = std::make_shared<InMemoryKeychainBackend>(), settings_);
    pairAccount(c.phones);
    setCompleted(true);
    c.prepare();
    start();
    settle();
    EXPECT_EQ(window_->events, (std::vector<std::string>{"show"}));
    EXPECT_TRUE(completion_.flag(onboarding::OnboardingCompletionStore::kHasCompletedOnboarding));
    EXPECT_EQ(requestsTo(kSignOutPath), 0u);
    EXPECT_EQ(logLines("logout_started remote_revoke=true"), 0u);
    keychain_->setLocked(false);
    EXPECT_NO_THROW(KeychainHelper::loadAccessToken());
    LogBackend::shared().clearRing();
  }
}

TEST_F(AppWindowCoordinatorTest, ALoadedListWithoutAPairedPhoneResets) {
  for (Phones phones : {Phones::revokedIPhoneOnly, Phones::otherPlatformsOnly}) {
    TearDown();
    window_->events.clear();
    server_ = devserver::startDevServer(folder_.path() / ("devserver-" + std::to_string(static_cast<int>(phones))));
    KeychainHelper::configure(keychain_ = std::make_shared<InMemoryKeychainBackend>(), settings_);
    LogBackend::shared().clearRing();
    pairAccount(phones);
    setCompleted(true);
    start();
    settle();
    EXPECT_EQ(window_->events, (std::vector<std::string>{"show", "resetForNewSetup", "show"}));
    expectResetOnce();
  }
}

TEST_F(AppWindowCoordinatorTest, ATimedOutCheckEndsWithoutAReset) {
  pairAccount(Phones::revokedIPhoneOnly);
  setCompleted(true);
  inject(slowListFault());
  start();
  ASSERT_TRUE(clock_->waitForPendingTimers(1));
  clock_->advance(35s - 1ms);
  main_->runUntilIdle();
  EXPECT_FALSE(coordinator_->pairingCheck().isFinished());
  clock_->advance(1ms);
  settle();
  EXPECT_EQ(window_->events, (std::vector<std::string>{"show"}));
  EXPECT_EQ(logLines("logout_started remote_revoke=true"), 0u);
}

TEST_F(AppWindowCoordinatorTest, ReopenDuringACheckCancelsItAndStartsAnother) {
  pairAccount(Phones::revokedIPhoneOnly);
  setCompleted(true);
  inject(slowListFault());
  start();
  driveUntil([&] { return server_->faults().rules().empty(); });  // its request waits at the service
  const runtime::TaskHandle waiting = coordinator_->pairingCheck();
  onMain([&] { coordinator_->route(); });
  driveUntil([&] { return waiting.isFinished(); });
  settle();
  EXPECT_TRUE(waiting.isCancelled());
  EXPECT_EQ(window_->events, (std::vector<std::string>{"show", "show", "resetForNewSetup", "show"}))
      << "only the second check, which loaded the list, resets";
  expectResetOnce();
}

TEST_F(AppWindowCoordinatorTest, ThisMacRevokedLeadsToExactlyOneReset) {
  pairAccount(Phones::activeIPhone);
  setCompleted(true);
  Fault revoked;
  revoked.kind = Fault::Kind::connectError;
  revoked.code = rpc::Code::permissionDenied;
  revoked.message = "revoked by the test";
  revoked.reason = 10;
  revoked.remaining = 1;
  inject(revoked);
  start();
  driveUntil([&] { return std::count(window_->events.begin(), window_->events.end(), "show") == 2; });
  settle();
  EXPECT_EQ(window_->events, (std::vector<std::string>{"show", "resetForNewSetup", "show"}));
  expectResetOnce();
}

TEST_F(AppWindowCoordinatorTest, ResetsAskedForAtOnceRunOnce) {
  pairAccount(Phones::activeIPhone);
  setCompleted(true);
  start();
  settle();
  window_->events.clear();
  onMain([&] {
    coordinator_->resetSetup();
    coordinator_->resetSetup();
  });
  settle();
  EXPECT_EQ(window_->events, (std::vector<std::string>{"resetForNewSetup", "show"}));
  // The reset's own sign-out finds onboarding reset, so the signed-out observer asks for nothing more.
  EXPECT_EQ(logLines("logout_started remote_revoke=true"), 1u);
  expectResetOnce();
}

TEST_F(AppWindowCoordinatorTest, ReauthenticationSignsOutOnlyWhenTheFlagRisesAfterInstallation) {
  pairAccount(Phones::activeIPhone);
  setCompleted(true);
  start();
  settle();
  // A coordinator whose observers are installed while the flag is already raised.
  syncrun::SyncProgressStore& progress = services_->syncRunController()->progress();
  onMain([&] {
    coordinator_ = AppWindowCoordinator::create({&completion_, [] { return nullptr; }, main_});
    coordinator_->setOnboardingWindow(window_);
    coordinator_->setServices(services_);
  });
  progress.requireReauthentication("Authentication required.");
  main_->runUntilIdle();
  onMain([&] { coordinator_->bind(services_); });
  progress.requireReauthentication("Authentication required.");  // true again: no sign-out
  main_->runUntilIdle();
  EXPECT_TRUE(signedIn());
  EXPECT_EQ(logLines("logout_started remote_revoke=false"), 0u);

  progress.clearErrorState();
  progress.requireReauthentication("Authentication required.");
  progress.requireReauthentication("Authentication required.");  // two in a row: one sign-out
  driveUntil([&] { return !signedIn(); });
  settle();
  EXPECT_EQ(logLines("logout_started remote_revoke=false"), 1u);
  // The sign-out after a completed onboarding resets, which signs out once more with a remote revoke
  // (with nothing left to revoke).
  EXPECT_EQ(logLines("logout_started remote_revoke=true"), 1u);
  expectResetOnce(false);
}

}  // namespace
}  // namespace pandrel::shell
