// SyncStateClient against the stand-in service over real sockets, with faults injected there.
#include "sync/sync_state_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/connect/curl_http_client.h"
#include "core/authorized_transport_test_support.h"
#include "core/connect_unary_http_client.h"
#include "core/transient_request_retry.h"
#include "core/log.h"
#include "devserver_test_support.h"

namespace pandrel::sync {
namespace {

using connect::HTTPRequest;
using devserver::Fault;

// Every fault below is bound to this path, so the control requests that prepare the server are not
// hit by it.
constexpr std::string_view kStatusPath = "/pandrel.sync.v1.CatchUpService/GetStatus";

// Lines written while it lives.
class CapturedLog {
 public:
  // The writer keeps a pointer to this object, so the object has to stay in place; its mutex
  // member already rules out copying and moving.
  CapturedLog() {
    LogBackend::shared().setWriter([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      // The view does not own its text, so the line is copied.
      lines_.emplace_back(line);
    });
  }
  // Takes the writer away before the members it writes to are destroyed, as a destructor's body
  // runs ahead of them.
  ~CapturedLog() { LogBackend::shared().setWriter(nullptr); }
  // Returns a copy made under the lock, so a test can inspect it while further lines arrive.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// GoogleTest builds a new fixture for each test, so sequence numbers, faults and recorded requests
// do not carry over from one test to the next.
class SyncState : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = devserver::startDevServer(folder_.path());
    session_ = server_->phoneSession();
  }

  // The plain transport with the phone's bearer token.
  SyncStateClient client() {
    // The session and the token are captured by value, so the client reads nothing from the
    // fixture later; it keeps the token that was current when it was made.
    auto perform = [session = session_http_, token = session_.accessToken](const HTTPRequest& request,
                                                                          std::stop_token stop) {
      HTTPRequest sent = request;
      // Assigning replaces any earlier value, which leaves exactly one Authorization value for the
      // tests to compare.
      sent.headers["Authorization"] = {"Bearer " + token};
      return session->perform(sent, stop);
    };
    return SyncStateClient(server_->baseURL(), std::make_shared<core::ConnectUnaryHTTPClient>(perform));
  }

  // Takes the number as text and puts it unquoted into the JSON, "41" giving {"latestSeq": 41}.
  // That allows values too large for std::int64_t, which a test below needs.
  void setLatestSeq(const std::string& value) {
    connect::HTTPRequest request;
    request.url = server_->baseURL() + "/_control/sync/latest-seq";
    request.body = R"({"latestSeq": )" + value + "}";
    request.headers["Content-Type"] = {"application/json"};
    // A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_EQ(session_http_->perform(request, {}).statusCode, 200);
  }

  void addFault(const nlohmann::json& rule) { server_->faults().add(Fault::fromJSON(rule)); }

  // Declared before the server, so it is destroyed after it and the folder outlasts the server
  // working in it.
  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  devserver::IssuedSession session_;
  std::shared_ptr<connect::HTTPClient> session_http_ = std::make_shared<connect::CurlHTTPClient>();
};

TEST_F(SyncState, EveryCallCarriesTheDeliveryHeaderOnce) {
  setLatestSeq("41");
  const auto sync = client();
  EXPECT_EQ(sync.fetchSyncV5Status().latestSeq(), 41);
  const auto current = sync.fetchCurrentSyncV5(std::nullopt);
  EXPECT_EQ(current.status(), SyncV5CurrentStatus::snapshotRequired);
  EXPECT_EQ(current.reason(), SyncV5SnapshotReason::noSnapshot);
  EXPECT_EQ(current.latestSeq(), 41);
  sync.ackSyncV5(SyncV5AckRequest(3, std::nullopt, 500));
  // The negative number goes out as 0, and the 3 that comes back shows that the service stored the
  // acknowledgement sent just before.
  EXPECT_EQ(sync.fetchCurrentSyncV5(-5).ackedSeq(), 3);
  sync.registerSyncV5PushToken(SyncV5PushTokenRegisterRequest("token", SyncV5PushEnvironment::sandbox, "com.pandrel"));

  int calls = 0;
  for (const auto& entry : server_->requests().entries()) {
    // Skips the control request of setLatestSeq, which is not a sync call and carries no delivery
    // header.
    if (entry.path.rfind("/pandrel.sync.v1.", 0) != 0) continue;
    ++calls;
    // Comparing the whole list of values also catches a header that was sent twice.
    EXPECT_EQ(entry.headers.at("x-pandrel-sync-delivery"), std::vector<std::string>{"ordered-v1"}) << entry.path;
    EXPECT_EQ(entry.headers.at("authorization"), std::vector<std::string>{"Bearer " + session_.accessToken});
    EXPECT_EQ(entry.status, 200) << entry.path;
  }
  // Two status-type reads would not add up to this: it is one GetStatus, two GetCurrent, one Ack
  // and one RegisterPushToken.
  EXPECT_EQ(calls, 5);
}

TEST_F(SyncState, RefusalsBecomeTheirCase) {
  struct Case {
    const char* name;
    nlohmann::json fault;
    SyncStateClientError::Kind kind;
    std::optional<int> status;
  };
  // The two not_found rows differ just in the reason, which moves the result from httpStatus to
  // api. The 502 page has no service error in it: its status is read as the code unavailable, and
  // that code's own status is 503.
  const Case cases[] = {
      {"not_found alone", {{"kind", "connectError"}, {"code", "not_found"}}, SyncStateClientError::Kind::httpStatus, 404},
      {"not_found with an ErrorInfo", {{"kind", "connectError"}, {"code", "not_found"}, {"reason", 22}},
       SyncStateClientError::Kind::api, std::nullopt},
      {"unauthenticated alone", {{"kind", "connectError"}, {"code", "unauthenticated"}},
       SyncStateClientError::Kind::notAuthenticated, std::nullopt},
      {"a bare 502 page", {{"kind", "status"}, {"status", 502}, {"body", "Bad Gateway"}},
       SyncStateClientError::Kind::httpStatus, 503},
      {"a dropped connection", {{"kind", "drop"}}, SyncStateClientError::Kind::network, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json rule = c.fault;
    rule["path"] = kStatusPath;
    // One use per rule: the call of this case consumes it, so the next case meets its own fault
    // alone.
    rule["count"] = 1;
    addFault(rule);
    try {
      (void)client().fetchSyncV5Status();
      ADD_FAILURE() << "answered";
    } catch (const SyncStateClientError& error) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.status(), c.status);
      // For api the error's own status() is none; the 404 is found in the payload instead.
      if (c.kind == SyncStateClientError::Kind::api) {
        EXPECT_EQ(rawValue(error.apiPayload()->code), "SYNC/SNAPSHOT_NOT_FOUND");
        EXPECT_EQ(error.apiPayload()->status, 404);
      }
    }
  }
}

TEST_F(SyncState, AnAnswerNoRecordHoldsIsLoggedAndRefused) {
  // This is 2^63, one more than std::int64_t can hold, so the record's conversion fails on
  // latest_seq.
  setLatestSeq("9223372036854775808");
  // Created after the control request, so the single line expected below comes from the failing
  // call.
  CapturedLog log;
  try {
    (void)client().fetchSyncV5Status();
    ADD_FAILURE() << "answered";
  } catch (const SyncStateClientError& error) {
    EXPECT_EQ(error.kind(), SyncStateClientError::Kind::invalidResponse);
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[com.pandrel.Pandrel:sync-session]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("sync_response_decode_failed response_type=SyncV5StatusResponse field=latest_seq"),
            std::string::npos)
      << lines[0];

  // The largest value that fits, one below the refused one, shows that the limit itself is still
  // accepted.
  setLatestSeq("9223372036854775807");
  EXPECT_EQ(client().fetchSyncV5Status().latestSeq(), std::numeric_limits<std::int64_t>::max());
}

// Over the authorised transport: a counting token provider and invalidator, retries in virtual time.
class AuthorizedSyncState : public SyncState {
 protected:
  // The callbacks capture the fixture, so the client must not outlive the test. An empty baseURL
  // stands for the test server's address.
  SyncStateClient authorizedClient(std::optional<core::TransientRequestRetryPolicy> policy,
                                   std::string baseURL = {}) {
    SyncStateClient::Authorized::RetryTiming timing;
    // Waits return at once and the clock stays at 0, so retries take no real time and no time
    // appears to pass between attempts.
    timing.sleep = [](double, std::stop_token) {};
    timing.clock = [] { return 0.0; };
    return SyncStateClient(
        baseURL.empty() ? server_->baseURL() : baseURL, session_http_,
        [this](std::stop_token) {
          // Calls count from 1 and the first failingTokenCalls_ of them throw: with 1, call 1
          // fails and call 2 returns the token.
          const int call = ++tokenCalls_;
          if (call <= failingTokenCalls_) throw SyncStateClientError::refreshFailed();
          return crypto::SecretBytes::fromText(session_.accessToken);
        },
        [this] { ++invalidations_; }, std::move(policy), timing);
  }

  std::atomic<int> tokenCalls_{0};
  std::atomic<int> invalidations_{0};
  // A plain int that the provider reads without a lock, so set it between calls and not during
  // one.
  int failingTokenCalls_ = 0;
};

TEST_F(AuthorizedSyncState, AuthenticationFailuresAreResentOnce) {
  setLatestSeq("12");
  struct Case {
    const char* name;
    int unauthorizedReplies;
    bool succeeds;
  };
  // With one refusal the resend is answered. With two the resend is refused as well and its reply
  // is final. Both cases therefore show two requests and one invalidation.
  const Case cases[] = {{"401 then 200", 1, true}, {"401 twice", 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    invalidations_ = 0;
    // Drops the control request and the previous case's calls, which would otherwise count towards
    // the two requests expected below.
    server_->requests().clear();
    addFault({{"path", kStatusPath}, {"count", c.unauthorizedReplies}, {"kind", "connectError"}, {"code", "unauthenticated"}});
    try {
      // Runs without a retry policy, which shows that the resend after a 401 does not depend on
      // one.
      EXPECT_EQ(authorizedClient(std::nullopt).fetchSyncV5Status().latestSeq(), 12);
      EXPECT_TRUE(c.succeeds);
    } catch (const SyncStateClientError& error) {
      EXPECT_FALSE(c.succeeds);
      EXPECT_EQ(error.kind(), SyncStateClientError::Kind::notAuthenticated);
    }
    EXPECT_EQ(invalidations_, 1);
    const auto entries = server_->requests().entries();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& entry : entries) {
      EXPECT_EQ(entry.headers.at("x-pandrel-sync-delivery"), std::vector<std::string>{"ordered-v1"});
      EXPECT_EQ(entry.headers.at("authorization"), std::vector<std::string>{"Bearer " + session_.accessToken});
    }
    server_->faults().clear();
  }
}

TEST_F(AuthorizedSyncState, TransientFailuresAreRetriedUnderTheSyncPolicy) {
  setLatestSeq("7");
  // 503 then 200.
  addFault({{"path", kStatusPath}, {"count", 1}, {"kind", "status"}, {"status", 503}, {"body", "busy"}});
  EXPECT_EQ(authorizedClient(core::TransientRequestRetryPolicy::syncAPI()).fetchSyncV5Status().latestSeq(), 7);
  // Each attempt asks for a token again: one for the 503, one for the 200.
  EXPECT_EQ(tokenCalls_, 2);

  // A refresh that fails once.
  tokenCalls_ = 0;
  // The first attempt now ends in the token provider with refreshFailed, and the policy's retry
  // gets the token on the second.
  failingTokenCalls_ = 1;
  EXPECT_EQ(authorizedClient(core::TransientRequestRetryPolicy::syncAPI()).fetchSyncV5Status().latestSeq(), 7);
  EXPECT_EQ(tokenCalls_, 2);
  failingTokenCalls_ = 0;

  // A refused connection: every attempt the policy allows, then network with the transport's error.
  tokenCalls_ = 0;
  try {
    (void)authorizedClient(core::TransientRequestRetryPolicy::syncAPI(), core::closedPortURL()).fetchSyncV5Status();
    ADD_FAILURE() << "answered";
  } catch (const SyncStateClientError& error) {
    ASSERT_EQ(error.kind(), SyncStateClientError::Kind::network);
    // The transport's HTTPError must still be reachable inside the network error, so that callers
    // can tell a refused connection from other causes.
    const auto http = core::errorAs<connect::HTTPError>(*error.underlying());
    ASSERT_TRUE(http);
    EXPECT_EQ(http->code, connect::HTTPError::Code::cannotConnectToHost);
  }
  // Read from the policy, so the check follows a change of its limit.
  EXPECT_EQ(tokenCalls_, core::TransientRequestRetryPolicy::syncAPI().maxAttempts);

  // Without a policy, one attempt.
  tokenCalls_ = 0;
  // The fault covers one request, so a second attempt would have succeeded; the 503 and the single
  // token call prove there was none.
  addFault({{"path", kStatusPath}, {"count", 1}, {"kind", "status"}, {"status", 503}, {"body", "busy"}});
  try {
    (void)authorizedClient(std::nullopt).fetchSyncV5Status();
    ADD_FAILURE() << "answered";
  } catch (const SyncStateClientError& error) {
    EXPECT_EQ(error.status(), 503);
  }
  EXPECT_EQ(tokenCalls_, 1);
}

TEST(SyncStateClientError, BridgesToItsDomainAndCode) {
  struct Case {
    SyncStateClientError error;
    std::int64_t code;
    std::map<std::string, std::int64_t> integerInfo;
    bool underlying;
  };
  // The codes are written as numbers on purpose of the check: renumbering the enum fails here,
  // where comparing with the enumerators would not notice.
  const Case cases[] = {
      {SyncStateClientError::httpStatus(503), 4, {{"httpStatusCode", 503}}, false},
      {SyncStateClientError::notAuthenticated(), 1, {}, false},
      {SyncStateClientError::refreshFailed(), 2, {}, false},
      {SyncStateClientError::invalidResponse(), 3, {}, false},
      {SyncStateClientError::network(std::make_exception_ptr(std::runtime_error("down"))), 5, {}, true},
      {SyncStateClientError::api(core::SharedErrorPayload{}), 6, {}, false},
  };
  for (const Case& c : cases) {
    const core::BridgedError bridged = core::bridgeError(c.error);
    EXPECT_EQ(bridged.domain, "com.pandrel.sync-state-client");
    EXPECT_EQ(bridged.code, c.code);
    // Compares the whole map, so an entry added to a case that should have none fails too.
    EXPECT_EQ(bridged.integerInfo, c.integerInfo);
    EXPECT_EQ(static_cast<bool>(bridged.underlyingError), c.underlying);
    // The way back: the number has to lead to the same Code that the error reports.
    EXPECT_EQ(SyncStateClientError::code(static_cast<int>(c.code)), c.error.code());
  }
  // The neighbours on either side of the valid range, 1 to 6.
  EXPECT_FALSE(SyncStateClientError::code(0));
  EXPECT_FALSE(SyncStateClientError::code(7));
}

}  // namespace
}  // namespace pandrel::sync
