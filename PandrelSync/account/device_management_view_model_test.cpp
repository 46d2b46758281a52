// The device list against the stand-in service's device service over real sockets, in virtual
// time: lists, refusals, the remote revocation of this Mac, the deadline, superseded fetches,
// reset, revocation of another device, and the paired-phone check end to end.

#include "account/device_management_view_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "core/connect/curl_http_client.h"
#include "devserver_test_support.h"
#include "account/main_queue_driving.h"
#include "runtime/manual_queue.h"
#include "runtime/task.h"

namespace pandrel::account {
namespace {

using namespace std::chrono_literals;
using devserver::Fault;

// Each path is used twice: to tie an injected fault to one call, and to check the order of the
// calls the server logged.
constexpr const char* kListPath = "/pandrel.devices.v1.DeviceService/ListDevices";
constexpr const char* kRevokePath = "/pandrel.devices.v1.DeviceService/RevokeDevice";

// A provider that serves a fixed token (or throws), counts sign-outs and words one error.
class ScriptedProvider final : public DeviceAuthProviding {
 public:
  explicit ScriptedProvider(std::string token) : token_(std::move(token)) {}

  // Runs on the fetch's own task while the test's thread waits on held, which is why the flags it
  // reads are atomic.
  crypto::SecretBytes accessToken(std::stop_token stop) override {
    // The exchange clears the flag in the same step, so exactly one call is held. A fetch started
    // afterwards gets its token at once.
    if (holdNextToken.exchange(false)) {
      // A token that never comes: the call waits until its fetch is cancelled.
      held.set(true);
      // Nothing sets this one-shot, so only the stop token can end the wait.
      runtime::OneShot<bool> never;
      never.wait(stop);
      throw runtime::CancellationError();
    }
    // The text matters: reauthenticationMessage recognises the failure by it, and the last refusal
    // case expects to see it in the view model's message.
    if (failToken) throw std::runtime_error("keychain locked");
    return crypto::SecretBytes::fromText(token_);
  }
  // The hook runs before the count goes up, inside the view model's own call, so a test can look
  // at what the model has published at the moment of sign-out.
  void logoutRevokedDevice() override {
    if (onLogout) onLogout();
    ++logouts;
  }
  // Rethrows the error to learn its type. Only the scripted token failure gets words, and only if
  // reauthText is set; anything else gives nullopt, which leaves the wording to the view model.
  std::optional<std::string> reauthenticationMessage(const std::exception_ptr& error) override {
    try {
      std::rethrow_exception(error);
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) == "keychain locked") return reauthText;
    } catch (...) {
    }
    return std::nullopt;
  }

  std::atomic<bool> failToken{false};
  std::atomic<bool> holdNextToken{false};
  runtime::OneShot<bool> held;  // set when a held token call has begun
  // While this is empty even the scripted token failure has no words, and the view model is
  // expected to treat it as unavailable, not as a sign-in problem.
  std::optional<std::string> reauthText;
  std::function<void()> onLogout;
  std::atomic<int> logouts{0};

 private:
  std::string token_;
};

class DeviceManagementViewModelTest : public ::testing::Test {
 protected:
  // Gives each test a server with one account and three devices, of which PHONE-OLD is already
  // revoked. The model signs its calls with a session issued to MAC-1, so revoking MAC-1 later
  // hits the very device that is asking.
  void SetUp() override {
    server_ = devserver::startDevServer(folder_.path() / "data");
    auto& accounts = server_->accounts();
    macSession_ = server_->database().transaction([&](devserver::Connection& db) {
      const std::string user = accounts.ensureAccount(db, "apple-sub-ada", std::string("ada@example.com"));
      registerDevice(db, user, "MAC-1", common::v1::DEVICE_PLATFORM_MACOS, "Workshop Mac", 1'000);
      registerDevice(db, user, "PHONE-OLD", common::v1::DEVICE_PLATFORM_IOS, "Old iPhone", 2'000);
      registerDevice(db, user, "PHONE-1", common::v1::DEVICE_PLATFORM_IOS, "Ada's iPhone", 3'000);
      // A revoked device stays in the list, so the expected summary is 3 in total, 2 active and 1
      // revoked.
      accounts.revoke(db, "PHONE-OLD");
      return accounts.issueSession(db, user, "MAC-1");
    });
    provider_ = std::make_shared<ScriptedProvider>(macSession_.accessToken);
    // The 35 seconds are counted on the virtual clock, so they pass only when a test advances it.
    model_ = makeModel(35s);
    // The fixture's provider_ is what keeps the provider alive. NoProvider relies on this when it
    // resets that pointer and expects the model to find no provider.
    model_->setAuthProvider(provider_);
  }
  void TearDown() override {
    server_->faults().clear();
    server_->stop();
  }

  // The key is built from the id and so is never empty, which is what makes hasPublicKey true in
  // the list. The pairing times rise in the order of registration, the same order the list is
  // expected in.
  void registerDevice(devserver::Connection& db, const std::string& user, const std::string& id,
                      common::v1::DevicePlatform platform, const std::string& name, std::int64_t pairedAtMs) {
    devserver::DeviceRecord device;
    device.deviceID = id;
    device.userID = user;
    device.platform = platform;
    device.deviceName = name;
    device.publicKey = "KEY-" + id;
    device.pairedAtMs = pairedAtMs;
    server_->accounts().registerDevice(db, device);
  }

  std::unique_ptr<DeviceManagementViewModel> makeModel(runtime::Duration timeout) {
    // The callback reads currentDeviceId_ at each call, so a test can change or clear the id after
    // the model has been made.
    return std::make_unique<DeviceManagementViewModel>(
        server_->baseURL(), std::string(DeviceManagementViewModel::kRevokedMessage), session_, timeout,
        PandrelLog::logger(PandrelLogCategory::deviceManagement), [this] { return currentDeviceId_; }, main_);
  }

  // Takes the fault by value and stamps the path on the copy, so a caller can fill in the rest
  // without naming the call.
  void inject(const std::string& path, Fault fault) {
    fault.path = path;
    server_->faults().add(std::move(fault));
  }
  void injectError(rpc::Code code, int reason, std::optional<std::string> detail = std::nullopt) {
    Fault fault;
    fault.kind = Fault::Kind::connectError;
    fault.code = code;
    // This text should reach the user only in the case with a message and no detail; the other
    // refusals are worded from the detail or by the view model.
    fault.message = "refused by the test";
    fault.reason = reason;
    fault.detail = std::move(detail);
    // One use only, so the good fetch that opens the next case is not refused as well.
    fault.remaining = 1;
    inject(kListPath, std::move(fault));
  }

  // Starts fetchDevices() as a task of its own.
  runtime::Task<void> startFetch() {
    // The task holds a plain pointer to the model, so each test must drive the task to its end
    // before the fixture is torn down.
    return runtime::spawn([model = model_.get()](std::stop_token stop) { model->fetchDevices(stop); });
  }
  // Runs the main queue until `task` has ended.
  template <typename T>
  void drive(runtime::Task<T>& task) {
    testing::driveUntilFinished(*main_, task);
  }
  void fetch() {
    auto task = startFetch();
    drive(task);
    // The task has ended by now, so get() does not block the thread that runs the main queue.
    task.get();
  }
  // Only the id is filled in; the other fields keep their defaults, so these tests also show that
  // a revocation needs nothing else. The result is the view model's own answer.
  bool revoke(const std::string& deviceId) {
    Device device;
    device.deviceId = deviceId;
    auto task = runtime::spawn([model = model_.get(), device](std::stop_token stop) {
      return model->revokeDevice(device, stop);
    });
    drive(task);
    return task.get();
  }
  void onMain(const std::function<void()>& fn) { testing::onMain(*main_, fn); }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const Device& d : model_->devices().get()) out.push_back(d.deviceId);
    return out;
  }
  // Whether the paired-phone check of the application's start-up says a phone is paired.
  bool phonePaired() const {
    if (model_->loadState().get() != DeviceLoadState::loaded()) return true;  // unknown: keep it
    // Only active devices count, so the revoked PHONE-OLD never keeps the answer true. At first
    // MAC-1 and PHONE-1 are active and the answer is true; once PHONE-1 is revoked only MAC-1 is
    // left and it is false.
    for (const Device& device : model_->activeDevices()) {
      if (device.platform == "ios") return true;
    }
    return false;
  }
  // The state, order and counts that follow from SetUp alone. It serves after a good fetch and
  // also after failures that must leave the list as it was.
  void expectLoadedList() {
    EXPECT_EQ(model_->loadState().get(), DeviceLoadState::loaded());
    EXPECT_EQ(ids(), (std::vector<std::string>{"MAC-1", "PHONE-OLD", "PHONE-1"}));
    EXPECT_EQ(model_->summary().get(), (DeviceSummary{3, 2, 1}));
  }

  // Members are destroyed from the bottom up, so the folder outlives the server that keeps its
  // data in it.
  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  devserver::IssuedSession macSession_;
  std::shared_ptr<connect::HTTPClient> session_ = std::make_shared<connect::CurlHTTPClient>();
  // The order of these three lines matters: main_ is built from clock_, and scoped_ from main_.
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<runtime::ManualQueue> main_ = std::make_shared<runtime::ManualQueue>(clock_);
  runtime::ScopedMainQueue scoped_{main_};
  std::optional<std::string> currentDeviceId_ = "MAC-1";
  std::shared_ptr<ScriptedProvider> provider_;
  // Declared last and so destroyed first, while the queue and the currentDeviceId_ that its
  // callback reads still exist.
  std::unique_ptr<DeviceManagementViewModel> model_;
};

TEST_F(DeviceManagementViewModelTest, AListIsPublishedInTheServicesOrderWithItsSummary) {
  std::vector<DeviceLoadState> states;
  // Subscribing delivers the current value at once, which is why the expected sequence starts with
  // idle before the fetch has begun.
  auto watching = model_->loadState().subscribe([&](const DeviceLoadState& s) { states.push_back(s); });
  fetch();
  expectLoadedList();
  EXPECT_FALSE(model_->isLoading().get());
  EXPECT_EQ(model_->errorMessage().get(), std::nullopt);
  EXPECT_FALSE(model_->requiresReauthentication().get());
  EXPECT_EQ(states, (std::vector<DeviceLoadState>{DeviceLoadState::idle(), DeviceLoadState::loading(),
                                                  DeviceLoadState::loaded()}));
  const auto devices = model_->devices().get();
  EXPECT_EQ(devices[0].platform, "macos");
  EXPECT_EQ(devices[0].displayName(), "Workshop Mac");
  EXPECT_TRUE(devices[0].hasPublicKey);
  EXPECT_EQ(devices[1].isActive, false);
  EXPECT_TRUE(model_->isCurrentDevice(devices[0]));
  EXPECT_FALSE(model_->isCurrentDevice(devices[2]));
  // Without an id of its own the Mac must recognise no device as itself, not even the one that
  // matched a moment ago.
  currentDeviceId_.reset();
  for (const Device& d : devices) EXPECT_FALSE(model_->isCurrentDevice(d));
  EXPECT_EQ(model_->activeDevices().size(), 2u);
  const auto seen = server_->requests().entries();
  ASSERT_FALSE(seen.empty());
  // The newest logged request is the list call, and it must carry the token the provider handed
  // out, in Bearer form.
  EXPECT_EQ(seen.back().headers.at("authorization").front(), "Bearer " + macSession_.accessToken);
}

TEST_F(DeviceManagementViewModelTest, ThisMacRevokedAtTheServiceSignsOut) {
  fetch();
  // Revokes in the server's database behind the model's back, so the model can learn of it only
  // from the answer to its next fetch.
  server_->database().transaction([&](devserver::Connection& db) { return server_->accounts().revoke(db, "MAC-1"); });
  bool clearedBeforeLogout = false;
  provider_->onLogout = [&] {
    // Pins the order inside the view model: list and summary are already gone and reauthentication
    // is already asked for when the sign-out is called, but the message is not set yet. It must be
    // there once the fetch has ended.
    clearedBeforeLogout = model_->devices().get().empty() && !model_->summary().get() &&
                          model_->requiresReauthentication().get() && !model_->errorMessage().get();
  };
  fetch();
  EXPECT_EQ(provider_->logouts.load(), 1);
  EXPECT_TRUE(clearedBeforeLogout);
  EXPECT_TRUE(model_->devices().get().empty());
  EXPECT_EQ(model_->summary().get(), std::nullopt);
  EXPECT_EQ(model_->errorMessage().get(), std::string(DeviceManagementViewModel::kRevokedMessage));
  EXPECT_EQ(model_->loadState().get(), DeviceLoadState::failed(DeviceLoadFailure::authenticationRequired));
  EXPECT_TRUE(model_->requiresReauthentication().get());
  EXPECT_FALSE(model_->isLoading().get());
}

// Each case starts from a good list, arranges one failure and fetches again. The failures fall
// into two groups: those about authentication clear the list and ask for a new sign-in, the others
// keep the list and count as unavailable.
TEST_F(DeviceManagementViewModelTest, RefusalsAndFailures) {
  const std::string badResponse = "Failed to load devices: The server returned a bad response.";
  const std::string authRequired = "Failed to load devices: Authentication required.";
  const auto authFailed = DeviceLoadState::failed(DeviceLoadFailure::authenticationRequired);
  const auto unavailable = DeviceLoadState::failed(DeviceLoadFailure::unavailable);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    // Empty means that some message must be set but its words are not pinned, as with the answer
    // that cannot be parsed.
    std::optional<std::string> wantMessage;
    DeviceLoadState wantState;
    // Also decides the reauthentication check: the loop expects that flag to be the exact opposite
    // of this one.
    bool listKept;
    int wantLogouts = 0;
  };
  // Answers with a bare HTTP status and body, for replies that do not have the shape of a service
  // error.
  auto status = [this](int code, std::string body, std::string type = "text/plain") {
    Fault fault;
    fault.kind = Fault::Kind::status;
    fault.status = code;
    fault.statusGiven = true;
    fault.body = std::move(body);
    fault.contentType = std::move(type);
    fault.remaining = 1;
    inject(kListPath, std::move(fault));
  };
  // The status code alone does not decide a sign-out: permissionDenied with reason 10 signs out,
  // while reasons 4 and 9 only clear the list. A detail is shown when its reason is known; with
  // reason 999 the detail "later" is dropped for the general text. A 403 whose body is not JSON
  // still counts as an authentication failure, whereas a 500 of the same kind keeps the list.
  const std::vector<Case> cases = {
      {"revoked with a detail", [&] { injectError(rpc::Code::permissionDenied, 10, "Removed from Ada's iPhone."); },
       "Removed from Ada's iPhone.", authFailed, false, 1},
      {"revoked, no detail", [&] { injectError(rpc::Code::permissionDenied, 10); },
       std::string(DeviceManagementViewModel::kRevokedMessage), authFailed, false, 1},
      {"unauthenticated, no detail", [&] { injectError(rpc::Code::unauthenticated, 0); }, authRequired, authFailed,
       false},
      {"forbidden", [&] { injectError(rpc::Code::permissionDenied, 4); }, authRequired, authFailed, false},
      {"invalid token with a detail", [&] { injectError(rpc::Code::unauthenticated, 8, "Token expired."); },
       "Failed to load devices: Token expired.", authFailed, false},
      {"device not found, message only", [&] { injectError(rpc::Code::permissionDenied, 9); },
       "Failed to load devices: refused by the test", authFailed, false},
      {"internal, no detail", [&] { injectError(rpc::Code::internal, 0); }, badResponse, unavailable, true},
      {"unknown detail reason", [&] { injectError(rpc::Code::unavailable, 999, "later"); }, badResponse, unavailable,
       true},
      {"error body not JSON", [&] { status(500, "<html>oops</html>"); }, badResponse, unavailable, true},
      {"403 body not JSON", [&] { status(403, "nope"); }, authRequired, authFailed, false},
      {"list body not a message", [&] { status(200, "\xff\xff\xff", "application/proto"); }, std::nullopt, unavailable,
       true},
      {"a token failure the provider words",
       [&] {
         provider_->failToken = true;
         provider_->reauthText = "Unlock your Mac to continue.";
       },
       "Failed to load devices: Unlock your Mac to continue.", authFailed, false},
      {"a token failure without words", [&] { provider_->failToken = true; }, "Failed to load devices: keychain locked",
       unavailable, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Injected faults are used up by one request, but the provider's settings stay until changed,
    // so they are put back before each case.
    provider_->failToken = false;
    provider_->reauthText.reset();
    provider_->logouts = 0;
    // This fetch must also undo the previous failure: after a case that cleared the list, all
    // three devices have to be back before the next one is arranged.
    fetch();
    expectLoadedList();
    c.arrange();
    fetch();
    if (c.wantMessage) {
      EXPECT_EQ(model_->errorMessage().get(), c.wantMessage);
    } else {
      EXPECT_TRUE(model_->errorMessage().get().has_value());
    }
    EXPECT_EQ(model_->loadState().get(), c.wantState);
    EXPECT_EQ(model_->devices().get().size(), c.listKept ? 3u : 0u);
    EXPECT_EQ(model_->summary().get().has_value(), c.listKept);
    EXPECT_EQ(model_->requiresReauthentication().get(), !c.listKept);
    EXPECT_EQ(provider_->logouts.load(), c.wantLogouts);
    EXPECT_FALSE(model_->isLoading().get());
  }
}

TEST_F(DeviceManagementViewModelTest, NoAnswerWithinTheDeadlineTimesOutAndKeepsTheList) {
  fetch();
  Fault delay;
  delay.kind = Fault::Kind::delay;
  delay.delay = 10min;  // real time: only the virtual deadline can end this fetch
  inject(kListPath, delay);
  const runtime::Instant start = clock_->now();
  auto task = startFetch();
  // The fetch must have set its deadline before the clock moves. Advancing earlier would make the
  // 35 seconds count from a later instant, and the fetch would still be running at the end.
  ASSERT_TRUE(clock_->waitForPendingTimers(1));
  // Stops at 34.999 seconds, the last step at which the fetch must still be waiting. Running the
  // queue afterwards gives a premature end the chance to show itself.
  clock_->advance(35s - 1ms);
  main_->runUntilIdle();
  EXPECT_FALSE(task.isFinished());
  EXPECT_TRUE(model_->isLoading().get());
  clock_->advance(1ms);
  drive(task);
  // Driving the task moves no virtual time, so the total is exactly 34.999 s plus 1 ms.
  EXPECT_EQ(clock_->now() - start, 35s);
  EXPECT_EQ(model_->errorMessage().get(), "Failed to load devices: the request timed out.");
  EXPECT_EQ(model_->loadState().get(), DeviceLoadState::failed(DeviceLoadFailure::unavailable));
  EXPECT_EQ(model_->devices().get().size(), 3u);
  EXPECT_EQ(model_->summary().get(), (DeviceSummary{3, 2, 1}));
  EXPECT_FALSE(model_->isLoading().get());
}

TEST_F(DeviceManagementViewModelTest, ASecondFetchSupersedesTheFirst) {
  provider_->holdNextToken = true;
  std::vector<bool> loading;
  auto watching = model_->isLoading().subscribe([&](bool value) { loading.push_back(value); });
  auto first = startFetch();
  // Makes sure the first fetch is already inside its token call and has used up the hold.
  // Otherwise the second fetch could be the one that is held.
  provider_->held.wait();
  auto second = startFetch();
  // The first fetch can end only because the second one cancelled it, since its token never comes.
  drive(first);
  EXPECT_TRUE(model_->isLoading().get());  // the first ended without touching anything
  drive(second);
  expectLoadedList();
  // The first false is the value at subscription, then each fetch announces true, and one false
  // follows from the second. An extra false would mean that the superseded fetch had switched the
  // indicator off under its successor.
  EXPECT_EQ(loading, (std::vector<bool>{false, true, true, false}));
  EXPECT_EQ(model_->errorMessage().get(), std::nullopt);
}

TEST_F(DeviceManagementViewModelTest, ResetOrCancellationDuringAFetchLeavesIdle) {
  provider_->holdNextToken = true;
  auto task = startFetch();
  provider_->held.wait();
  onMain([&] { model_->reset(); });
  // Checked before the fetch has been driven to its end: reset must show at once. The same check
  // after the drive shows that the late end of the fetch does not overwrite it.
  EXPECT_EQ(model_->loadState().get(), DeviceLoadState::idle());
  EXPECT_FALSE(model_->isLoading().get());
  drive(task);
  EXPECT_EQ(model_->loadState().get(), DeviceLoadState::idle());
  EXPECT_TRUE(model_->devices().get().empty());

  // The old one-shot is still set from the first half. Without a fresh one the wait below would
  // return at once and the cancellation could arrive before the token call.
  provider_->held = runtime::OneShot<bool>();
  provider_->holdNextToken = true;
  auto cancelled = startFetch();
  provider_->held.wait();
  // Here the caller's own task is cancelled, not the model. It must end in idle as well, with no
  // failure reported.
  cancelled.cancel();
  drive(cancelled);
  EXPECT_EQ(model_->loadState().get(), DeviceLoadState::idle());
  EXPECT_FALSE(model_->isLoading().get());
}

TEST_F(DeviceManagementViewModelTest, NoProvider) {
  // Drops the fixture's reference, after which the model has no provider to ask.
  provider_.reset();
  fetch();
  EXPECT_EQ(model_->loadState().get(), DeviceLoadState::failed(DeviceLoadFailure::authenticationRequired));
  EXPECT_EQ(model_->errorMessage().get(), "Failed to load devices: Authentication required.");
  EXPECT_TRUE(model_->requiresReauthentication().get());
  EXPECT_FALSE(model_->isLoading().get());
  // Clears the message of the failed fetch, so that the check below shows that the revocation
  // itself sets none.
  onMain([&] { model_->reset(); });
  EXPECT_FALSE(revoke("PHONE-1"));
  EXPECT_EQ(model_->errorMessage().get(), std::nullopt);
  // Neither the fetch nor the revocation may reach the network without a provider.
  EXPECT_TRUE(server_->requests().entries().empty());
}

TEST_F(DeviceManagementViewModelTest, RevokingAPhoneRefetchesAndTheShellCheckSeesItUnpaired) {
  fetch();
  EXPECT_TRUE(phonePaired());
  // Used as an index into the log: with one list call made so far it is 1, so the revocation is
  // entry 1 and the new list entry 2.
  const auto before = server_->requests().entries().size();
  EXPECT_TRUE(revoke("PHONE-1"));
  // RevokeDevice, then the fresh list, before revokeDevice answered.
  const auto seen = server_->requests().entries();
  ASSERT_EQ(seen.size(), before + 2);
  EXPECT_EQ(seen[before].path, kRevokePath);
  EXPECT_EQ(seen[before + 1].path, kListPath);
  EXPECT_EQ(model_->loadState().get(), DeviceLoadState::loaded());
  // The revoked phone stays listed, so the total remains 3 while one device moves from active to
  // revoked.
  EXPECT_EQ(model_->summary().get(), (DeviceSummary{3, 1, 2}));
  EXPECT_FALSE(phonePaired());
}

// Covers a refusal by the service and a lost connection. Both must return false and leave list,
// summary and loaded state untouched; only the message differs.
TEST_F(DeviceManagementViewModelTest, AFailedRevokeOnlySetsItsMessage) {
  fetch();
  Fault refusal;
  refusal.kind = Fault::Kind::connectError;
  refusal.code = rpc::Code::notFound;
  refusal.reason = 5;
  refusal.remaining = 1;
  inject(kRevokePath, refusal);
  EXPECT_FALSE(revoke("PHONE-1"));
  EXPECT_EQ(model_->errorMessage().get(), "Failed to revoke device: The server returned a bad response.");
  expectLoadedList();
  EXPECT_FALSE(model_->isLoading().get());

  // The message of the first failure is still set here, so the second one has to replace it.
  Fault drop;
  drop.kind = Fault::Kind::drop;
  drop.remaining = 1;
  inject(kRevokePath, drop);
  EXPECT_FALSE(revoke("PHONE-1"));
  EXPECT_EQ(model_->errorMessage().get(), "Failed to revoke device: The network connection was lost.");
  expectLoadedList();
  EXPECT_TRUE(phonePaired());
}

}  // namespace
}  // namespace pandrel::account
