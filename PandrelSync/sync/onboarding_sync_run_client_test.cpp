// The onboarding sync run client against the stand-in service over real sockets: the Mac's run and
// key hand-over end to end with the simulated phone, the requests as the service sees them, answers
// and refusals injected there, and the token provider's failures.

#include "sync/onboarding_sync_run_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/pairing_client.h"
#include "account/pairing_service.h"
#include "core/connect/curl_http_client.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "core/log.h"
#include "crypto/encoding.h"
#include "devserver_test_support.h"
#include "runtime/settings_store.h"
#include "sync/sync_key_manager.h"
#include "sync/v1/key.pandrel.h"

namespace pandrel::sync {
namespace {

// A token in the wiped form the key exchange takes.
crypto::SecretBytes wiped(const std::string& token) { return crypto::SecretBytes::fromText(token); }

namespace runs = pandrel::sync::v1;
using devserver::Fault;
using Kind = OnboardingSyncRunClientError::Kind;
using Status = OnboardingSyncRunStatus;
using Phase = OnboardingSyncRunPhase;

constexpr const char* kService = "/pandrel.sync.v1.OnboardingRunService/";
// A bearer token that expired in 1970 ({"exp":1}).
constexpr const char* kExpiredAccessToken = "eyJhbGciOiJub25lIn0.eyJleHAiOjF9.c2ln";

// Runs a call that is expected to fail and hands back its error. Another exception type is not
// caught here and fails the test through the framework; a call that succeeds is recorded as a
// failure and gives nothing.
std::optional<OnboardingSyncRunClientError> errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const OnboardingSyncRunClientError& error) {
    return error;
  }
  ADD_FAILURE() << "the call did not fail";
  return std::nullopt;
}

// Runs the client against a local service with a paired Mac and simulated phone. SetUp brings up
// server, keychain and pairing in that order and keeps both sessions' tokens; the tests then build
// clients through macClient or phoneClient, plant faults for chosen methods, and read back the
// requests the service logged. The client callbacks and the log writer capture the fixture, so
// neither may be used after it is gone. Retry waits of the Mac's client move a virtual clock
// instead of sleeping.
class OnboardingSyncRunClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = devserver::startDevServer(folder_.path() / "data");
    session_ = std::make_shared<connect::CurlHTTPClient>();
    settings_ = std::make_unique<runtime::SettingsStore>(folder_.path() / "settings.json");
    keychain_ = std::make_shared<InMemoryKeychainBackend>();
    // Must come before the pairing, which loads or creates the device keypair; the in-memory
    // backend keeps the tests away from the real keychain.
    KeychainHelper::configure(keychain_, *settings_);

    // The Mac pairs with the simulated phone and joins its account.
    const auto keypair = account::PairingService::generateOrLoadDeviceKeypair("MAC-1");
    const account::PairingClient mac(server_->baseURL(), session_);
    const auto started = mac.startMacPairing("MAC-1", "Workshop Mac", keypair.publicKeyBase64);
    // The phone has to claim the session between the Mac's start and its confirmation, using the
    // code and token the start returned.
    server_->phoneClaim(started.shortCode, started.confirmationToken);
    const auto confirmed =
        mac.confirmPairing(started.sessionId, "MAC-1", keypair.publicKeyBase64, started.confirmationToken);
    macToken_ = confirmed.accessToken;
    macRefreshToken_ = confirmed.refreshToken;
    userId_ = confirmed.userId;
    phone_ = server_->phoneSession();

    // Installed after the pairing and filtered to one message, so a test can demand exactly one
    // line, or none, whatever else is logged.
    LogBackend::shared().setWriter([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      if (line.find("onboarding_sync_response_decode_failed") != std::string_view::npos) logLines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The backend is shared by the process and the writer captures this fixture, so it is removed
    // before the members it uses are destroyed.
    LogBackend::shared().setWriter(nullptr);
    server_->stop();
  }

  // The Mac's client, with its token (counted) and a counted invalidator, in virtual time.
  OnboardingSyncRunClient macClient(std::optional<core::TransientRequestRetryPolicy> policy = std::nullopt) {
    // Without a policy argument nothing is repeated as transient; the single resend after a 401
    // still applies.
    return OnboardingSyncRunClient(
        server_->baseURL(), session_,
        [this](std::stop_token) {
          ++tokensGiven_;
          return crypto::SecretBytes::fromText(macToken_);
        },
        [this] { ++invalidations_; }, std::move(policy), virtualTiming());
  }
  OnboardingSyncRunClient phoneClient() {
    // The same client class with the phone's token. It has no counters and no virtual timing, so
    // it takes no part in the counting checks.
    return OnboardingSyncRunClient(server_->baseURL(), session_, [this](std::stop_token) { return crypto::SecretBytes::fromText(phone_.accessToken); });
  }
  OnboardingSyncRunClient::RetryTiming virtualTiming() {
    OnboardingSyncRunClient::RetryTiming timing;
    // Waiting only adds to now_: from 0, a wait of 1.5 makes the clock read 1.5 at once. Sleep and
    // clock share the mutex and value, so the retry code sees time pass as it asked.
    timing.sleep = [this](double seconds, std::stop_token) {
      std::lock_guard lock(mutex_);
      now_ += seconds;
    };
    timing.clock = [this] {
      std::lock_guard lock(mutex_);
      return now_;
    };
    return timing;
  }

  // Completes the path from the bare method name, so "GetRun" becomes
  // "/pandrel.sync.v1.OnboardingRunService/GetRun".
  void inject(const std::string& method, Fault fault) {
    fault.path = kService + method;
    server_->faults().add(std::move(fault));
  }
  // By default the refusal is used once and carries no error detail. A nonzero `reason` is what
  // makes the client report api instead of httpStatus or notAuthenticated.
  void injectError(const std::string& method, rpc::Code code, int reason = 0, std::optional<int> times = 1) {
    Fault fault;
    fault.kind = Fault::Kind::connectError;
    fault.code = code;
    fault.message = "refused by the test";
    fault.reason = reason;
    fault.remaining = times;
    inject(method, std::move(fault));
  }
  // Plants a successful protobuf answer with content chosen by the test, which lets it hold a run
  // the real service would not send. It is used once, so the call after it reaches the service
  // normally.
  void injectAnswer(const std::string& method, const google::protobuf::Message& answer) {
    Fault fault;
    fault.kind = Fault::Kind::status;
    fault.status = 200;
    fault.statusGiven = true;
    fault.body = answer.SerializeAsString();
    fault.contentType = "application/proto";
    fault.remaining = 1;
    inject(method, std::move(fault));
  }

  // Matches the whole path, so "GetRun" does not pick up "GetActiveRun". The order of the log is
  // kept, which lets tests tell a first attempt from its repeat.
  std::vector<devserver::LoggedRequest> requests(const std::string& method) const {
    std::vector<devserver::LoggedRequest> out;
    for (auto& entry : server_->requests().entries()) {
      if (entry.path == kService + method) out.push_back(entry);
    }
    return out;
  }
  // Parses the newest logged request for the method. With no request, or one that does not parse,
  // the test is marked failed and the returned message is not meaningful.
  template <class Message>
  Message lastRequest(const std::string& method) const {
    Message message;
    const auto seen = requests(method);
    EXPECT_FALSE(seen.empty());
    if (!seen.empty()) {
      EXPECT_TRUE(message.ParseFromString(seen.back().bodyStart));
    }
    return message;
  }
  // Goes through the plain session with no bearer token and returns the answer whatever its
  // status, so refusals can be checked as well.
  connect::HTTPResponse controlCall(const std::string& path, const std::string& body) {
    connect::HTTPRequest request;
    request.url = server_->baseURL() + path;
    request.body = body;
    request.headers["Content-Type"] = {"application/json"};
    return session_->perform(request, {});
  }
  // The simulated phone moves its run, as its control endpoint does.
  void moveThePhonesRun(const std::string& body) {
    const auto reply = controlCall("/_control/phone/run", body);
    EXPECT_EQ(reply.statusCode, 200) << reply.body;
  }
  // Takes the lines and leaves the list empty, so the next check sees what was logged since this
  // one.
  std::vector<std::string> takeLogLines() {
    std::lock_guard lock(mutex_);
    return std::exchange(logLines_, {});
  }

  // Declared first and so destroyed last, after the server and the settings store whose files lie
  // inside it.
  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  std::shared_ptr<connect::HTTPClient> session_;
  std::unique_ptr<runtime::SettingsStore> settings_;
  std::shared_ptr<InMemoryKeychainBackend> keychain_;
  std::string macToken_;
  std::string macRefreshToken_;
  std::string userId_;
  devserver::IssuedSession phone_;
  // Counts calls of the token provider given to macClient. A test that measures one call resets it
  // first, since setting up a run already takes tokens.
  std::atomic<int> tokensGiven_{0};
  std::atomic<int> invalidations_{0};
  // Guards now_ and logLines_, which the timing callbacks and the log writer touch.
  std::mutex mutex_;
  double now_ = 0;
  std::vector<std::string> logLines_;
};

TEST_F(OnboardingSyncRunClientTest, MacRunsTheSyncAndHandsTheKeyToThePhoneEndToEnd) {
  const OnboardingSyncRunClient mac = macClient(core::TransientRequestRetryPolicy::syncAPI());
  const OnboardingSyncRun started = mac.startRun(phone_.deviceID);
  EXPECT_EQ(started.userId, userId_);
  EXPECT_EQ(started.status, Status::created);
  EXPECT_EQ(started.displayPhase, Phase::preparingMessages);
  // The text form is fixed in length: "2024-05-01T09:30:00.250Z" has 24 characters.
  EXPECT_EQ(started.updatedAt.size(), 24u);
  EXPECT_EQ(started.updatedAt.back(), 'Z');
  EXPECT_EQ(lastRequest<runs::StartRunRequest>("StartRun").target_device_id(), phone_.deviceID);

  const OnboardingSyncRun waiting =
      mac.updateProgress(started.runId, Status::waitingForIphone, Phase::waitingForIphone, 100, "snap-1", std::nullopt);
  EXPECT_EQ(waiting.status, Status::waitingForIphone);
  EXPECT_EQ(waiting.displayProgress, 100);

  const std::string secret = "pairing-secret-from-the-qr";
  // Sent with the Mac's token but addressed to the phone's device id. The pairing secret must be
  // the same on both sides.
  const crypto::SymmetricKey sent = SyncKeyManager::initiateSyncKeyExchange(
      phone_.deviceID, userId_, wiped(macToken_), secret, nullptr, server_->baseURL(), session_);

  // The phone: its key, the run it finds, the key it opens, its acknowledgement, the completion.
  KeychainHelper::saveDeviceKey(crypto::base64_encode(*crypto::from_hex(server_->phone().privateKeyHex)),
                                phone_.deviceID);
  // Needs the phone's private key, saved just before under its device id. Both sides share this
  // process's keychain backend, so the device id is what keeps their keys apart.
  const crypto::SymmetricKey received = SyncKeyManager::retrieveSyncKey(
      phone_.deviceID, userId_, wiped(phone_.accessToken), std::nullopt, secret, server_->baseURL(), session_);
  // Compares fingerprints, which shows that both ends hold the same key without putting key bytes
  // into a failure message.
  EXPECT_EQ(SyncKeyManager::fingerprint(received), SyncKeyManager::fingerprint(sent));
  // Reads the service's database directly: the result is true if a key row exists and its
  // acknowledgement time is not null. A missing row gives false.
  const bool acknowledged = server_->database().transaction([](devserver::Connection& db) {
    auto query = db.prepare("SELECT acked_at_ms FROM sync_keys");
    return query.step() && query.optionalInteger(0).has_value();
  });
  EXPECT_TRUE(acknowledged);

  const OnboardingSyncRunClient phone = phoneClient();
  const auto active = phone.fetchActiveRun();
  ASSERT_TRUE(active.has_value());
  // The phone was not told the run id, so finding the same one shows that both devices look at one
  // run.
  EXPECT_EQ(active->runId, started.runId);

  // The simulated phone receives, then completes the run it found; the Mac follows through GetRun.
  moveThePhonesRun(R"({"status": "receiving_on_iphone"})");
  const OnboardingSyncRun receiving = mac.fetchRun(started.runId);
  EXPECT_EQ(receiving.status, Status::receivingOnIphone);
  EXPECT_EQ(receiving.displayPhase, Phase::receivingOnIphone);
  // The run id is spliced between two raw string pieces, giving one JSON object. The values 7 and
  // 42 are looked for in the database below.
  moveThePhonesRun(R"({"status": "completed", "runId": ")" + started.runId + R"(", "appliedSeq": 7, "recordCount": 42})");
  const OnboardingSyncRun completed = mac.fetchRun(started.runId);
  EXPECT_EQ(completed.status, Status::completed);
  EXPECT_EQ(completed.displayPhase, Phase::complete);
  const auto counts = server_->database().transaction([&](devserver::Connection& db) {
    auto query = db.prepare("SELECT applied_seq, record_count FROM onboarding_runs WHERE run_id = ?");
    query.bind(1, started.runId);
    // A missing row gives (-1, -1), which cannot be mistaken for the expected counts.
    return query.step() ? std::pair(query.integer(0), query.integer(1)) : std::pair<std::int64_t, std::int64_t>(-1, -1);
  });
  EXPECT_EQ(counts, (std::pair<std::int64_t, std::int64_t>(7, 42)));
  // An ended run is not moved again; unusable control bodies are refused.
  struct Case {
    const char* body;
    int status;
  };
  // With the run completed there is none to receive, hence 404, as for an unknown run id. A status
  // the endpoint does not take, a missing one, a negative count and text that is not JSON give
  // 400.
  for (const Case& c : {Case{R"({"status": "receiving_on_iphone"})", 404},
                        Case{R"({"status": "completed", "runId": "no-such-run"})", 404},
                        Case{R"({"status": "uploading"})", 400}, Case{R"({})", 400},
                        Case{R"({"status": "completed", "recordCount": -1})", 400}, Case{"not json", 400}}) {
    EXPECT_EQ(controlCall("/_control/phone/run", c.body).statusCode, c.status) << c.body;
  }
  // Compares the whole record, including updatedAt, so even a refused body that merely touched the
  // run would show.
  EXPECT_EQ(mac.fetchRun(started.runId), completed);
  // No run left open: none, and nothing logged.
  EXPECT_FALSE(phone.fetchActiveRun().has_value());
  EXPECT_TRUE(takeLogLines().empty());
}

TEST_F(OnboardingSyncRunClientTest, RequestsCarryClampedAndOptionalFieldsAsTheServiceSeesThem) {
  const OnboardingSyncRunClient mac = macClient();
  const std::string runId = mac.startRun(std::nullopt).runId;
  EXPECT_FALSE(lastRequest<runs::StartRunRequest>("StartRun").has_target_device_id());

  // `progress` is what the caller passes and `sent` what should arrive; nothing in `sent` means
  // that the field must be absent, not 0.
  struct Case {
    std::optional<std::int64_t> progress;
    std::optional<std::uint32_t> sent;
  };
  // Covers both ends and the middle: -5 goes out as 0, 5000000000 as 4294967295, 42 unchanged, and
  // no progress leaves the field out.
  for (const Case& c : {Case{-5, 0u}, Case{5000000000, 4294967295u}, Case{std::nullopt, std::nullopt}, Case{42, 42u}}) {
    mac.updateProgress(runId, std::nullopt, std::nullopt, c.progress, std::nullopt, std::nullopt);
    const auto request = lastRequest<runs::UpdateRunProgressRequest>("UpdateRunProgress");
    EXPECT_EQ(request.run_id(), runId);
    EXPECT_EQ(request.status(), runs::RUN_STATUS_UNSPECIFIED);
    EXPECT_EQ(request.display_phase(), runs::RUN_PHASE_UNSPECIFIED);
    EXPECT_EQ(request.has_display_progress(), c.sent.has_value());
    if (c.sent) {
      EXPECT_EQ(request.display_progress(), *c.sent);
    }
    EXPECT_FALSE(request.has_snapshot_id());
    EXPECT_FALSE(request.has_error_message());
  }
  // An empty snapshot id is still a given one and must be sent, while the progress passed as
  // nullopt is not.
  mac.updateProgress(runId, Status::failed, Phase::failed, std::nullopt, "", "disk full");
  const auto failedRequest = lastRequest<runs::UpdateRunProgressRequest>("UpdateRunProgress");
  EXPECT_EQ(failedRequest.status(), runs::RUN_STATUS_FAILED);
  EXPECT_EQ(failedRequest.display_phase(), runs::RUN_PHASE_FAILED);
  EXPECT_TRUE(failedRequest.has_snapshot_id());
  EXPECT_EQ(failedRequest.error_message(), "disk full");

  // A fresh run for each completion, because completing a run ends it.
  const std::string second = mac.startRun(std::nullopt).runId;
  mac.completeRun(second, 0, std::nullopt, 0);
  const auto complete = lastRequest<runs::CompleteRunRequest>("CompleteRun");
  // Both arguments were 0, so presence is checked instead of value: 0 must arrive as a given
  // number, not as a missing field.
  EXPECT_TRUE(complete.has_applied_seq());
  EXPECT_TRUE(complete.has_record_count());
  EXPECT_FALSE(complete.has_snapshot_base_seq());
  const std::string third = mac.startRun(std::nullopt).runId;
  // One value for each way through the clamp: -1 to 0, 5000000000 to 4294967295, and 9 as it is.
  mac.completeRun(third, -1, 5000000000, 9);
  const auto clamped = lastRequest<runs::CompleteRunRequest>("CompleteRun");
  EXPECT_EQ(clamped.applied_seq(), 0u);
  EXPECT_EQ(clamped.snapshot_base_seq(), 4294967295u);
  EXPECT_EQ(clamped.record_count(), 9u);
}

TEST_F(OnboardingSyncRunClientTest, UnusableAnswersAreInvalidResponseWithOneLogLineNamingTheField) {
  const OnboardingSyncRunClient mac = macClient();
  const std::string runId = mac.startRun(std::nullopt).runId;
  // A run that passes all checks. Each case below copies it and spoils one field, so the logged
  // name can come from that field alone.
  runs::OnboardingRun good;
  good.set_run_id(runId);
  good.set_status(runs::RUN_STATUS_UPLOADING);
  good.set_display_phase(runs::RUN_PHASE_UPLOADING_SECURELY);
  *good.mutable_updated_at() = devserver::timestampFromMs(1714555800250);
  *good.mutable_expires_at() = devserver::timestampFromMs(1714557600000);

  struct Case {
    std::string field;
    // Takes the whole response, not just the run, so that a case can remove the run itself.
    std::function<void(runs::UpdateRunProgressResponse&)> spoil;
  };
  // Status appears twice: once as the unspecified value and once as 99, a number with no row in
  // the client's table. Both must fail alike.
  const std::vector<Case> cases = {
      {"run", [](auto& answer) { answer.clear_run(); }},
      {"status", [](auto& answer) { answer.mutable_run()->set_status(runs::RUN_STATUS_UNSPECIFIED); }},
      {"status", [](auto& answer) { answer.mutable_run()->set_status(static_cast<runs::RunStatus>(99)); }},
      {"display_phase", [](auto& answer) { answer.mutable_run()->set_display_phase(runs::RUN_PHASE_UNSPECIFIED); }},
      {"updated_at", [](auto& answer) { answer.mutable_run()->clear_updated_at(); }},
      {"expires_at", [](auto& answer) { answer.mutable_run()->clear_expires_at(); }},
  };
  for (const Case& c : cases) {
    runs::UpdateRunProgressResponse answer;
    *answer.mutable_run() = good;
    c.spoil(answer);
    // Used once, so each round's call meets its own answer and none is left for the next.
    injectAnswer("UpdateRunProgress", answer);
    const auto error = errorOf([&] { mac.updateProgress(runId, std::nullopt, std::nullopt, 1, std::nullopt, std::nullopt); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, Kind::invalidResponse) << c.field;
    EXPECT_EQ(error->errorDescription(), "The server returned an invalid onboarding sync response.");
    // Emptied each round; exactly one line shows that reading stops at the first bad field and
    // does not report it again higher up.
    const auto lines = takeLogLines();
    ASSERT_EQ(lines.size(), 1u) << c.field;
    EXPECT_NE(lines[0].find("[com.pandrel.Pandrel:onboarding]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("onboarding_sync_response_decode_failed field=" + c.field), std::string::npos) << lines[0];
  }

  // The good run reads with its times in the record's text form.
  runs::GetRunResponse answer;
  *answer.mutable_run() = good;
  injectAnswer("GetRun", answer);
  const OnboardingSyncRun read = mac.fetchRun(runId);
  // 1714555800250 ms keeps its 250 ms in the text, and the whole second below is still written
  // with ".000".
  EXPECT_EQ(read.updatedAt, "2024-05-01T09:30:00.250Z");
  EXPECT_EQ(read.expiresAt, "2024-05-01T10:00:00.000Z");
  // An active-run answer without a run is none, and says nothing.
  injectAnswer("GetActiveRun", runs::GetActiveRunResponse());
  EXPECT_FALSE(mac.fetchActiveRun().has_value());
  EXPECT_TRUE(takeLogLines().empty());
}

TEST_F(OnboardingSyncRunClientTest, RefusalsBecomeTheErrorsTheUserReads) {
  const OnboardingSyncRunClient mac = macClient();
  const std::string runId = mac.startRun(std::nullopt).runId;

  // The run expires: the service refuses updates with RUN_EXPIRED beside an ErrorInfo.
  server_->clock().advance(std::chrono::minutes(31));
  // Reading an expired run succeeds and reports the status; it is the update that the service
  // refuses. This clock is the server's, apart from the virtual one that drives the client's
  // retries.
  EXPECT_EQ(mac.fetchRun(runId).status, Status::expired);
  auto error = errorOf([&] { mac.updateProgress(runId, Status::uploading, std::nullopt, 5, std::nullopt, std::nullopt); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, Kind::httpStatus);
  EXPECT_EQ(error->status, 410);
  EXPECT_EQ(error->errorDescription(), "This sync session expired. Start a fresh sync from your Mac and try again.");
  // The refusal on its own reads the same; another refusal reason does not.
  rpc::ConnectError refused;
  refused.code = rpc::Code::failedPrecondition;
  runs::Refusal refusal;
  refusal.set_reason(runs::REFUSAL_REASON_RUN_EXPIRED);
  // A detail is a pair of full message name and serialized bytes, as the service would send it, so
  // the mapping can be tested without a request.
  refused.details.push_back({std::string(runs::Refusal::descriptor()->full_name()), refusal.SerializeAsString()});
  EXPECT_EQ(OnboardingSyncRunClient::errorFor(refused).status, 410);
  refusal.set_reason(runs::REFUSAL_REASON_RUN_NOT_FOUND);
  refused.details = {{std::string(runs::Refusal::descriptor()->full_name()), refusal.SerializeAsString()}};
  // The reason is not the expired one, so the code decides: failed_precondition corresponds to
  // HTTP 400.
  EXPECT_EQ(OnboardingSyncRunClient::errorFor(refused).status, 400);

  // not_found without details.
  injectError("GetRun", rpc::Code::notFound);
  error = errorOf([&] { mac.fetchRun(runId); });
  EXPECT_EQ(error->kind, Kind::httpStatus);
  EXPECT_EQ(error->errorDescription(), "The onboarding sync request failed with HTTP 404.");
  // With the service's error detail: api, its message shown.
  injectError("GetRun", rpc::Code::notFound, common::v1::ERROR_REASON_COMMON_NOT_FOUND);
  error = errorOf([&] { mac.fetchRun(runId); });
  EXPECT_EQ(error->kind, Kind::api);
  EXPECT_EQ(error->errorDescription(), "refused by the test");

  // 401 twice: one resend with a fresh token after invalidating, then notAuthenticated.
  tokensGiven_ = 0;
  // Planted for two uses, so both the first attempt and its resend are refused.
  injectError("GetRun", rpc::Code::unauthenticated, 0, 2);
  error = errorOf([&] { mac.fetchRun(runId); });
  EXPECT_EQ(error->kind, Kind::notAuthenticated);
  EXPECT_EQ(error->errorDescription(), "This Mac is not signed in. Sign in again, then retry onboarding sync.");
  // Two tokens but one invalidation: the first 401 drops the token and fetches another, and the
  // second ends the call.
  EXPECT_EQ(tokensGiven_.load(), 2);
  EXPECT_EQ(invalidations_.load(), 1);
  // Counts the whole test: the expired read, the two not_found answers, and the 401 with its
  // resend make 5.
  EXPECT_EQ(requests("GetRun").size(), 5u);
}

TEST_F(OnboardingSyncRunClientTest, DefaultTokenProviderFailuresAndAStoppedCall) {
  // Nobody signed in on this Mac's keychain.
  const OnboardingSyncRunClient client(server_->baseURL(), session_);
  // No provider was passed, so the token is looked up in the keychain, which holds none: the
  // pairing's tokens were kept in the fixture's members and not saved.
  auto error = errorOf([&] { client.fetchActiveRun(); });
  EXPECT_EQ(error->kind, Kind::notAuthenticated);
  // A locked keychain.
  keychain_->setLocked(true);
  error = errorOf([&] { client.fetchActiveRun(); });
  // Unlocked again at once, since the steps below save tokens there.
  keychain_->setLocked(false);
  EXPECT_EQ(error->kind, Kind::network);
  EXPECT_EQ(error->errorDescription(), "Keychain locked; retry after unlock");
  // Neither failure reached the service, because the token is needed before a request can be sent.
  EXPECT_TRUE(requests("GetActiveRun").empty());

  // An expired access token whose refresh the service refuses: the session expired, nothing sent.
  KeychainHelper::saveRefreshToken(macRefreshToken_);
  // Expired, so the provider has to refresh first; the refresh token saved above is the real one
  // from the pairing.
  KeychainHelper::saveAccessToken(kExpiredAccessToken);
  Fault refusedRefresh;
  refusedRefresh.path = "/pandrel.auth.v1.AuthService/RefreshSession";
  refusedRefresh.kind = Fault::Kind::connectError;
  refusedRefresh.code = rpc::Code::unavailable;
  // One refusal only, so the same refresh token works on the next call.
  refusedRefresh.remaining = 1;
  server_->faults().add(std::move(refusedRefresh));
  error = errorOf([&] { client.fetchActiveRun(); });
  EXPECT_EQ(error->kind, Kind::refreshFailed);
  EXPECT_EQ(error->errorDescription(), "Your session expired. Sign in again, then retry onboarding sync.");
  EXPECT_TRUE(requests("GetActiveRun").empty());
  // The next call refreshes and reaches the service.
  EXPECT_FALSE(client.fetchActiveRun().has_value());
  EXPECT_EQ(requests("GetActiveRun").size(), 1u);
  // The refreshed token was written back to the keychain, replacing the expired one.
  EXPECT_NE(KeychainHelper::loadAccessToken(), kExpiredAccessToken);

  // A stopped call is network over the transport's cancellation.
  std::stop_source stopped;
  // Requested before the call starts, so the outcome does not depend on timing.
  stopped.request_stop();
  error = errorOf([&] { macClient().fetchActiveRun(stopped.get_token()); });
  EXPECT_EQ(error->kind, Kind::network);
  // The cause is carried as an exception pointer; errorAs gives it back as a typed error, or
  // nothing if it is of another type.
  const auto cancelled = core::errorAs<connect::HTTPError>(error->underlying);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->code, connect::HTTPError::Code::cancelled);
}

TEST_F(OnboardingSyncRunClientTest, UnderSyncAPIReadsAreRepeatedButStartRunIsNot) {
  const OnboardingSyncRunClient mac = macClient(core::TransientRequestRetryPolicy::syncAPI());
  const std::string runId = mac.startRun(std::nullopt).runId;
  // Drops the StartRun made just above; otherwise the count of starts at the end would be 2
  // instead of 1.
  server_->requests().clear();

  injectError("GetRun", rpc::Code::unavailable);
  EXPECT_EQ(mac.fetchRun(runId).runId, runId);
  const auto gets = requests("GetRun");
  // The one planted refusal is met by the first attempt, answered 503, and the repeat gets 200.
  // The caller sees just the run.
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].status, 503);
  EXPECT_EQ(gets[1].status, 200);

  injectError("StartRun", rpc::Code::unavailable);
  const auto error = errorOf([&] { mac.startRun(std::nullopt); });
  EXPECT_EQ(error->kind, Kind::httpStatus);
  EXPECT_EQ(error->status, 503);
  const auto starts = requests("StartRun");
  // The 503 proves that the request arrived, so the policy for unsent requests does not repeat it,
  // although the same status was repeated for GetRun.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].status, 503);
}

TEST(OnboardingSyncRunRecord, JSONRoundTripAndRawValues) {
  // The progress is the largest value the wire field can carry, which also shows that JSON keeps
  // it as an integer above the signed 32-bit range.
  OnboardingSyncRun run{"run-1", "user-1", Status::receivingOnIphone, Phase::applyingOnIphone, 4294967295, std::nullopt,
                        "2024-05-01T09:30:00.250Z", "2024-05-01T10:00:00.000Z"};
  nlohmann::json json = run.toJSON();
  EXPECT_FALSE(json.contains("error_message"));
  EXPECT_EQ(json["status"], "receiving_on_iphone");
  EXPECT_EQ(json["display_phase"], "applying_on_iphone");
  EXPECT_EQ(OnboardingSyncRun::fromJSON(json), run);
  // An empty message is present, so it is written and must come back as empty text, not as none.
  run.errorMessage = "";
  EXPECT_EQ(OnboardingSyncRun::fromJSON(run.toJSON()), run);
  // Text outside the phase table must throw; it may not fall back to the default phase.
  json["display_phase"] = "warp";
  EXPECT_THROW(OnboardingSyncRun::fromJSON(json), core::DecodingError);
  EXPECT_FALSE(onboardingSyncRunStatus("Completed").has_value());
  EXPECT_EQ(onboardingSyncRunStatus("waiting_for_iphone"), Status::waitingForIphone);
  EXPECT_EQ(rawValue(Phase::preparingMessages), "preparing_messages");
}

}  // namespace
}  // namespace pandrel::sync
