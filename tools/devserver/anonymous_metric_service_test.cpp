// The stand-in's anonymous metric service over 127.0.0.1: tokens bound to scope, metric and key and
// good once, one value per contribution key, the switchable minimum with its recent-weeks fallback,
// authorization recorded only as a digest, the control endpoints, and state across a restart.

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "anonymousmetrics/v1/anonymousmetrics.pandrel.h"
#include "auth/v1/auth.pandrel.h"
#include "core/connect/connect_client.h"
#include "core/connect/curl_http_client.h"
#include "devserver_test_support.h"
#include "services/anonymous_metrics.h"

namespace pandrel::devserver {
namespace {

using rpc::Code;
namespace metrics = pandrel::anonymousmetrics::v1;

// Default scope of issue() and score(), paired with their default metric METRIC_ALL_TIME_MESSAGES.
// The two belong together: the service refuses a scope that carries another metric's prefix.
constexpr const char* kScope = "all_time_messages:2026-12";

// Each test gets its own folder, server and signed-in Mac, so tokens and contributions do not
// carry over between tests. Only a restart inside a test reuses the folder.
class AnonymousMetricServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: connect() reads the base URL of server_, and registering the Mac needs a
    // running server.
    server_ = startDevServer(folder_.path());
    connect();
    mac_ = registerMacBesidePhone(*server_, "mac-1");
  }
  // Builds the client for the server that server_ holds now. The base URL is read once here, so a
  // test that replaces server_ must call this again before its next issue() or score().
  void connect() {
    connect::ConnectClientOptions options;
    options.baseURL = server_->baseURL();
    metrics_ = std::make_unique<metrics::AnonymousMetricServiceClient>(
        std::make_shared<connect::ConnectClient>(std::make_shared<connect::CurlHTTPClient>(), options));
  }

  // Reads mac_ at the time of the call, so assigning a new session to mac_ is enough for later
  // calls to send the new access token.
  rpc::CallOptions bearer() const {
    rpc::CallOptions options;
    options.headers["Authorization"] = {"Bearer " + mac_.accessToken};
    return options;
  }
  rpc::ResponseMessage<metrics::IssueTokenResponse> issue(const std::string& key, const std::string& scope = kScope,
                                                          metrics::Metric metric = metrics::METRIC_ALL_TIME_MESSAGES,
                                                          bool signedIn = true) {
    metrics::IssueTokenRequest request;
    request.set_scope(scope);
    request.set_metric(metric);
    request.set_contribution_key(key);
    // Signed out means that no Authorization header is sent at all, not an empty or wrong one.
    return metrics_->issueToken(request, signedIn ? bearer() : rpc::CallOptions{});
  }
  // Sends no bearer unless the test passes options: the token alone admits a score.
  rpc::ResponseMessage<metrics::ScoreResponse> score(const std::string& token, std::uint32_t value,
                                                     const std::string& scope = kScope,
                                                     metrics::Metric metric = metrics::METRIC_ALL_TIME_MESSAGES,
                                                     const rpc::CallOptions& options = {}) {
    metrics::ScoreRequest request;
    request.set_scope(scope);
    request.set_metric(metric);
    request.set_value(value);
    request.set_token(token);
    return metrics_->score(request, options);
  }
  // A fresh token for `key`, then Score with it.
  rpc::ResponseMessage<metrics::ScoreResponse> contribute(const std::string& key, std::uint32_t value) {
    const auto issued = issue(key);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a reply. After a failed issue the empty token goes to Score, which
    // refuses it as unauthenticated, so the caller's own check fails as well.
    EXPECT_TRUE(issued.ok());
    return score(issued.ok() ? issued.message()->token() : "", value);
  }

  httplib::Result control(const std::string& method, const std::string& path, const nlohmann::json& body = {}) {
    httplib::Client client(server_->baseURL());
    // Any method other than "GET" goes out as a POST with the JSON body; GET ignores the body.
    if (method == "GET") return client.Get(path);
    return client.Post(path, body.dump(), "application/json");
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlives the server
  // that was started on it.
  TemporaryFolder folder_;
  std::unique_ptr<DevServer> server_;
  std::unique_ptr<metrics::AnonymousMetricServiceClient> metrics_;
  IssuedSession mac_;
};

TEST_F(AnonymousMetricServiceTest, TokensAreBoundToScopeMetricAndKeyAndGoodOnce) {
  const std::string key(40, 'k');
  const auto issued = issue(key);
  ASSERT_TRUE(issued.ok());
  const std::string token = issued.message()->token();
  EXPECT_FALSE(token.empty());

  // Both mismatches must come before the successful Score, since a used token answers
  // unauthenticated instead. The first differs in the month only. The second pairs a weekly scope
  // with the weekly metric, which is valid in itself, so the refusal can only come from what the
  // token is bound to.
  EXPECT_EQ(score(token, 7, "all_time_messages:2027-01").error()->code, Code::permissionDenied);
  EXPECT_EQ(score(token, 7, "weekly_messages:2026-W51", metrics::METRIC_WEEKLY_MESSAGES).error()->code,
            Code::permissionDenied);
  EXPECT_TRUE(score(token, 7).ok()) << "a refused Score leaves the token unused";
  const auto again = score(token, 7);
  // ASSERT, because error() is dereferenced next and a successful reply has none to read.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error()->code, Code::unauthenticated);
  EXPECT_FALSE(again.error()->unpackedDetails<common::v1::ErrorInfo>().empty());
  EXPECT_EQ(score("", 7).error()->code, Code::unauthenticated);
  EXPECT_EQ(score("amt_made_up", 7).error()->code, Code::unauthenticated);

  // A token not used within its lifetime is gone.
  const std::string late = issue(key).message()->token();
  server_->clock().advance(std::chrono::seconds(kTokenLifetimeSeconds));
  EXPECT_EQ(score(late, 7).error()->code, Code::unauthenticated);
}

TEST_F(AnonymousMetricServiceTest, TokensNeedABearerAMetricTheMetricsScopeAndALongKey) {
  // Each case departs from a valid request in one respect only, so the expected code can be traced
  // to that one fault.
  const struct {
    const char* name;
    std::string key;
    std::string scope;
    metrics::Metric metric;
    bool signedIn;
    Code code;
  } cases[] = {
      {"no bearer", std::string(40, 'k'), kScope, metrics::METRIC_ALL_TIME_MESSAGES, false, Code::unauthenticated},
      {"no metric", std::string(40, 'k'), kScope, metrics::METRIC_UNSPECIFIED, true, Code::invalidArgument},
      {"another metric's scope", std::string(40, 'k'), "weekly_messages:2026-W51", metrics::METRIC_ALL_TIME_MESSAGES,
       true, Code::invalidArgument},
      {"a bare prefix", std::string(40, 'k'), "all_time_messages:", metrics::METRIC_ALL_TIME_MESSAGES, true,
       Code::invalidArgument},
      {"a key of 31", std::string(31, 'k'), kScope, metrics::METRIC_ALL_TIME_MESSAGES, true, Code::invalidArgument},
  };
  for (const auto& c : cases) {
    const auto reply = issue(c.key, c.scope, c.metric, c.signedIn);
    ASSERT_FALSE(reply.ok()) << c.name;
    EXPECT_EQ(reply.error()->code, c.code) << c.name;
  }
  // The accepted counterparts: 32 characters is the shortest key allowed, against the 31 refused
  // above, and the weekly scope is fine once the metric matches it.
  EXPECT_TRUE(issue(std::string(32, 'k')).ok());
  EXPECT_TRUE(issue(std::string(32, 'k'), "weekly_messages:2026-W51", metrics::METRIC_WEEKLY_MESSAGES).ok());
}

TEST_F(AnonymousMetricServiceTest, RanksFromTheMinimumOnwardsWithOneValuePerKey) {
  // With a minimum of 4, the two seeded values and the one from key 'a' make 3, one short of a
  // rank.
  ASSERT_EQ(control("POST", "/_control/anonymous-metrics/minimum", {{"minimumContributors", 4}})->status, 200);
  ASSERT_EQ(control("POST", "/_control/anonymous-metrics/contributions",
                    {{"scope", kScope}, {"metric", "all_time_messages"}, {"values", {100, 200}}})
                ->status,
            200);
  // The stand-in's clock runs on the wall clock: the score is stamped between these two readings.
  const std::int64_t before = server_->clock().nowSeconds();
  auto reply = contribute(std::string(40, 'a'), 150);
  const std::int64_t after = server_->clock().nowSeconds();
  ASSERT_TRUE(reply.ok());
  EXPECT_FALSE(reply.message()->has_rank());
  EXPECT_EQ(reply.message()->sample_size(), 3u);
  EXPECT_FALSE(reply.message()->has_recent_weeks()) << "no weekly cohorts yet";
  EXPECT_TRUE(reply.message()->has_scored_at());
  EXPECT_GE(reply.message()->scored_at().seconds(), before);
  EXPECT_LE(reply.message()->scored_at().seconds(), after);

  // The same key again replaces its value: still three contributions.
  reply = contribute(std::string(40, 'a'), 250);
  EXPECT_EQ(reply.message()->sample_size(), 3u);

  // Weekly cohorts of the last four weeks stand in below the minimum.
  ASSERT_EQ(control("POST", "/_control/anonymous-metrics/contributions",
                    {{"scope", "weekly_messages:2026-W50"}, {"metric", "weekly_messages"}, {"values", {10, 300, 400, 500}}})
                ->status,
            200);
  // Two of the four weekly values, 10 and 300, lie below 350, so the percentile is 2 / 4 = 50 and
  // the top share is 100 - 50 = 50. The sample stays at 4: the contributor's own value is not
  // counted among the weekly ones.
  reply = contribute(std::string(40, 'a'), 350);
  ASSERT_TRUE(reply.message()->has_recent_weeks());
  EXPECT_EQ(reply.message()->recent_weeks().sample_size(), 4u);
  EXPECT_EQ(reply.message()->recent_weeks().percentile(), 50u);
  EXPECT_EQ(reply.message()->recent_weeks().top_percent(), 50u);
  // 29 days is one day more than the four weeks a cohort may stand in. issue() needs a valid
  // bearer, so the Mac has to register again before the next contribution.
  server_->clock().advance(std::chrono::hours(24 * 29));
  mac_ = registerMacBesidePhone(*server_, "mac-1");  // the old access token has expired meanwhile
  EXPECT_FALSE(contribute(std::string(40, 'a'), 350).message()->has_recent_weeks()) << "the cohorts are too old";

  // A fourth contributor reaches the minimum: everyone is ranked, the top never below 1 %.
  reply = contribute(std::string(40, 'b'), 1000);
  ASSERT_TRUE(reply.message()->has_rank());
  EXPECT_EQ(reply.message()->rank().sample_size(), 4u);
  EXPECT_EQ(reply.message()->rank().percentile(), 75u);
  EXPECT_EQ(reply.message()->rank().top_percent(), 25u);
  EXPECT_EQ(reply.message()->sample_size(), 4u);
  // Zero is a valid value. As the fifth and lowest it has nobody below it, hence the top 100
  // percent.
  EXPECT_EQ(contribute(std::string(40, 'c'), 0).message()->rank().top_percent(), 100u);

  // Bodies the control endpoints must refuse: a minimum below 1 or given as text, an unknown
  // metric, values on either side of the unsigned 32-bit range (4294967296 is one more than its
  // maximum), and a missing scope.
  for (const auto& [body, name] : std::vector<std::pair<nlohmann::json, const char*>>{
           {{{"minimumContributors", 0}}, "minimum"},
           {{{"minimumContributors", "5"}}, "minimum"},
           {{{"scope", kScope}, {"metric", "monthly_messages"}, {"values", {1}}}, "contributions"},
           {{{"scope", kScope}, {"metric", "all_time_messages"}, {"values", {-1}}}, "contributions"},
           {{{"scope", kScope}, {"metric", "all_time_messages"}, {"values", {4294967296LL}}}, "contributions"},
           {{{"metric", "all_time_messages"}, {"values", {1}}}, "contributions"},
       }) {
    EXPECT_EQ(control("POST", std::string("/_control/anonymous-metrics/") + name, body)->status, 400) << body.dump();
  }
}

TEST_F(AnonymousMetricServiceTest, ScoresRecordTheirAuthorizationAsADigestAndSurviveARestart) {
  ASSERT_TRUE(contribute(std::string(40, 'a'), 10).ok());
  // contribute() cannot pass call options, so the score with a bearer is issued and sent by hand.
  const std::string token = issue(std::string(40, 'a')).message()->token();
  ASSERT_TRUE(score(token, 20, kScope, metrics::METRIC_ALL_TIME_MESSAGES, bearer()).ok());

  const auto scores = nlohmann::json::parse(control("GET", "/_control/anonymous-metrics/scores")->body)["scores"];
  // The log keeps an entry for each Score, although the second one replaced the first one's value
  // under the same key.
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_FALSE(scores[0].contains("authorization"));
  EXPECT_EQ(scores[0]["value"], 10);
  EXPECT_EQ(scores[0]["metric"], "all_time_messages");
  const std::string recorded = scores[1]["authorization"];
  EXPECT_TRUE(recorded.starts_with("Bearer sha256:")) << recorded;
  // A SHA-256 digest is 32 bytes, or 64 hex digits after the prefix.
  EXPECT_EQ(recorded.size(), std::string("Bearer sha256:").size() + 64);
  EXPECT_EQ(recorded.find(mac_.accessToken), std::string::npos);

  // The explicit stop is needed because the assignment below starts the new server before it
  // destroys the old one, and both use the same folder.
  server_->stop();
  server_ = startDevServer(folder_.path());
  connect();
  EXPECT_EQ(server_->database().transaction([](Connection& db) { return loggedScores(db); }).size(), 2u);
  // mac_ is not registered again, so this also shows that its session outlived the restart. Key
  // 'a' counts once and key 'b' is new, which makes 2.
  const auto reply = contribute(std::string(40, 'b'), 30);
  EXPECT_EQ(reply.message()->sample_size(), 2u) << "the earlier value is still there";
}

}  // namespace
}  // namespace pandrel::devserver
