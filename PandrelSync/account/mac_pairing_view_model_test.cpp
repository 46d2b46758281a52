// The Mac's pairing view model against the stand-in service (in-process, 127.0.0.1) in virtual
// time: its phone claims the sessions, faults are injected there, and a scripted key exchange
// records what it was asked to deliver.
#include "account/mac_pairing_view_model.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "account/main_queue_driving.h"
#include "account/pairing_service.h"
#include "common/v1/common.pandrel.h"
#include "core/access_token_provider.h"
#include "core/connect/curl_http_client.h"
#include "core/device_facts.h"
#include "core/keychain_error.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "core/server_configuration.h"
#include "crypto/encoding.h"
#include "devices/v1/pairing.pandrel.h"
#include "devserver_test_support.h"
#include "runtime/manual_queue.h"
#include "runtime/settings_store.h"
#include "runtime/task.h"
#include "sync/sync_key_manager.h"

#include <nlohmann/json.hpp>

namespace pandrel::account {
namespace {

namespace devs = pandrel::devices::v1;
using devserver::Fault;
using namespace std::chrono_literals;
using Operation = InMemoryKeychainBackend::Operation;
using VM = MacPairingViewModel;

// The request path of one pairing method: pathOf("StartMacPairing") gives
// "/pandrel.devices.v1.PairingService/StartMacPairing". Request counts and injected faults both go
// through it, so they always mean the same endpoint.
std::string pathOf(const std::string& method) { return "/pandrel.devices.v1.PairingService/" + method; }

// The key exchange as the test scripts it: each call is recorded; a call fails while failures are
// left, and waits while the gate is closed.
class ScriptedKeyExchange {
 public:
  // Plain copies of the arguments. The secret types are passed by reference for the length of the
  // call, and strings and byte vectors can be compared with == after it has ended.
  struct Call {
    std::string iosDeviceId, userId, accessToken;
    std::optional<std::string> secret;
    std::vector<std::uint8_t> key;
  };

  // The closure captures this object, so the object must outlive the view model that holds the
  // closure. The fixture sees to that by releasing the view model in TearDown, before any member
  // is destroyed.
  VM::KeyExchange closure() {
    return [this](const std::string& iosDeviceId, const std::string& userId, const crypto::SecretBytes& accessToken,
                  const std::optional<std::string>& secret, const crypto::SymmetricKey& key, std::stop_token) {
      // One lock covers the recording, the gate and the failure count. The wait below releases it,
      // so the test thread can still open the gate or read the calls while a delivery is held.
      std::unique_lock lock(mutex_);
      calls_.push_back(
          {iosDeviceId, userId, std::string(accessToken.view()), secret, {key.bytes().begin(), key.bytes().end()}});
      // Announced before the gate is waited on: waitForCalls() can then return while this delivery
      // is still in progress, which is what lets a test act in the middle of a confirmation.
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      // Checked only after the gate, and after the call was recorded, so a failed delivery appears
      // in calls() too. One failure followed by a successful retry therefore leaves two entries.
      if (failures_ > 0) {
        --failures_;
        throw std::runtime_error("the phone's key could not be published");
      }
    };
  }
  // Sets the number of failures still to come rather than adding to it. After failNext(1) the next
  // delivery throws and the one after it succeeds.
  void failNext(int times) {
    std::lock_guard lock(mutex_);
    failures_ = times;
  }
  // A closed gate holds each delivery until it is opened again; the closure ignores its stop
  // token, so cancelling the confirmation does not free it. A test that closes the gate has to
  // reopen it before waiting for the task.
  void setOpen(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }
  // Counts the calls since construction, not new ones, so a delivery that arrived before this was
  // called is not missed. Gives up after 10 s of real time and returns false.
  bool waitForCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return calls_.size() >= count; });
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  int failures_ = 0;
  bool open_ = true;
};

// Each test runs against a real HTTP service with its own data folder and keychain. The test
// thread plays the main queue: nothing posted there runs until a helper serves it, and time moves
// only when a test advances the clock.
class MacPairingViewModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::DevServerOptions options;
    options.phoneName = "Ada's iPhone";
    server_ = devserver::startDevServer(folder_.path() / "data", std::move(options));
    settings_ = std::make_unique<runtime::SettingsStore>(folder_.path() / "settings.json");
    // The keychain helper is global to the process, so every test points it at its own empty
    // in-memory backend before anything can read an identity from it.
    KeychainHelper::configure(keychain_, *settings_);
    // Poll retries are logged at debug level and would be missing from the ring at the info level
    // TearDown restores. The ring is shared between tests, so it is emptied to keep the line
    // counts exact.
    LogBackend::shared().setMinimumLevel(LogLevel::debug);
    LogBackend::shared().clearRing();
  }
  // The view model goes first, which cancels its poll; the service is stopped last, after those
  // who talk to it have been released.
  void TearDown() override {
    vm_.reset();
    onMain([&] { auth_.reset(); });
    LogBackend::shared().setMinimumLevel(LogLevel::info);
    server_->stop();
  }

  // Builds a signed-out AuthManager on the main queue. Its change callback counts into signIns_,
  // which is how the tests tell a single sign-in from one before and one after the delivery.
  AuthManager& makeAuth() {
    AuthManager::Dependencies d;
    d.baseURL = server_->baseURL();
    d.session = session_;
    d.mainQueue = main_;
    d.loadAccessToken = [](std::stop_token) { return KeychainHelper::loadAccessTokenSecret(); };
    d.authenticationChanged = [this] { ++signIns_; };
    d.resetForLogout = [] {};
    onMain([&] { auth_ = AuthManager::create(std::move(d)); });
    return *auth_;
  }
  // Keeps an AuthManager the test has already made, so a test that needs a Mac signed in
  // beforehand calls makeAuth() and signs in first.
  VM& makeViewModel() {
    if (!auth_) makeAuth();
    vm_ = VM::create(PairingClient(server_->baseURL(), session_), [] { return std::string("Workshop Mac"); },
                     keyExchange_.closure(), main_);
    return *vm_;
  }

  void onMain(const std::function<void()>& fn) { testing::onMain(*main_, fn); }
  // Evaluates `fn` on the main queue and hands the result to the test thread. The optional allows
  // result types without a default constructor. The lambdas passed here return by value, so the
  // caller gets a copy and not a reference into state that may change later.
  template <class F>
  auto readMain(F fn) {
    std::optional<std::invoke_result_t<F&>> out;
    onMain([&] { out.emplace(fn()); });
    return std::move(*out);
  }
  // Runs `fn` on a task while the test serves the main queue.
  void awaited(const std::function<void()>& fn) {
    // The awaited operations block their thread and hop to the main queue, which is this very
    // thread, so they run on a task while this thread serves the queue.
    auto task = runtime::spawn([fn] { fn(); });
    testing::driveUntilFinished(*main_, task);
    task.get();
  }
  void start() { awaited([&] { vm_->startPairing(*auth_); }); }
  // Returns only when the confirmation has ended. Tests that need to look in while one is running
  // spawn confirmPairing() themselves.
  void confirm() { awaited([&] { vm_->confirmPairing(*auth_); }); }

  // Lets one poll run: moves the clock past the wait and serves the main queue until the polling
  // task sleeps again or has ended.
  void onePoll() {
    // The poll must already be waiting before the clock moves. If it set its timer after the
    // advance, the timer would be due 2 s past the new time and this poll would never happen.
    ASSERT_TRUE(clock_->waitForPendingTimers(1));
    clock_->advance(VM::kPollInterval);
    // The status request goes over a real socket and takes real time, so the queue is served in
    // slices of 10 ms, at most 800 of them, about 8 s.
    for (int i = 0; i < 800; ++i) {
      main_->waitAndRun(10ms);
      // A poll that found the session pending sets a new timer; one that found it claimed or
      // expired ends the task without a timer. Either shows that the poll is complete.
      if (vm_->pollingTask().isFinished() || clock_->pendingTimerCount() > 0) return;
    }
    FAIL() << "the poll never came back";
  }
  // The phone claims the current session, then one poll sees it.
  void claimAndPoll() {
    // The confirmation token is not published by itself, so it is read from the link, as a phone
    // that scanned the code would do.
    const auto [code, url] = readMain([&] { return std::pair(*vm_->shortCode().get(), *vm_->pairingURL()); });
    const auto link = PairingService::parsePairingURL(*core::URL::parse(url));
    ASSERT_TRUE(link && link->confirmationToken);
    // The claim is made while the poll sleeps, so the single poll that follows is the first to see
    // it.
    server_->phoneClaim(code, *link->confirmationToken);
    onePoll();
  }
  void startAndReachPrompt() {
    start();
    claimAndPoll();
    ASSERT_TRUE(vm_->showingConfirmation().get());
  }

  std::size_t calls(const std::string& method) const {
    return devserver::requestsTo(*server_, pathOf(method)).size();
  }
  void inject(const std::string& method, Fault fault) {
    fault.path = pathOf(method);
    server_->faults().add(std::move(fault));
  }
  // Answers the next request to `method` with this serialized message as a successful reply, so
  // the client decodes it like a real one. This produces replies the service would not give
  // itself; with `remaining` at 1 the request after it reaches the service again.
  void injectReply(const std::string& method, const std::string& body) {
    Fault fault;
    fault.kind = Fault::Kind::status;
    fault.status = 200;
    fault.statusGiven = true;
    fault.body = body;
    fault.contentType = "application/proto";
    fault.remaining = 1;
    inject(method, std::move(fault));
  }
  void injectStatus(const std::string& method, int status, std::optional<int> times = 1) {
    Fault fault;
    fault.kind = Fault::Kind::status;
    fault.status = status;
    fault.statusGiven = true;
    fault.remaining = times;
    inject(method, std::move(fault));
  }
  // Matches part of the message, so a text such as "pairing_failed stage=start" also counts lines
  // that carry more fields after it. The count runs from the last clearRing().
  std::size_t pairingLines(std::string_view text) const {
    std::size_t n = 0;
    for (const LogEntry& entry : LogBackend::shared().recentEntries()) {
      if (entry.category == "pairing" && entry.message.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  // Declared first and so destroyed last, after the server and the settings store that keep their
  // files in it.
  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  std::shared_ptr<connect::HTTPClient> session_ = std::make_shared<connect::CurlHTTPClient>();
  std::shared_ptr<InMemoryKeychainBackend> keychain_ = std::make_shared<InMemoryKeychainBackend>();
  std::unique_ptr<runtime::SettingsStore> settings_;
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  // Built on clock_, the same clock the tests advance. The view model times its polls by its main
  // queue's clock, so advancing clock_ is what wakes them.
  std::shared_ptr<runtime::ManualQueue> main_ = std::make_shared<runtime::ManualQueue>(clock_);
  std::shared_ptr<AuthManager> auth_;
  std::shared_ptr<VM> vm_;
  ScriptedKeyExchange keyExchange_;
  std::atomic<int> signIns_{0};
};

TEST_F(MacPairingViewModelTest, PairsFromStartToSignedInWithTheKeyDelivered) {
  makeViewModel();
  start();
  // All three values are read in one visit to the main queue, so they belong to the same session.
  const auto [code, url, deviceId] = readMain(
      [&] { return std::tuple(*vm_->shortCode().get(), vm_->pairingURL().value_or(""), *vm_->deviceId()); });
  EXPECT_FALSE(vm_->isGenerating().get());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(url.rfind(core::ServerConfiguration::pairingQRCodeBaseURL(), 0), 0u) << url;
  // The token and the secret follow the '#'. HTTP clients do not send the fragment, so opening the
  // link does not pass them to the web server.
  EXPECT_NE(url.find("/p/" + code + "#t="), std::string::npos) << url;
  EXPECT_NE(url.find("&s="), std::string::npos) << url;
  // A Mac without a stored identity or device id gets a new upper-case UUID, saved.
  EXPECT_TRUE(std::regex_match(deviceId, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << deviceId;
  EXPECT_EQ(KeychainHelper::loadDeviceId(), deviceId);
  EXPECT_EQ(pairingLines("pairing_started platform=macos"), 1u);
  EXPECT_EQ(pairingLines("pairing_session_created"), 1u);

  // Two polls of an unclaimed session: each costs exactly one request, and neither ends the
  // polling nor shows the prompt.
  onePoll();
  onePoll();
  EXPECT_EQ(calls("GetPairingStatus"), 2u);
  EXPECT_FALSE(vm_->showingConfirmation().get());
  claimAndPoll();
  EXPECT_TRUE(vm_->pollingTask().isFinished());
  EXPECT_TRUE(vm_->showingConfirmation().get());
  EXPECT_EQ(vm_->pairingDeviceName().get(), "Ada's iPhone");
  EXPECT_EQ(vm_->pairingAppleEmail().get(), std::string(devserver::kPhoneEmail));

  confirm();
  const auto& phone = server_->phone();
  ASSERT_EQ(keyExchange_.calls().size(), 1u);
  // Must be a copy: calls() returns a temporary vector, and a reference to its element would
  // dangle after this statement.
  const auto call = keyExchange_.calls()[0];
  EXPECT_EQ(call.iosDeviceId, phone.deviceID);
  EXPECT_EQ(call.userId, phone.userID);
  EXPECT_EQ(call.key.size(), 32u);
  const auto link = PairingService::parsePairingURL(*core::URL::parse(url));
  // The secret handed to the key exchange is the one the link carried before the confirmation. The
  // phone knows it only from the link, so the two have to agree for the phone to unwrap the key.
  EXPECT_EQ(call.secret, link->pairingSecret);
  // Not signed in before: the access token is the confirmed one, and the sign-in comes once, after
  // the delivery.
  EXPECT_EQ(call.accessToken, KeychainHelper::loadAccessToken());
  EXPECT_EQ(signIns_.load(), 1);
  EXPECT_TRUE(auth_->isAuthenticated().get());
  EXPECT_EQ(auth_->userId().get(), phone.userID);
  EXPECT_EQ(auth_->deviceId().get(), deviceId);
  EXPECT_EQ(auth_->email().get(), std::string(devserver::kPhoneEmail));
  EXPECT_TRUE(vm_->isPaired().get());
  EXPECT_FALSE(vm_->isConfirming().get());
  EXPECT_EQ(vm_->pairedIPhoneDeviceId().get(), phone.deviceID);
  EXPECT_EQ(vm_->confirmationError().get(), std::nullopt);
  // Success drops the pending key, since nothing is left to retry, while the confirmed pairing
  // stays.
  EXPECT_TRUE(readMain([&] { return !vm_->pendingSyncKey().has_value() && vm_->confirmedPairing().has_value(); }));
  EXPECT_EQ(pairingLines("pairing_completed sync_key_delivered=true"), 1u);
}

TEST_F(MacPairingViewModelTest, ConfirmingWithoutASessionOnlySaysInformationIsMissing) {
  makeViewModel();
  confirm();
  EXPECT_EQ(vm_->confirmationError().get(), std::string(VM::kMissingInformationMessage));
  EXPECT_FALSE(vm_->isConfirming().get());
  EXPECT_FALSE(vm_->isPaired().get());
  // Problems with starting and polling go to errorMessage, problems with confirming to
  // confirmationError. A failed confirmation must not show up in the first.
  EXPECT_EQ(vm_->errorMessage().get(), std::nullopt);
  EXPECT_EQ(calls("ConfirmPairing"), 0u);
  EXPECT_TRUE(keyExchange_.calls().empty());
}

TEST_F(MacPairingViewModelTest, ConfirmationFailuresLeaveNothingConfirmed) {
  makeViewModel();
  startAndReachPrompt();

  // A reply naming no phone cannot be used.
  devs::ConfirmPairingResponse noPhone;
  // Everything but the phone's device id is filled in, so its absence is the only reason left to
  // refuse the reply.
  noPhone.mutable_session()->set_user_id("U");
  noPhone.mutable_session()->set_access_token("A");
  noPhone.mutable_session()->set_refresh_token("R");
  injectReply("ConfirmPairing", noPhone.SerializeAsString());
  confirm();
  EXPECT_EQ(vm_->confirmationError().get(), std::string(VM::kConfirmFailedPrefix) + "The response could not be parsed.");
  EXPECT_FALSE(vm_->isConfirming().get());
  // Since nothing was kept, the next confirm() asks the server again instead of going straight to
  // the delivery.
  EXPECT_FALSE(readMain([&] { return vm_->confirmedPairing().has_value(); }));
  EXPECT_TRUE(keyExchange_.calls().empty());

  // A stale code asks for a new one.
  Fault stale;
  // A failed precondition with the conflict reason is read as an expired code. It gets its own
  // message and the new-code flag instead of the general "Failed to confirm pairing" text.
  stale.kind = Fault::Kind::connectError;
  stale.code = rpc::Code::failedPrecondition;
  stale.reason = common::v1::ERROR_REASON_COMMON_CONFLICT;
  stale.remaining = 1;
  inject("ConfirmPairing", stale);
  confirm();
  EXPECT_TRUE(vm_->needsNewPairingCode().get());
  EXPECT_EQ(vm_->confirmationError().get(), std::string(VM::kCodeExpiredMessage));
  EXPECT_EQ(pairingLines("pairing_failed stage=confirmation error_code=session_expired"), 1u);

  // A new start clears the flag and the message.
  start();
  EXPECT_FALSE(vm_->needsNewPairingCode().get());
  EXPECT_EQ(vm_->confirmationError().get(), std::nullopt);
  EXPECT_FALSE(vm_->isPaired().get());
  EXPECT_FALSE(auth_->isAuthenticated().get());
}

TEST_F(MacPairingViewModelTest, AFailedDeliveryIsRetriedWithTheSameKeyWithoutConfirmingAgain) {
  makeViewModel();
  startAndReachPrompt();
  keyExchange_.failNext(1);
  confirm();
  EXPECT_TRUE(vm_->needsKeyExchangeRetry().get());
  EXPECT_EQ(vm_->confirmationError().get(), std::string(VM::kKeyDeliveryFailedMessage));
  EXPECT_FALSE(vm_->isPaired().get());
  EXPECT_FALSE(auth_->isAuthenticated().get());
  // On a Mac that was signed out, the sign-in waits for a successful delivery, so a failed one
  // must not have touched the account.
  EXPECT_EQ(signIns_.load(), 0);

  confirm();
  // Still one after two confirmations: the second went straight to the delivery with the tokens
  // kept from the first.
  EXPECT_EQ(calls("ConfirmPairing"), 1u);
  const auto sent = keyExchange_.calls();
  ASSERT_EQ(sent.size(), 2u);
  // A delivery that looks failed here may still have reached the phone. Sending the same key again
  // keeps both sides equal in either case.
  EXPECT_EQ(sent[0].key, sent[1].key);
  EXPECT_TRUE(vm_->isPaired().get());
  EXPECT_FALSE(vm_->needsKeyExchangeRetry().get());
  EXPECT_EQ(signIns_.load(), 1);
}

TEST_F(MacPairingViewModelTest, AConfirmationAskedForWhileOneRunsReturnsAtOnce) {
  makeViewModel();
  startAndReachPrompt();
  // Holds the first confirmation inside its delivery, after its server confirmation, so the second
  // one is certain to overlap it.
  keyExchange_.setOpen(false);
  auto first = runtime::spawn([&] { vm_->confirmPairing(*auth_); });
  ASSERT_TRUE(keyExchange_.waitForCalls(1));
  confirm();  // returns while the first still delivers
  keyExchange_.setOpen(true);
  testing::driveUntilFinished(*main_, first);
  // A second run that got past the guard would show up here as another server confirmation, or
  // below as another delivery.
  EXPECT_EQ(calls("ConfirmPairing"), 1u);
  EXPECT_EQ(keyExchange_.calls().size(), 1u);
  EXPECT_TRUE(vm_->isPaired().get());
}

TEST_F(MacPairingViewModelTest, ASignInThatCannotBeSavedIsNoPairingUntilRetried) {
  makeViewModel();
  startAndReachPrompt();
  // The refresh token is stored by the sign-in that follows the delivery, so the confirmation
  // fails at its last step, when the key exchange has already succeeded.
  keychain_->fail(Operation::add, "refresh-token", kKeychainServiceFailure);
  confirm();
  EXPECT_FALSE(vm_->isPaired().get());
  EXPECT_FALSE(vm_->isConfirming().get());
  EXPECT_EQ(vm_->confirmationError().get(), std::string(VM::kSignInNotSavedMessage));
  EXPECT_FALSE(auth_->isAuthenticated().get());
  // Both are needed for the retry: the tokens to sign in without another server confirmation, the
  // key to deliver the same one again.
  EXPECT_TRUE(readMain([&] { return vm_->confirmedPairing().has_value() && vm_->pendingSyncKey().has_value(); }));
  EXPECT_EQ(pairingLines("pairing_completed"), 0u);

  keychain_->clearFailures();
  confirm();
  EXPECT_TRUE(vm_->isPaired().get());
  EXPECT_TRUE(auth_->isAuthenticated().get());
  EXPECT_EQ(calls("ConfirmPairing"), 1u);
  const auto sent = keyExchange_.calls();
  // The retry repeats the delivery although the first one went through, which does no harm because
  // the key is the same.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].key, sent[1].key);
}

TEST_F(MacPairingViewModelTest, AMacAlreadySignedInSignsInBeforeAndAfterTheDelivery) {
  makeAuth();
  onMain([&] { ASSERT_TRUE(auth_->signIn("old-access", "old-refresh", "old-user", "MAC-SIGNED-IN", std::nullopt)); });
  // Discards the count of the sign-in made just above, so the 2 expected below comes from the
  // confirmation alone.
  signIns_ = 0;
  makeViewModel();
  startAndReachPrompt();
  // The signed-in identity's device id is the one used.
  EXPECT_EQ(readMain([&] { return *vm_->deviceId(); }), "MAC-SIGNED-IN");
  confirm();
  EXPECT_EQ(signIns_.load(), 2);
  ASSERT_EQ(keyExchange_.calls().size(), 1u);
  // The key goes with the new account's token, stored by the first sign-in.
  EXPECT_EQ(keyExchange_.calls()[0].accessToken, KeychainHelper::loadAccessToken());
  EXPECT_NE(keyExchange_.calls()[0].accessToken, "old-access");
  EXPECT_EQ(auth_->userId().get(), server_->phone().userID);
}

// A refresh while the key is delivered (the sync run asking for a token, say) rotates the refresh
// token the confirmation returned: the Mac ends signed in with the tokens the keychain holds now,
// not the confirmed ones the service has stopped honouring.
TEST_F(MacPairingViewModelTest, ARefreshDuringTheDeliveryLeavesTheMacSignedInWithTheRotatedTokens) {
  makeAuth();
  onMain([&] { ASSERT_TRUE(auth_->signIn("old-access", "old-refresh", "old-user", "MAC-SIGNED-IN", std::nullopt)); });
  makeViewModel();
  startAndReachPrompt();
  // Keeps the delivery open so that the refresh below falls between the sign-in before it and the
  // sign-in after it.
  keyExchange_.setOpen(false);
  auto confirming = runtime::spawn([&] { vm_->confirmPairing(*auth_); });
  ASSERT_TRUE(keyExchange_.waitForCalls(1));
  // The Mac was signed in, so the confirmed tokens were stored before the delivery began; this
  // reads the refresh token the confirmation returned.
  const std::string confirmedRefresh = KeychainHelper::loadRefreshToken();
  const std::string refreshedAccess(core::AccessTokenProvider::refreshAccessToken(server_->baseURL(), session_, 0).view());
  const std::string rotatedRefresh = KeychainHelper::loadRefreshToken();
  // Without a rotation the old and new tokens would be equal, and the checks below could not tell
  // which one was kept.
  ASSERT_NE(rotatedRefresh, confirmedRefresh);
  keyExchange_.setOpen(true);
  testing::driveUntilFinished(*main_, confirming);

  EXPECT_TRUE(vm_->isPaired().get()) << vm_->confirmationError().get().value_or("");
  EXPECT_TRUE(auth_->isAuthenticated().get());
  EXPECT_EQ(auth_->userId().get(), server_->phone().userID);
  EXPECT_EQ(KeychainHelper::loadAccessToken(), refreshedAccess);
  // If the second sign-in wrote back the confirmed tokens it had been given, the keychain would
  // hold confirmedRefresh here and the next refresh would fail.
  EXPECT_EQ(KeychainHelper::loadRefreshToken(), rotatedRefresh);
  // The stored refresh token is one the service still takes.
  EXPECT_NO_THROW(core::AccessTokenProvider::refreshAccessToken(server_->baseURL(), session_, 0));
  // The refresh rotated the token once more, so it really was accepted by the service.
  EXPECT_NE(KeychainHelper::loadRefreshToken(), rotatedRefresh);
}

TEST_F(MacPairingViewModelTest, TheStoredDeviceIdIsReusedWhenNoOneIsSignedIn) {
  KeychainHelper::saveDeviceId("MAC-STORED");
  makeViewModel();
  start();
  EXPECT_EQ(readMain([&] { return *vm_->deviceId(); }), "MAC-STORED");
  EXPECT_EQ(devserver::requestsTo(*server_, pathOf("StartMacPairing")).size(), 1u);
}

TEST_F(MacPairingViewModelTest, ClaimedSessionWithoutMetadataShowsAGenericPhone) {
  makeViewModel();
  start();
  // Set before the claim, because the session's details are requested in the same poll that sees
  // it claimed.
  injectStatus("GetPairingSession", 503);
  claimAndPoll();
  // The name and e-mail only help the user recognise the phone. Failing to load them still leads
  // to the prompt, with "iPhone" as the name and no e-mail.
  EXPECT_TRUE(vm_->showingConfirmation().get());
  EXPECT_EQ(vm_->pairingDeviceName().get(), "iPhone");
  EXPECT_EQ(vm_->pairingAppleEmail().get(), std::nullopt);
  EXPECT_EQ(pairingLines("pairing_device_metadata_failed action=show_generic_device"), 1u);
}

TEST_F(MacPairingViewModelTest, PollingEndsOnlyForExpiredOrUnknownSessions) {
  makeViewModel();
  // Transport and server failures are retried every 2 s, logged at debug level only.
  start();
  // The two faults are used up one request at a time: one poll loses its connection, the other
  // gets a 500, and the poll in claimAndPoll() reaches the service again.
  Fault drop;
  drop.kind = Fault::Kind::drop;
  drop.remaining = 1;
  inject("GetPairingStatus", drop);
  injectStatus("GetPairingStatus", 500);
  onePoll();
  onePoll();
  EXPECT_FALSE(vm_->pollingTask().isFinished());
  EXPECT_EQ(pairingLines("pairing_poll_retry reason=request_failed"), 2u);
  // A retried failure is not shown to the user; only the end of the session is.
  EXPECT_EQ(vm_->errorMessage().get(), std::nullopt);
  claimAndPoll();
  EXPECT_TRUE(vm_->showingConfirmation().get());

  // Expired (the service's clock past the session's life) and not found end it alike.
  const struct {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"expired", [&] { server_->clock().advance(std::chrono::seconds(601)); }},
      {"notFound",
       [&] {
         devs::GetPairingStatusResponse reply;
         reply.set_status(devs::PAIRING_STATUS_NOT_FOUND);
         injectReply("GetPairingStatus", reply.SerializeAsString());
       }},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so the count of 1 below cannot include the previous case's line.
    LogBackend::shared().clearRing();
    start();
    c.arrange();
    // The service keeps its own clock. Expiring the session there does not wake the view model,
    // which learns of it only through this poll.
    onePoll();
    EXPECT_TRUE(vm_->pollingTask().isFinished()) << c.name;
    EXPECT_EQ(vm_->errorMessage().get(), std::string(VM::kSessionExpiredMessage)) << c.name;
    EXPECT_EQ(pairingLines("pairing_failed stage=poll error_code=session_expired"), 1u) << c.name;
  }
}

// A new start replaces the poll of the session before it; releasing the view model ends its poll.
TEST_F(MacPairingViewModelTest, ANewSessionOrTheViewModelsEndStopsTheOldPoll) {
  makeViewModel();
  start();
  // Taken before the second start, which replaces the stored handle with that of the new poll.
  const runtime::TaskHandle first = vm_->pollingTask();
  const auto [oldCode, oldURL] = readMain([&] { return std::pair(*vm_->shortCode().get(), *vm_->pairingURL()); });
  start();
  EXPECT_TRUE(first.isCancelled());
  // Once the first task has ended, the timer onePoll() waits for can only be the second poll's.
  ASSERT_TRUE(first.wait(std::stop_token()));
  // A late claim of the first session shows no prompt.
  server_->phoneClaim(oldCode, PairingService::parsePairingURL(*core::URL::parse(oldURL))->confirmationToken.value());
  onePoll();
  // The poll asks about the second session, which nobody has claimed.
  EXPECT_FALSE(vm_->showingConfirmation().get());

  const runtime::TaskHandle second = vm_->pollingTask();
  // Drops the last reference, so the destructor runs and cancels the poll. This works only as long
  // as the sleeping task holds no owning reference to the view model.
  vm_.reset();
  EXPECT_TRUE(second.isCancelled());
  second.wait();
}

TEST_F(MacPairingViewModelTest, StartFailuresAndAnEmptyTokenShowNoLink) {
  makeViewModel();
  injectStatus("StartMacPairing", 503);
  start();
  const std::string message = vm_->errorMessage().get().value_or("");
  EXPECT_EQ(message.rfind(std::string(VM::kStartFailedPrefix), 0), 0u) << message;
  // Something has to follow the prefix, so the user also sees why the start failed.
  EXPECT_GT(message.size(), VM::kStartFailedPrefix.size());
  EXPECT_FALSE(vm_->isGenerating().get());
  EXPECT_EQ(readMain([&] { return vm_->pairingURL(); }), std::nullopt);
  EXPECT_EQ(pairingLines("pairing_failed stage=start"), 1u);

  devs::StartMacPairingResponse noToken;
  // The token is left unset, which protobuf reads as an empty string. The short code is still
  // shown, but a link without a token could not be used to claim the session, so there is none.
  noToken.set_session_id("S");
  noToken.set_short_code("ABC123");
  injectReply("StartMacPairing", noToken.SerializeAsString());
  start();
  EXPECT_EQ(vm_->errorMessage().get(), std::nullopt);
  EXPECT_EQ(vm_->shortCode().get(), "ABC123");
  EXPECT_EQ(readMain([&] { return vm_->pairingURL(); }), std::nullopt);
}

// The whole pairing with the stand-in's simulated phone over real sockets: the phone is handed the
// link's text, claims the session, and after the confirmation takes the key the Mac sent.
TEST_F(MacPairingViewModelTest, PairsWithTheSimulatedPhoneEndToEnd) {
  makeAuth();
  // Uses the application's own key exchange instead of the scripted one, so the key is really
  // wrapped, sent and unwrapped.
  vm_ = VM::create(PairingClient(server_->baseURL(), session_), [] { return std::string("Workshop Mac"); },
                   VM::defaultKeyExchange(server_->baseURL(), session_), main_);
  start();
  const auto shown = readMain([&] { return std::pair(*vm_->shortCode().get(), vm_->pairingURL().value_or("")); });
  const auto& [code, url] = shown;
  // A plain reference for the lambda below, because some compilers do not let a lambda capture a
  // structured binding.
  const std::string& shortCode = shown.first;
  // Read from the service's own table, so the link is checked against what the service stored and
  // not against itself. If no row matches, the empty string makes the comparison of the links
  // fail.
  const std::string token = server_->database().transaction([&](devserver::Connection& db) {
    auto query = db.prepare("SELECT confirmation_token FROM pairing_sessions WHERE short_code = ?");
    query.bind(1, shortCode);
    return query.step() ? query.text(0) : std::string();
  });
  const auto secret = PairingService::parsePairingURL(*core::URL::parse(url))->pairingSecret.value_or("");
  EXPECT_EQ(secret.size(), 43u);
  EXPECT_EQ(url, core::ServerConfiguration::pairingQRCodeBaseURL() + "/p/" + code + "#t=" + token + "&s=" + secret);

  onePoll();
  onePoll();
  EXPECT_FALSE(vm_->showingConfirmation().get());
  const auto control = [&](const std::string& path, const nlohmann::json& body) {
    connect::HTTPRequest request;
    request.url = server_->baseURL() + "/_control/phone/" + path;
    request.method = "POST";
    request.headers["Content-Type"] = {"application/json"};
    request.body = body.dump();
    const auto reply = session_->perform(request, {});
    EXPECT_EQ(reply.statusCode, 200) << path << ": " << reply.body;
    // With exceptions turned off, a body that is not JSON gives a discarded value here, after the
    // status check above has reported the reply.
    return nlohmann::json::parse(reply.body, nullptr, false);
  };
  control("pair", {{"link", url}});
  onePoll();
  EXPECT_TRUE(vm_->showingConfirmation().get());
  EXPECT_EQ(vm_->pairingDeviceName().get(), "Ada's iPhone");
  EXPECT_EQ(vm_->pairingAppleEmail().get(), std::string(devserver::kPhoneEmail));

  confirm();
  ASSERT_TRUE(vm_->isPaired().get()) << vm_->confirmationError().get().value_or("");
  const auto& phone = server_->phone();
  const auto held = control("receive-key", nlohmann::json::object());
  // The Mac stores the key under the paired account's user id. Comparing it with the key the phone
  // unwrapped shows that both ends hold the same one.
  const auto macKey = KeychainHelper::loadSyncKey(phone.userID);
  EXPECT_EQ(held.value("syncKeyBase64", ""), crypto::base64_encode(macKey.bytes()));
  EXPECT_TRUE(auth_->isAuthenticated().get());
  EXPECT_EQ(auth_->userId().get(), phone.userID);
  EXPECT_EQ(auth_->deviceId().get(), readMain([&] { return vm_->deviceId(); }));
  EXPECT_EQ(pairingLines("pairing_completed sync_key_delivered=true"), 1u);
}

// The phone reads what the Mac's links carry, in both forms, and nothing from a link without a
// code or token.
TEST(SimulatedPhoneLinkReading, ReadsTheCodeTokenAndSecretOfEitherForm) {
  const struct {
    const char* text;
    // The outer optional is empty when the text is no usable link. The inner one is empty when the
    // link has no secret: "#t=t%2Fk" reads as token "t/k" with the percent escape decoded and no
    // secret, not an empty one.
    std::optional<std::tuple<std::string, std::string, std::optional<std::string>>> expected;
  } cases[] = {
      {"https://pair.example/p/AB12CD#t=tok-1&s=sec_2", std::tuple("AB12CD", "tok-1", std::optional<std::string>("sec_2"))},
      {"https://pair.example/p/AB12CD#t=t%2Fk", std::tuple("AB12CD", "t/k", std::optional<std::string>())},
      {"pandrel://pair?c=XY&t=tok&s=sec", std::tuple("XY", "tok", std::optional<std::string>("sec"))},
      {"https://pair.example/p/AB12CD", std::nullopt},
      {"https://pair.example/p/#t=tok", std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = devserver::readPairingLink(c.text);
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.text;
    // Both sides are empty at this point, so there is nothing to compare and dereferencing either
    // would be undefined.
    if (!read) continue;
    EXPECT_EQ(std::tuple(read->shortCode, read->confirmationToken, read->pairingSecret), *c.expected) << c.text;
  }
  // The Mac's own links read back whole.
  const std::string built = PairingService::buildPairingURL("https://pair.example/", "K9", "a b", "s-1");
  // The token "a b" contains a space, so it comes back whole only if the builder and the reader
  // agree on escaping.
  const auto read = devserver::readPairingLink(built);
  ASSERT_TRUE(read) << built;
  EXPECT_EQ(read->confirmationToken, "a b");
  EXPECT_EQ(read->pairingSecret, "s-1");
}

TEST(MacDeviceName, PrettyHostNameElseTheHostName) {
  devserver::TemporaryFolder folder;
  const auto write = [&](const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is returned. Each write replaces the previous contents.
    std::ofstream(folder.path() / "machine-info") << text;
    return folder.path() / "machine-info";
  };
  // Without the C++ escapes the second line is PRETTY_HOSTNAME="Ada's \"Mac\"": the outer quotes
  // are removed, the escaped ones become plain quotes, and the CHASSIS line is skipped.
  EXPECT_EQ(VM::localDeviceName(write("CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada's \\\"Mac\\\"\"\n")), "Ada's \"Mac\"");
  EXPECT_EQ(VM::localDeviceName(write("PRETTY_HOSTNAME=Workshop\n")), "Workshop");
  const std::string fallback = device::hostName().value_or("Mac");
  // A key that is present but empty counts as not set, and a missing file, checked next, gives the
  // same fallback.
  EXPECT_EQ(VM::localDeviceName(write("PRETTY_HOSTNAME=\n")), fallback);
  EXPECT_EQ(VM::localDeviceName(folder.path() / "missing"), fallback);
}

}  // namespace
}  // namespace pandrel::account
