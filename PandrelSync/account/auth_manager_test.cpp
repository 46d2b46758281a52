// AuthManager with an in-memory keychain, against the stand-in service over 127.0.0.1 in virtual
// time: restore, sign-in, the session verdict, the access-token failure tables and the sign-out's
// order, skips and partial keychain failures.

#include "account/auth_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "account/main_queue_driving.h"
#include "core/access_token_provider.h"
#include "core/auth_session_client.h"
#include "core/connect/curl_http_client.h"
#include "core/device_revocation.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "devserver_test_support.h"
#include "runtime/manual_queue.h"
#include "runtime/settings_store.h"
#include "runtime/task.h"

namespace pandrel::account {
namespace {

using core::AccessTokenProviderError;
using devserver::Fault;
using namespace std::chrono_literals;
using Operation = InMemoryKeychainBackend::Operation;

constexpr const char* kRefreshPath = "/pandrel.auth.v1.AuthService/RefreshSession";
constexpr const char* kSignOutPath = "/pandrel.auth.v1.AuthService/SignOut";
// The service name under which stored() looks items up. It has to equal the one KeychainHelper
// writes under, or the checks that an item is gone would hold for any item.
constexpr const char* kService = "com.pandrel.Pandrel";

// Each test gets its own keychain, settings file, service and main queue. The test thread plays
// the main queue: onMain() runs short calls there, and awaited() runs the blocking operations on a
// task while the test thread keeps the queue moving. Hooks and log lines are collected so that a
// test can check the order of steps as well as the end state.
class AuthManagerTest : public ::testing::Test {
 protected:
  // The keychain is configured before a test makes a manager, because create() restores from it at
  // once. The log level is debug so that a check for no log lines covers debug lines too, and the
  // ring is cleared last so that set-up lines don't count.
  void SetUp() override {
    char pattern[] = "/tmp/pandrel-auth-manager-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    settings_ = std::make_unique<runtime::SettingsStore>(dir_ / "settings.json");
    KeychainHelper::configure(keychain_, *settings_);
    core::AccessTokenProvider::setClock(providerClock_);
    server_ = devserver::startDevServer(dir_ / "devserver");
    LogBackend::shared().setMinimumLevel(LogLevel::debug);
    LogBackend::shared().clearRing();
  }

  // The manager goes first, since its hooks record into this fixture. The wait for the latest
  // revocation run comes before the clock, the service and the directory are taken away. The clock
  // and the log level are process-wide, so they are put back for the next test.
  void TearDown() override {
    manager_.reset();
    core::DeviceRevocation::shared().latestRun().wait();
    core::AccessTokenProvider::setClock(nullptr);
    LogBackend::shared().setMinimumLevel(LogLevel::info);
    server_->faults().clear();
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Leaves loadStoredSession and loadAccessToken empty, so the default loaders run against the
  // in-memory keychain and the service. A test that needs another loader changes the returned
  // value before passing it to make().
  AuthManager::Dependencies dependencies() {
    AuthManager::Dependencies d;
    // Builds a clean-up hook that records its name and the user it was called for, such as
    // "clearEmbeddingState:user-1". The inner lambda copies the event name because the hook
    // outlives this call.
    const auto note = [this](std::string event) {
      return [this, event](const std::string& user) { record(event + ":" + user); };
    };
    // The hooks are matched by position, so their order must follow the members of
    // LocalAccountDataCleaner. The last one takes no user id, as the onboarding deck belongs to no
    // user.
    d.localAccountDataCleaner = {note("clearEmbeddingState"), note("deletePendingEmbeddingBundles"),
                                 note("clearBootstrapSessions"), note("clearBootstrapStaging"),
                                 note("clearEmbeddingTelemetry"), [this] { record("clearOnboardingDeck"); }};
    // Records how many sign-out requests the service had seen when the sync stop ran.
    // "signOutRequests=1" therefore proves that the remote revoke came before the stop.
    d.stopSyncRun = [this] { record(std::string("stopSyncRun signOutRequests=") + std::to_string(signOutRequests())); };
    d.baseURL = server_->baseURL();
    d.session = session_;
    d.authenticationChanged = [this] { record("authenticationChanged"); };
    d.resetForLogout = [this] { record("resetForLogout"); };
    d.mainQueue = main_;
    return d;
  }

  // Makes the manager on the main queue (which restores the stored session).
  AuthManager& make(AuthManager::Dependencies d) {
    // Assigning manager_ drops the manager of an earlier make(), so a reference returned before is
    // no longer valid.
    onMain([&] { manager_ = AuthManager::create(std::move(d)); });
    return *manager_;
  }
  AuthManager& make() { return make(dependencies()); }

  // Takes the lock because hooks run on the main queue for a sign-in or restore and on a worker
  // for parts of a sign-out.
  void record(const std::string& event) {
    std::lock_guard lock(eventsMutex_);
    events_.push_back(event);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(eventsMutex_);
    return events_;
  }
  void onMain(const std::function<void()>& fn) { testing::onMain(*main_, fn); }

  // Runs `fn` on a task while the test drives the main queue; when the token provider pauses before
  // its confirming attempt, runs `duringPause` and moves the provider's time past the pause.
  void awaited(const std::function<void()>& fn, const std::function<void()>& duringPause = {}) {
    // The operation needs a thread of its own: it blocks while it hops to the main queue, and the
    // test thread is the one that runs that queue. Calling it directly here would wait for itself.
    auto task = runtime::spawn([fn] { fn(); });
    bool paused = false;
    // Bounds the wait to 800 passes of 10 ms, about 8 s of waiting, so a stuck operation fails the
    // assertion below instead of hanging the test run.
    for (int i = 0; i < 800 && !task.isFinished(); ++i) {
      main_->waitAndRun(std::chrono::milliseconds(10));
      // A pending timer means that the token provider is waiting between its two refresh attempts.
      // The callback runs before the clock moves, so its change lands after the first rejection
      // and before the confirming attempt. The 1 s step equals
      // kSessionVerdictConfirmationDelayNanoseconds, 1'000'000'000 ns.
      if (providerClock_->pendingTimerCount() > 0) {
        paused = true;
        if (duringPause) onMain(duringPause);
        providerClock_->advance(1s);
      }
    }
    ASSERT_TRUE(task.isFinished());
    task.get();
    // Passing a callback also demands that the pause happened. An empty lambda still counts as a
    // callback, so a test can pass one just to require the pause.
    if (duringPause) {
      EXPECT_TRUE(paused) << "the refresh never paused";
    }
  }

  // A developer session of the stand-in, stored as a sign-in stores it (through the manager when
  // one exists).
  core::AuthSessionClient::Session developerSession(const std::string& account, const std::string& deviceId) {
    // Gets tokens that the service really issued, so a later refresh with them can succeed.
    // Nothing is written to the keychain here; the tests hand the result to signIn().
    return core::AuthSessionClient(server_->baseURL(), session_)
        .signInAsDeveloper(account, deviceId, "Test Mac", common::v1::DEVICE_PLATFORM_MACOS)
        .session;
  }
  void storeDirectly(const core::AuthSessionClient::Session& s, std::optional<std::string> email) {
    KeychainHelper::saveAccessToken(s.accessToken);
    KeychainHelper::saveRefreshToken(s.refreshToken);
    KeychainHelper::saveUserId(s.userID);
    KeychainHelper::saveDeviceId(s.deviceID);
    KeychainHelper::saveEmail(email ? std::optional<std::string_view>(*email) : std::nullopt);
  }

  std::size_t requestsTo(const char* path) const { return devserver::requestsTo(*server_, path).size(); }
  std::size_t signOutRequests() const { return requestsTo(kSignOutPath); }

  // Keeps the "auth" logger's entries and puts the level word in front, as in "notice
  // logout_completed", so that one comparison checks both level and text.
  std::vector<std::string> authLines() const {
    std::vector<std::string> out;
    for (const LogEntry& entry : LogBackend::shared().recentEntries()) {
      if (entry.category == "auth") out.push_back(std::string(levelWord(entry.level)) + " " + entry.message);
    }
    return out;
  }
  // Matches any part of a line: text that starts with a level word pins the level, and text
  // without one counts the message at any level.
  std::size_t linesContaining(std::string_view text) const {
    const auto lines = authLines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  // Asks the backend directly instead of KeychainHelper, whose token reads report no data once the
  // rejected flag is set, even though the items are still there.
  bool stored(const std::string& account) const { return keychain_->item(kService, account).has_value(); }

  struct Published {
    bool isAuthenticated;
    std::optional<std::string> userId, deviceId, email;
    friend bool operator==(const Published&, const Published&) = default;
  };
  // Reads the four observables one after another, so the snapshot is consistent only when no
  // sign-in or sign-out is running.
  Published published() const {
    return {manager_->isAuthenticated().get(), manager_->userId().get(), manager_->deviceId().get(),
            manager_->email().get()};
  }

  std::filesystem::path dir_;
  std::unique_ptr<runtime::SettingsStore> settings_;
  std::shared_ptr<InMemoryKeychainBackend> keychain_ = std::make_shared<InMemoryKeychainBackend>();
  // Drives the token provider's pause alone. The main queue has a virtual clock of its own, so
  // advancing this one leaves the queue's timers where they are.
  std::shared_ptr<runtime::VirtualClock> providerClock_ =
      std::make_shared<runtime::VirtualClock>(std::chrono::system_clock::now());
  std::shared_ptr<runtime::ManualQueue> main_ =
      std::make_shared<runtime::ManualQueue>(std::make_shared<runtime::VirtualClock>(), "main");
  // Must stay below main_, because members are initialised in declaration order and this one is
  // built from it.
  runtime::ScopedMainQueue scoped_{main_};
  std::unique_ptr<devserver::DevServer> server_;
  std::shared_ptr<connect::HTTPClient> session_ = std::make_shared<connect::CurlHTTPClient>();
  // Declared before the event list, so by default it would be destroyed after the list its hooks
  // write to. TearDown() resets it explicitly for that reason.
  std::shared_ptr<AuthManager> manager_;
  std::mutex eventsMutex_;
  std::vector<std::string> events_;
};

// Each case restores twice: create() does it once and discards the outcome, then the test calls
// restoreSession() again to see the outcome. Both must leave the same published state.
TEST_F(AuthManagerTest, RestoreOutcomes) {
  struct Case {
    const char* name;
    std::function<void(InMemoryKeychainBackend&)> prepare;
    SessionRestoreOutcome outcome;
    Published published;
  };
  const auto full = [](InMemoryKeychainBackend&) {
    KeychainHelper::saveAccessToken("a1");
    KeychainHelper::saveRefreshToken("r1");
    KeychainHelper::saveUserId("user-1");
    KeychainHelper::saveDeviceId("mac-1");
  };
  const Published signedOut{false, std::nullopt, std::nullopt, std::nullopt};
  const Case cases[] = {
      {"nothing stored", [](InMemoryKeychainBackend&) {}, SessionRestoreOutcome::noStoredSession, signedOut},
      {"user and device but no access token",
       [](InMemoryKeychainBackend&) {
         // The default loader reads the access token first, and the first read that throws ends
         // the load. The ids alone therefore count as no stored session.
         KeychainHelper::saveUserId("user-1");
         KeychainHelper::saveDeviceId("mac-1");
       },
       SessionRestoreOutcome::noStoredSession, signedOut},
      {"no e-mail", full, SessionRestoreOutcome::restored, {true, "user-1", "mac-1", std::nullopt}},
      {"with e-mail",
       [&](InMemoryKeychainBackend& k) {
         full(k);
         KeychainHelper::saveEmail("ada@example.com");
       },
       SessionRestoreOutcome::restored,
       {true, "user-1", "mac-1", "ada@example.com"}},
      {"locked keychain",
       [&](InMemoryKeychainBackend& k) {
         full(k);
         // Locked after the items are written, so they exist but can't be read. That must give
         // unavailable, not noStoredSession, which would tell the user that the session is gone.
         k.setLocked(true);
       },
       SessionRestoreOutcome::unavailable, signedOut},
      {"rejected refresh credential",
       [&](InMemoryKeychainBackend& k) {
         full(k);
         // The items stay in the keychain, but with this flag token reads report no data, so the
         // outcome is the same as for an empty keychain.
         KeychainHelper::setRefreshCredentialRejectedFlag();
       },
       SessionRestoreOutcome::noStoredSession, signedOut},
      {"unexpected keychain failure",
       [&](InMemoryKeychainBackend& k) {
         full(k);
         // The access token is still readable and the load breaks at the user id. The error is not
         // noData, so it takes the same path as a locked keychain.
         k.fail(Operation::copyData, "user-id", kKeychainServiceFailure);
       },
       SessionRestoreOutcome::unavailable, signedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new backend and settings file for each case keep a lock, an injected failure or the
    // rejected flag from reaching the next one.
    keychain_ = std::make_shared<InMemoryKeychainBackend>();
    // The position in the table names the file, settings-0.json for the first case. This works
    // because the loop variable is a reference into the array; a copy would have an unrelated
    // address.
    settings_ = std::make_unique<runtime::SettingsStore>(dir_ / (std::string("settings-") + std::to_string(&c - cases) + ".json"));
    KeychainHelper::configure(keychain_, *settings_);
    c.prepare(*keychain_);
    KeychainHelper::configure(keychain_, *settings_);  // a fresh process: nothing cached
    events_.clear();
    make();
    EXPECT_EQ(published(), c.published);
    SessionRestoreOutcome again{};
    onMain([&] { again = manager_->restoreSession(); });
    EXPECT_EQ(again, c.outcome);
    // A restored session tells the journey reporter once from create() and once from the explicit
    // call, hence 2. The other outcomes tell it nothing.
    EXPECT_EQ(events().size(), c.outcome == SessionRestoreOutcome::restored ? 2u : 0u) << "journey re-binds";
  }
  // The ring is not cleared inside the loop, so this covers all the cases at once.
  EXPECT_TRUE(authLines().empty()) << "a restore writes no log line";
}

TEST_F(AuthManagerTest, ARestoreThatFindsNoSessionClearsOnlyTheSignedInFlag) {
  KeychainHelper::saveAccessToken("a1");
  KeychainHelper::saveUserId("user-1");
  KeychainHelper::saveDeviceId("mac-1");
  KeychainHelper::saveEmail("ada@example.com");
  make();
  ASSERT_TRUE(manager_->isAuthenticated().get());
  // Removing this one item is enough for noData, although the ids and the e-mail are still stored.
  KeychainHelper::deleteAccessToken();
  SessionRestoreOutcome outcome{};
  onMain([&] { outcome = manager_->restoreSession(); });
  EXPECT_EQ(outcome, SessionRestoreOutcome::noStoredSession);
  // The ids and the e-mail stay published while the Mac counts as signed out, so code that needs
  // to know the sign-in state must look at isAuthenticated, not at whether a user id is present.
  EXPECT_EQ(published(), (Published{false, "user-1", "mac-1", "ada@example.com"}));
}

TEST_F(AuthManagerTest, SignInStoresInOrderPublishesAndAnnouncesOnlyTheFirstSignIn) {
  make();
  KeychainHelper::saveEmail("old@example.com");
  // Forgets the write of the old e-mail above, which would otherwise appear among the sign-in's
  // writes.
  keychain_->resetCounters();
  bool ok = false;
  onMain([&] { ok = manager_->signIn("access-1", "refresh-1", "user-1", "mac-1", std::nullopt); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(published(), (Published{true, "user-1", "mac-1", std::nullopt}));
  // The list ends at the device id because the e-mail is absent here, which makes the last step a
  // removal and not an add.
  const auto written = keychain_->accountsCalled(Operation::add);
  EXPECT_EQ(written, (std::vector<std::optional<std::string>>{"access-token", "refresh-token", "user-id",
                                                              "current-device-id"}));
  EXPECT_FALSE(stored("apple-email")) << "an absent e-mail removes the stored one";
  EXPECT_EQ(events(), std::vector<std::string>{"authenticationChanged"});

  // Another user signs in with no sign-out between. The stored and published values are replaced,
  // but the Mac was already signed in, so the count of log lines below stays at 1.
  onMain([&] { ok = manager_->signIn("access-2", "refresh-2", "user-2", "mac-1", "bo@example.com"); });
  EXPECT_TRUE(ok);
  EXPECT_EQ(published(), (Published{true, "user-2", "mac-1", "bo@example.com"}));
  EXPECT_EQ(KeychainHelper::loadAccessToken(), "access-2");
  EXPECT_EQ(KeychainHelper::loadRefreshToken(), "refresh-2");
  EXPECT_EQ(KeychainHelper::loadUserId(), "user-2");
  EXPECT_EQ(KeychainHelper::loadEmail(), "bo@example.com");
  EXPECT_EQ(linesContaining("auth_state_changed state=signed_in source=pairing"), 1u);
  EXPECT_EQ(linesContaining("notice auth_state_changed"), 1u);
}

TEST_F(AuthManagerTest, ASignInWhoseRefreshTokenCannotBeSavedFailsAndPublishesNothing) {
  make();
  // Both kinds of write fail, so the test holds whether saving a token adds an item or updates
  // one.
  keychain_->fail(Operation::add, "refresh-token", kKeychainServiceFailure);
  keychain_->fail(Operation::update, "refresh-token", kKeychainServiceFailure);
  bool ok = true;
  onMain([&] { ok = manager_->signIn("access-new", "refresh-new", "user-1", "mac-1", std::nullopt); });
  EXPECT_FALSE(ok);
  EXPECT_EQ(published(), (Published{false, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(KeychainHelper::loadAccessToken(), "access-new") << "items saved before the failure stay";
  // The user id comes after the refresh token in the saving order, so it is not reached.
  EXPECT_FALSE(stored("user-id"));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(linesContaining("error auth_tokens_save_failed error="), 1u);
  EXPECT_EQ(linesContaining("auth_state_changed"), 0u);
  // The log line carries the error's text, so this checks that the token that failed to save did
  // not get into it.
  for (const std::string& line : authLines()) EXPECT_EQ(line.find("refresh-new"), std::string::npos) << line;
}

TEST_F(AuthManagerTest, SessionVerdicts) {
  // Signed out: no request at all.
  make();
  awaited([&] { manager_->confirmSessionVerdict(); });
  EXPECT_EQ(requestsTo(kRefreshPath), 0u);

  const auto session = developerSession("ada", "mac-1");
  onMain([&] { ASSERT_TRUE(manager_->signIn(session.accessToken, session.refreshToken, session.userID, "mac-1", std::nullopt)); });

  // Alive: the refresh works; nothing changes.
  awaited([&] { manager_->confirmSessionVerdict(); });
  EXPECT_EQ(requestsTo(kRefreshPath), 1u);
  EXPECT_TRUE(manager_->isAuthenticated().get());

  // Undetermined: the refresh does not reach the service.
  Fault drop;
  drop.kind = Fault::Kind::drop;
  drop.path = kRefreshPath;
  // One dropped request leaves the question of the session open. An undetermined answer must keep
  // the user signed in, or a network failure would sign the Mac out.
  drop.remaining = 1;
  server_->faults().add(drop);
  awaited([&] { manager_->confirmSessionVerdict(); });
  EXPECT_TRUE(manager_->isAuthenticated().get());

  // Ended, but another account signed in during the confirmation pause: no sign-out.
  Fault rejected;
  rejected.kind = Fault::Kind::connectError;
  rejected.path = kRefreshPath;
  rejected.code = rpc::Code::unauthenticated;
  rejected.reason = common::v1::ERROR_REASON_AUTH_INVALID_TOKEN;
  // Two rejections are needed for an ended verdict: one for the first attempt and one for the
  // confirming attempt after the pause.
  rejected.remaining = 2;
  server_->faults().add(rejected);
  // Fetched beforehand, so that the callback in the pause has only the local sign-in to do on the
  // main queue.
  const auto other = developerSession("bo", "mac-2");
  // The rejection concerns ada's session, but by the time it is confirmed bo is signed in. Without
  // the identity comparison, bo would be signed out for it.
  awaited([&] { manager_->confirmSessionVerdict(); },
          [&] { ASSERT_TRUE(manager_->signIn(other.accessToken, other.refreshToken, other.userID, "mac-2", std::nullopt)); });
  EXPECT_EQ(published(), (Published{true, other.userID, "mac-2", std::nullopt}));
  EXPECT_EQ(linesContaining("session_verdict_ended"), 0u);
  EXPECT_EQ(KeychainHelper::loadRefreshToken(), other.refreshToken);

  // Ended with the identity unchanged: a sign-out without a remote revoke.
  server_->faults().clear();
  rejected.remaining = 2;
  server_->faults().add(rejected);
  events_.clear();
  // The callback changes nothing; it makes awaited() insist that the verdict went through the
  // pause.
  awaited([&] { manager_->confirmSessionVerdict(); }, [] {});
  EXPECT_EQ(published(), (Published{false, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(signOutRequests(), 0u);
  EXPECT_EQ(linesContaining("notice session_verdict_ended action=logout"), 1u);
  EXPECT_EQ(linesContaining("logout_started remote_revoke=false"), 1u);
  EXPECT_FALSE(stored("user-id"));
}

TEST_F(AuthManagerTest, AccessTokenFailuresBecomeAuthErrors) {
  using Kind = AuthError::Kind;
  struct Case {
    const char* name;
    std::exception_ptr error;
    Kind result;
    bool clearsIdentity;
    // Set for the one error that the mapping does not know, which is logged because refreshFailed
    // alone would hide its cause.
    bool logged;
  };
  const Case cases[] = {
      {"not authenticated", std::make_exception_ptr(AccessTokenProviderError::notAuthenticated()), Kind::notAuthenticated,
       true, false},
      {"refresh failed", std::make_exception_ptr(AccessTokenProviderError::refreshFailed()), Kind::refreshFailed, false, false},
      {"invalid response", std::make_exception_ptr(AccessTokenProviderError::invalidResponse()), Kind::refreshFailed, false,
       false},
      {"locked", std::make_exception_ptr(AccessTokenProviderError::locked()), Kind::keychainLocked, false, false},
      {"network", std::make_exception_ptr(AccessTokenProviderError::network(std::make_exception_ptr(std::runtime_error("x")))),
       Kind::networkError, false, false},
      {"anything else", std::make_exception_ptr(std::runtime_error("disk on fire")), Kind::refreshFailed, false, true},
  };
  auto d = dependencies();
  // The loader reads this by reference on the task's thread. Each pass sets it before the task
  // starts, so one manager serves the whole table.
  std::exception_ptr next;
  d.loadAccessToken = [&](std::stop_token) -> crypto::SecretBytes { std::rethrow_exception(next); };
  make(std::move(d));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogBackend::shared().clearRing();
    // Signs in again on each pass, because the notAuthenticated case clears the published identity
    // and the later cases need one to keep.
    onMain([&] { ASSERT_TRUE(manager_->signIn("a", "r", "user-1", "mac-1", std::nullopt)); });
    next = c.error;
    std::optional<AuthError> thrown;
    awaited([&] {
      try {
        (void)manager_->accessToken({});
      } catch (const AuthError& e) {
        thrown = e;
      }
    });
    ASSERT_TRUE(thrown);
    EXPECT_EQ(thrown->kind(), c.result);
    EXPECT_EQ(manager_->isAuthenticated().get(), !c.clearsIdentity);
    if (c.clearsIdentity) {
      EXPECT_EQ(published(), (Published{false, std::nullopt, std::nullopt, std::nullopt}));
    }
    // Holds for notAuthenticated too: it clears the published copies and leaves the stored items
    // to a real sign-out.
    EXPECT_TRUE(stored("access-token")) << "the keychain is untouched";
    EXPECT_EQ(linesContaining("error auth_token_load_failed error_code=unexpected_provider_error error="), c.logged ? 1u : 0u);
  }
  EXPECT_EQ(AuthError(Kind::keychainLocked).errorDescription(), "Keychain locked. Unlock your Mac to continue.");
  EXPECT_EQ(AuthError(Kind::networkError).errorDescription(),
            "Network error while refreshing your session. Please try again.");
  EXPECT_EQ(AuthError(Kind::refreshFailed).errorDescription(), "Token refresh failed.");
}

TEST_F(AuthManagerTest, ReauthenticationMessages) {
  make();
  using Kind = AuthError::Kind;
  // The unlock text is shorter than the description of AuthError's keychainLocked, "Keychain
  // locked. Unlock your Mac to continue.", so the message can't simply be taken from
  // errorDescription().
  const std::optional<std::string> required = "Authentication required.", unlock = "Unlock your Mac to continue.";
  // The same meaning can arrive as an AuthError or as the token provider's own error, and both
  // must give the same message. Failures that a retry may cure give none.
  const std::pair<std::exception_ptr, std::optional<std::string>> cases[] = {
      {std::make_exception_ptr(AuthError(Kind::notAuthenticated)), required},
      {std::make_exception_ptr(AuthError(Kind::keychainLocked)), unlock},
      {std::make_exception_ptr(AuthError(Kind::refreshFailed)), std::nullopt},
      {std::make_exception_ptr(AuthError(Kind::networkError)), std::nullopt},
      {std::make_exception_ptr(AccessTokenProviderError::notAuthenticated()), required},
      {std::make_exception_ptr(AccessTokenProviderError::locked()), unlock},
      {std::make_exception_ptr(AccessTokenProviderError::refreshFailed()), std::nullopt},
      {std::make_exception_ptr(AccessTokenProviderError::network(nullptr)), std::nullopt},
      {std::make_exception_ptr(std::runtime_error("other")), std::nullopt},
  };
  for (const auto& [error, message] : cases) {
    EXPECT_EQ(manager_->reauthenticationMessage(error), message) << core::bridgeError(error).description;
  }
}

TEST_F(AuthManagerTest, ASignOutRevokesFirstThenStopsCleansAndEmptiesTheKeychainBeforeItPublishes) {
  make();
  const auto session = developerSession("ada", "mac-1");
  onMain([&] { ASSERT_TRUE(manager_->signIn(session.accessToken, session.refreshToken, session.userID, "mac-1", "a@x.example")); });
  KeychainHelper::saveDeviceKey("device-private-key", "mac-1");
  // Both sync keys are filed under the user id and the device key under the device id, so a
  // sign-out has to read these ids before it deletes them.
  KeychainHelper::saveSyncKey(crypto::SymmetricKey::generate().value(), session.userID);
  KeychainHelper::savePendingSyncKey(crypto::SymmetricKey::generate().value(), session.userID);
  KeychainHelper::saveAppleUserIdentifier("apple-sub");
  // Removes the traces of the sign-in, so that the exact lists below hold the sign-out's steps
  // alone.
  events_.clear();
  LogBackend::shared().clearRing();

  std::vector<std::string> seenByObserver;
  // dropFirst() skips the current value, so the sink sees changes only. It looks into the keychain
  // at the moment of the change, which shows whether credentials were still there when observers
  // learned of the sign-out. The subscription is held in a variable so that it lasts through the
  // sign-out.
  auto watching = manager_->isAuthenticated().publisher().dropFirst().sink([&](bool value) {
    seenByObserver.push_back(std::string(value ? "true" : "false") + (stored("access-token") || stored("refresh-token") ||
                                                                              stored("sync-key-" + session.userID)
                                                                          ? " with credentials"
                                                                          : " keychain empty"));
  });
  awaited([&] { manager_->logoutRevokedDevice(); });

  const auto signOuts = devserver::requestsTo(*server_, kSignOutPath);
  ASSERT_EQ(signOuts.size(), 1u);
  EXPECT_NE(signOuts[0].bodyStart.find(session.refreshToken), std::string::npos);
  const std::string& u = session.userID;
  // The order matters: the service call precedes the sync stop, and the stop precedes the
  // clean-up, so that no running sync can write user data back after it was removed.
  EXPECT_EQ(events(), (std::vector<std::string>{"resetForLogout", "stopSyncRun signOutRequests=1", "clearOnboardingDeck",
                                                "clearEmbeddingState:" + u, "deletePendingEmbeddingBundles:" + u,
                                                "clearBootstrapSessions:" + u, "clearBootstrapStaging:" + u,
                                                "clearEmbeddingTelemetry:" + u}));
  EXPECT_EQ(authLines(), (std::vector<std::string>{"notice logout_started remote_revoke=true",
                                                   "notice logout_background_work_stopped action=clean_local_account_data",
                                                   "notice logout_completed"}));
  EXPECT_EQ(seenByObserver, std::vector<std::string>{"false keychain empty"});
  EXPECT_EQ(published(), (Published{false, std::nullopt, std::nullopt, std::nullopt}));
  for (const char* gone : {"access-token", "refresh-token", "user-id", "apple-user-id", "apple-email", "device-key-mac-1"}) {
    EXPECT_FALSE(stored(gone)) << gone;
  }
  EXPECT_FALSE(stored("sync-key-" + u));
  EXPECT_FALSE(stored("sync-key-pending-" + u));
  // The remembered answer about the sync key must go as well as the item itself.
  EXPECT_EQ(KeychainHelper::cachedSyncKeyPresence(u), std::nullopt);
  EXPECT_EQ(KeychainHelper::loadDeviceId(), "mac-1") << "the Mac keeps its device id";
}

TEST_F(AuthManagerTest, SignOutsWithoutAUserIdOrARefreshToken) {
  make();
  KeychainHelper::saveAccessToken("a1");
  KeychainHelper::saveRefreshToken("r1");
  KeychainHelper::saveDeviceId("mac-1");
  // With the flag set, the refresh token is stored but unreadable, so the revoke that logout(true)
  // asks for has nothing to send.
  KeychainHelper::setRefreshCredentialRejectedFlag();  // token reads report no data
  keychain_->resetCounters();
  // The manager was made while the keychain was empty, so it is already signed out. The sign-out
  // still goes through, working from the stored items.
  awaited([&] { manager_->logout(true); });
  EXPECT_EQ(signOutRequests(), 0u) << "no refresh token can be read";
  // The onboarding deck belongs to no user id: it goes all the same.
  EXPECT_EQ(events(), (std::vector<std::string>{"resetForLogout", "stopSyncRun signOutRequests=0", "clearOnboardingDeck"}));
  EXPECT_EQ(linesContaining("logout_background_work_stopped action=clean_local_account_data"), 1u);
  EXPECT_FALSE(stored("access-token"));
  EXPECT_FALSE(stored("refresh-token"));
  EXPECT_FALSE(KeychainHelper::refreshCredentialRejectedFlag());
  // No sync key was stored here, so its absence would prove nothing. The test looks at the
  // removals attempted instead: without a user id, none may concern a sync key.
  for (const auto& account : keychain_->accountsCalled(Operation::remove)) {
    EXPECT_FALSE(account && account->starts_with("sync-key")) << *account;
  }
  EXPECT_EQ(linesContaining("logout_completed"), 1u);
}

TEST_F(AuthManagerTest, ATokenDeletionThatFailsPartWayGoesOnAndNamesWhatIsLeft) {
  make();
  KeychainHelper::saveAccessToken("a1");
  KeychainHelper::saveRefreshToken("secret-refresh-token");
  KeychainHelper::saveUserId("user-1");
  KeychainHelper::saveAppleUserIdentifier("apple-sub");
  KeychainHelper::saveEmail("a@x.example");
  KeychainHelper::setRefreshCredentialRejectedFlag();
  // Given without a count, this failure meets each attempt, so the token outlasts the second pass
  // as well.
  keychain_->fail(Operation::remove, "refresh-token", kKeychainServiceFailure);
  awaited([&] { manager_->logout(false); });

  EXPECT_TRUE(stored("refresh-token"));
  for (const char* gone : {"access-token", "user-id", "apple-user-id", "apple-email"}) EXPECT_FALSE(stored(gone)) << gone;
  EXPECT_TRUE(KeychainHelper::refreshCredentialRejectedFlag()) << "the flag keeps the leftover token unusable";
  EXPECT_EQ(linesContaining("error logout_tokens_delete_failed remaining=refresh-token error="), 1u);
  for (const std::string& line : authLines()) EXPECT_EQ(line.find("secret-refresh-token"), std::string::npos) << line;
  // A leftover item does not keep the user signed in: the published identity is cleared all the
  // same.
  EXPECT_EQ(published(), (Published{false, std::nullopt, std::nullopt, std::nullopt}));

  // A failure that does not come back: the second pass removes everything and clears the flag.
  keychain_->clearFailures();
  // The first sign-out deleted the user id, so it is put back to give this one something to remove
  // besides the leftover refresh token.
  KeychainHelper::saveUserId("user-1");
  // The final 1 limits the failure to a single removal, so the first pass fails and the second
  // succeeds.
  keychain_->fail(Operation::remove, "access-token", kKeychainServiceFailure, 1);
  LogBackend::shared().clearRing();
  awaited([&] { manager_->logout(false); });
  for (const char* gone : {"access-token", "refresh-token", "user-id"}) EXPECT_FALSE(stored(gone)) << gone;
  EXPECT_FALSE(KeychainHelper::refreshCredentialRejectedFlag());
  // A failure cured by the second pass leaves no item to name, so no error is logged.
  EXPECT_EQ(linesContaining("logout_tokens_delete_failed"), 0u);
}

}  // namespace
}  // namespace pandrel::account
