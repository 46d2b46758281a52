// The sync reporters' sends against the stand-in service over real sockets: the requests as the
// service stores them, every way a send can end (no token, refused connection, a service error, a
// deadline, garbage replies), and that report() never waits for the send.
#include "journeys/sync_report_senders.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/access_token_provider.h"
#include "core/connect/connect_client.h"
#include "journeys/journey_correlation.h"
#include "journeys/sync_report_test_support.h"
#include "runtime/task.h"
#include "text_util.h"

namespace pandrel::journeys {
namespace {

using namespace std::chrono_literals;
using devserver::Fault;
using Outcome = ReportSendOutcome;
namespace wire = pandrel::sync::v1;

// These must equal the paths the reporters call: a fault is tied to its path, so with a differing
// one the send would meet no fault and end as sent.
constexpr const char* kReportFailure = "/pandrel.sync.v1.ReportService/ReportFailure";
constexpr const char* kReportRun = "/pandrel.sync.v1.ReportService/ReportRun";

// Sets only the fields that have no optional form, so a test can check what stays unset or add the
// rest itself. The app build holds a space and parentheses on purpose, to show how the report
// rewrites them.
SyncFailureReport::Input bareFailure() {
  SyncFailureReport::Input input;
  input.platform = SyncFailurePlatform::macos;
  input.appBuild = "1.2 (45)";
  input.osVersion = "12.4.0";
  input.trigger = "onboarding";
  input.stage = SyncFailureStage::finalize;
  input.errorClass = SyncFailureErrorClass::http5xx;
  return input;
}

class SyncReportSendersTest : public ReportServiceTest {
 protected:
  // Takes the fault by value, so the path is set on a copy and the caller's own fault stays as it
  // was.
  void inject(const char* path, Fault fault) {
    fault.path = path;
    server_->faults().add(std::move(fault));
  }
  // The fault sets no limit on its uses, so a test that goes on to other sends calls
  // faults().clear() first.
  void injectError(const char* path, rpc::Code code) {
    Fault fault;
    fault.kind = Fault::Kind::connectError;
    fault.code = code;
    fault.message = "refused by the test";
    inject(path, std::move(fault));
  }
  // A base URL on which nothing listens: a stand-in that was started and stopped again.
  std::string closedBaseURL() {
    // Declared before the server so that it is destroyed after it: the data folder is still there
    // while the server shuts down.
    devserver::TemporaryFolder folder;
    auto closed = devserver::startDevServer(folder.path());
    const std::string url = closed->baseURL();
    closed->stop();
    return url;
  }
};

TEST_F(SyncReportSendersTest, AFailureReportWithoutOptionalsLeavesThemUnset) {
  // send() blocks until the service has answered, so the stored report can be read right after it
  // without waiting for a log line.
  EXPECT_EQ(SyncFailureReporter::send(SyncFailureReport(bareFailure()), server_->baseURL(), session_), Outcome::sent());
  const auto stored = storedFailures();
  ASSERT_EQ(stored.size(), 1u);
  const wire::ReportFailureRequest& request = stored[0].request;
  EXPECT_EQ(request.platform(), wire::CLIENT_PLATFORM_MACOS);
  EXPECT_FALSE(request.has_journey_session_id());
  // The space and each parenthesis of "1.2 (45)" become an underscore: " (" gives the two in the
  // middle and ")" the last one.
  EXPECT_EQ(request.app_build(), "1.2__45_");
  EXPECT_EQ(request.os_version(), "12.4.0");
  EXPECT_EQ(request.trigger(), "onboarding");
  EXPECT_EQ(request.stage(), wire::FAILURE_STAGE_FINALIZE);
  EXPECT_EQ(request.error_class(), wire::FAILURE_ERROR_CLASS_HTTP_5XX);
  EXPECT_FALSE(request.has_error_domain());
  EXPECT_FALSE(request.has_error_code());
  // An unset host class shows as the enum's unspecified value, unlike the optional fields around
  // it, which are checked by presence.
  EXPECT_EQ(request.host_class(), wire::FAILURE_HOST_CLASS_UNSPECIFIED);
  EXPECT_FALSE(request.has_elapsed_ms());
  EXPECT_FALSE(request.has_run_id());

  // Sent with the signed-in account's bearer token.
  EXPECT_EQ(stored[0].userID, signedIn_.userID);
  EXPECT_EQ(stored[0].deviceID, signedIn_.deviceID);
  // The service stores a hex SHA-256 digest of the bearer, so the token is hashed the same way to
  // compare them.
  EXPECT_EQ(stored[0].bearerSHA256, devserver::hex(devserver::sha256Bytes(signedIn_.accessToken)));
}

TEST_F(SyncReportSendersTest, AFullFailureReportGoesAsBuilt) {
  SyncFailureReport::Input input = bareFailure();
  input.stage = SyncFailureStage::keyExchange;
  input.errorClass = SyncFailureErrorClass::unknown;
  input.errorDomain = "pandrel.sync.KeyError";
  input.errorCode = 1'000'000;
  input.hostClass = SyncFailureHostClass::storage;
  // 24 hours in milliseconds (24 * 3600 * 1000); this and the error code above must arrive
  // unchanged.
  input.elapsedMs = 86'400'000;
  input.runId = "RUN-7";
  const JourneySessionContext bound{"source", "session-7", std::nullopt, std::nullopt};
  // Only the construction runs inside the bound session; the send below runs outside it. That
  // "session-7" still arrives shows that the report takes the session id when it is built, not
  // when it is sent.
  const SyncFailureReport report =
      JourneyOperationContext::withSession(bound, [&] { return SyncFailureReport(input); });
  ASSERT_EQ(SyncFailureReporter::send(report, server_->baseURL(), session_), Outcome::sent());

  const auto stored = storedFailures();
  ASSERT_EQ(stored.size(), 1u);
  const wire::ReportFailureRequest& request = stored[0].request;
  EXPECT_EQ(request.journey_session_id(), "session-7");
  EXPECT_EQ(request.stage(), wire::FAILURE_STAGE_KEY_EXCHANGE);
  EXPECT_EQ(request.error_class(), wire::FAILURE_ERROR_CLASS_UNKNOWN);
  EXPECT_EQ(request.error_domain(), "pandrel.sync.KeyError");
  ASSERT_TRUE(request.has_error_code());
  EXPECT_EQ(request.error_code(), 1'000'000);
  EXPECT_EQ(request.host_class(), wire::FAILURE_HOST_CLASS_STORAGE);
  EXPECT_EQ(request.elapsed_ms(), 86'400'000u);
  EXPECT_EQ(request.run_id(), "RUN-7");
}

TEST_F(SyncReportSendersTest, ARunReportSendsItsTimingsAndPresentZeros) {
  ASSERT_EQ(SyncRunReporter::send(SyncRunReport(sampleRunInput()), server_->baseURL(), session_), Outcome::sent());
  const auto stored = storedRuns();
  ASSERT_EQ(stored.size(), 1u);
  const wire::ReportRunRequest& request = stored[0].request;
  EXPECT_EQ(request.platform(), wire::CLIENT_PLATFORM_MACOS);
  EXPECT_EQ(request.outcome(), wire::RUN_OUTCOME_SUCCESS);
  EXPECT_EQ(request.mode(), wire::RUN_MODE_FULL);
  EXPECT_EQ(request.trace_id(), "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  EXPECT_EQ(request.conversations(), 12u);
  EXPECT_EQ(request.messages(), 3400u);
  EXPECT_EQ(request.payload_bytes(), 1'048'576u);
  EXPECT_EQ(request.total_ms(), 42'000u);
  ASSERT_TRUE(request.has_timings());
  // The sample passes its timings by position as (0, 20, 0, 40, 50, 60, none), so these checks
  // also catch two swapped fields. The last one, the persist time, must stay unset rather than
  // become 0.
  EXPECT_EQ(request.timings().addressbook_ms(), 0u);
  EXPECT_EQ(request.timings().conversations_ms(), 20u);
  EXPECT_EQ(request.timings().messages_ms(), 0u);
  EXPECT_EQ(request.timings().serialization_ms(), 40u);
  EXPECT_EQ(request.timings().upload_ms(), 50u);
  ASSERT_TRUE(request.timings().has_bundle_build_ms());
  EXPECT_EQ(request.timings().bundle_build_ms(), 60u);
  EXPECT_FALSE(request.timings().has_persist_ms());
  ASSERT_TRUE(request.has_record_count());  // a present 0 is sent
  EXPECT_EQ(request.record_count(), 0u);
  EXPECT_FALSE(request.has_part_count());
  EXPECT_FALSE(request.has_journey_session_id());
}

TEST_F(SyncReportSendersTest, HowASendCanFail) {
  // The two reporters differ in their base URL: this one reaches the running service, the other a
  // port where nothing listens.
  SyncRunReporter runs(server_->baseURL(), session_, *settings_, [] { return runtime::Clock::system()->date(); });
  SyncFailureReporter failures(closedBaseURL(), session_, *settings_, [] { return runtime::Clock::system()->date(); });

  // A refused connection.
  failures.report(SyncFailureReport(bareFailure()));
  // report() returns no outcome, so the log line is the only sign that the detached send has
  // ended.
  EXPECT_TRUE(log_.waitFor("sync_failure_report_dropped reason=transport"));

  // The service unavailable.
  injectError(kReportRun, rpc::Code::unavailable);
  runs.report(SyncRunReport(sampleRunInput()));
  // Waiting here also keeps the fault in place until the send has met it; clearing it earlier
  // could let the report through.
  EXPECT_TRUE(log_.waitFor("sync_run_report_dropped reason=rejected status=503"));
  server_->faults().clear();

  // The service refusing the token: rejected, and the token is not marked as refused.
  injectError(kReportFailure, rpc::Code::unauthenticated);
  EXPECT_EQ(SyncFailureReporter::send(SyncFailureReport(bareFailure()), server_->baseURL(), session_),
            Outcome::rejected(401));
  EXPECT_EQ(core::AccessTokenProvider::refusedTokenCount(), 0u);
  server_->faults().clear();

  // The deadline passing while the service holds the request.
  Fault delay;
  delay.kind = Fault::Kind::delay;
  // Far longer than the 300 ms deadline given below, so the deadline is what ends the send.
  delay.delay = 60s;
  inject(kReportRun, delay);
  EXPECT_EQ(SyncRunReporter::send(SyncRunReport(sampleRunInput()), server_->baseURL(), session_, 300ms), Outcome::transport());
  server_->faults().clear();

  // Nothing is stored for a refused send, and nothing is retried.
  EXPECT_EQ(storedFailures().size(), 0u);
  // One request each for the unavailable, unauthenticated and delayed sends. The refused
  // connection never reached this service, and a retry of any send would raise the count.
  EXPECT_EQ(server_->requests().entries().size(), 3u);
}

TEST_F(SyncReportSendersTest, TheServiceKeepsReportsOnlyWithAValidBearer) {
  connect::ConnectClientOptions options;
  options.baseURL = server_->baseURL();
  // Calls the service without the reporters, since they send nothing without a token and could not
  // produce these two requests.
  const wire::ReportServiceClient client(std::make_shared<connect::ConnectClient>(session_, options));
  rpc::CallOptions forged;
  forged.headers["authorization"] = {"Bearer not-a-token"};
  EXPECT_EQ(client.reportFailure(wire::ReportFailureRequest(), forged).code, rpc::Code::unauthenticated);
  EXPECT_EQ(client.reportRun(wire::ReportRunRequest(), {}).code, rpc::Code::unauthenticated);
  EXPECT_TRUE(storedFailures().empty());
  EXPECT_TRUE(storedRuns().empty());
}

TEST_F(SyncReportSendersTest, WithoutAnAccessTokenNothingIsSent) {
  // Undoes the sign-in made by the fixture's SetUp().
  KeychainHelper::deleteTokens();
  SyncRunReporter runs(server_->baseURL(), session_, *settings_, [] { return runtime::Clock::system()->date(); });
  runs.report(SyncRunReport(sampleRunInput()));
  // The send must have ended before the requests are counted below, or a count of 0 would prove
  // nothing.
  ASSERT_TRUE(log_.waitFor("sync_run_report_dropped reason=no_access_token"));
  EXPECT_EQ(SyncFailureReporter::send(SyncFailureReport(bareFailure()), server_->baseURL(), session_),
            Outcome::noAccessToken());
  EXPECT_EQ(reportRequests(), 0u);
}

// Which of the two failures a reply leads to is left open; what matters is that none of them, not
// even those with status 200, counts as sent.
TEST_F(SyncReportSendersTest, GarbageRepliesEndAsRejectedOrTransport) {
  struct Case {
    const char* name;
    Fault fault;
  };
  auto status = [](int code, std::string body, std::string contentType) {
    Fault fault;
    fault.kind = Fault::Kind::status;
    fault.status = code;
    fault.statusGiven = true;
    fault.body = std::move(body);
    fault.contentType = std::move(contentType);
    return fault;
  };
  Fault drop;
  drop.kind = Fault::Kind::drop;
  Fault dropMidBody;
  dropMidBody.kind = Fault::Kind::dropMidBody;
  const std::vector<Case> cases = {
      {"not a message", status(200, std::string("\xff\xff\xff\xff\x0f", 5), "application/proto")},
      {"HTML", status(200, "<html>hello</html>", "text/html")},
      {"error without a document", status(500, "{not json", "application/json")},
      {"huge status", status(999, "", "text/plain")},
      {"dropped", drop},
      {"dropped mid-body", dropMidBody},
  };
  for (const Case& c : cases) {
    Fault fault = c.fault;
    // Limits the fault to one request, so it is used up by this case's send and does not linger
    // for the next; the loop never clears the faults.
    fault.remaining = 1;
    inject(kReportFailure, fault);
    const Outcome outcome =
        SyncFailureReporter::send(SyncFailureReport(bareFailure()), server_->baseURL(), session_);
    EXPECT_TRUE(outcome.kind == Outcome::Kind::rejected || outcome.kind == Outcome::Kind::transport) << c.name;
    if (outcome.kind == Outcome::Kind::rejected) {
      // The status belongs to the error code and is not copied from the reply, so even a rejected
      // 200 must show 400 or more here.
      EXPECT_GE(outcome.status, 400) << c.name;
    }
  }
}

TEST_F(SyncReportSendersTest, ReportReturnsBeforeTheSendAndTheSendOutlivesTheCaller) {
  SyncRunReporter runs(server_->baseURL(), session_, *settings_, [] { return runtime::Clock::system()->date(); });
  Fault hold;
  hold.kind = Fault::Kind::delay;
  // Longer than the 15-second request deadline and the 60-second log wait, so the success line
  // below can only come from lifting the fault. If report() waited for its send, that send would
  // run into its deadline and the line would never appear.
  hold.delay = 120s;
  inject(kReportRun, hold);

  // The caller's task reports, ends and is cancelled while the service still holds the request.
  auto caller = runtime::spawn([&] {
    const JourneySessionContext bound{"source", "session-9", std::nullopt, std::nullopt};
    JourneyOperationContext::withSession(bound, [&] { runs.report(SyncRunReport(sampleRunInput())); });
  });
  // Waits for the caller's task to end, so report() has returned by then and the references
  // captured by the lambda are no longer in use.
  caller.get();
  caller.cancel();
  // With report() already back, nothing stored and no success line show that the send is still
  // under way.
  EXPECT_EQ(storedRuns().size(), 0u);
  EXPECT_EQ(log_.count("sync_run_report_sent outcome=success mode=full total_ms=42000"), 0u);

  // Released, the send finishes on its own.
  server_->faults().clear();
  ASSERT_TRUE(log_.waitFor("sync_run_report_sent outcome=success mode=full total_ms=42000"));
  const auto stored = storedRuns();
  ASSERT_EQ(stored.size(), 1u);
  // The binding ended with the caller's task, so the id can only come from the send's own copy of
  // the report.
  EXPECT_EQ(stored[0].request.journey_session_id(), "session-9");
  // Holds for every captured line of the reporters' logger, since the fixture lowers the minimum
  // level to debug and keeps them all.
  for (const std::string& line : log_.lines()) EXPECT_NE(line.find("] debug "), std::string::npos) << line;
}

}  // namespace
}  // namespace pandrel::journeys
