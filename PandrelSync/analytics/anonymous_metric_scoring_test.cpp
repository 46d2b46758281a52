// Anonymous metric scoring against the stand-in service over real sockets: when the cache answers,
// what the two calls carry, how replies become rankings, how failures map, and cancellation. Time
// is the `now` each call is given; answers and refusals are injected at the stand-in.

#include "analytics/anonymous_metric_scoring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/connect/curl_http_client.h"
#include "core/iso8601_instant.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "devserver_test_support.h"
#include "runtime/settings_store.h"
#include "services/anonymous_metrics.h"

namespace pandrel::analytics {
namespace {

namespace metrics = pandrel::anonymousmetrics::v1;
using devserver::Fault;
using Kind = AnonymousMetricScoringClientError::Kind;

constexpr const char* kService = "/pandrel.anonymousmetrics.v1.AnonymousMetricService/";
// Scope handed to the service as plain text in each test. It does not follow from `now`: a call
// dated June 2027 below still scores under this December scope.
constexpr const char* kScoringScope = "all_time_messages:2026-12";
constexpr const char* kMacID = "6f1c1f5e-0000-4000-8000-00000000a11c";
constexpr auto kAllTime = AnonymousMetricKind::allTimeMessages;

// value() throws when the text does not parse, so a mistyped instant breaks the test instead of
// standing for some other time.
runtime::Date scoringDateAt(const char* text) { return core::ISO8601Instant::date(text).value(); }

// The URL session of the test, which asks `stop` to stop once a Score reply has arrived: the
// cancellation then comes after both calls completed.
class StopAfterScoreSession final : public connect::HTTPClient {
 public:
  // Copies of a std::stop_source share one stop state, so a request made through this copy is seen
  // by tokens taken from the caller's own source.
  StopAfterScoreSession(std::shared_ptr<connect::HTTPClient> inner, std::stop_source stop)
      : inner_(std::move(inner)), stop_(std::move(stop)) {}
  connect::HTTPResponse perform(const connect::HTTPRequest& request, std::stop_token token) override {
    // The reply is fetched in full before the stop is asked for; the other order could cut the
    // Score request itself short. IssueToken passes through without a stop, since only the path
    // ending in "/Score" matches.
    connect::HTTPResponse reply = inner_->perform(request, token);
    if (request.url.ends_with("/Score")) stop_.request_stop();
    return reply;
  }

 private:
  std::shared_ptr<connect::HTTPClient> inner_;
  std::stop_source stop_;
};

class AnonymousMetricScoringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = devserver::startDevServer(folder_.path() / "data");
    session_ = std::make_shared<connect::CurlHTTPClient>();
    settings_ = std::make_unique<runtime::SettingsStore>(folder_.path() / "settings.json");
    keychain_ = std::make_shared<InMemoryKeychainBackend>();
    KeychainHelper::configure(keychain_, *settings_);

    // A Mac in the stand-in phone's account, with its own session.
    mac_ = devserver::registerMacBesidePhone(*server_, kMacID);
    // Five values are seeded and the Mac's own contribution makes six, so a minimum of five lets
    // the scope be ranked. Tests that need an unranked answer raise the minimum above six.
    setMinimum(5);
    seed(kScoringScope, {100, 200, 300, 500, 50000});
  }
  // One test stops the server itself to make it unreachable, so stop() runs a second time here.
  void TearDown() override { server_->stop(); }

  void setMinimum(std::int64_t minimum) {
    server_->database().transaction([&](devserver::Connection& db) { devserver::setMinimumContributors(db, minimum); });
  }
  void seed(const std::string& scope, const std::vector<std::uint32_t>& values,
            metrics::Metric metric = metrics::METRIC_ALL_TIME_MESSAGES) {
    // Seeded contributions are stamped with the server's clock, not with the `now` that the tests
    // hand to the scoring service.
    server_->database().transaction([&](devserver::Connection& db) {
      devserver::seedContributions(db, scope, metric, values, server_->clock().nowMs());
    });
  }

  // A client with the Mac's token (counted) and a counted invalidator.
  AnonymousMetricScoringClient client(std::shared_ptr<connect::HTTPClient> session = nullptr) {
    // Both callbacks capture the fixture, so a client must not be used after it is gone. A session
    // passed in replaces the shared one, which lets the cancellation test wrap it.
    return AnonymousMetricScoringClient(
        server_->baseURL(), session ? session : session_,
        [this](std::stop_token) {
          // Counts how often the client asks for a token, which shows whether a resend fetched a
          // new one or reused the first.
          ++tokensGiven_;
          return crypto::SecretBytes::fromText(mac_.accessToken);
        },
        [this] { ++invalidations_; });
  }
  AnonymousMetricScoringService service(std::shared_ptr<connect::HTTPClient> session = nullptr) {
    // Client, cache and key store are built anew for each call over the same settings store.
    // Whatever one score() leaves for the next, the ranking or the contribution key, therefore has
    // to travel through the settings and not through an object in memory.
    return AnonymousMetricScoringService(client(std::move(session)), AnonymousMetricScoreCache(*settings_),
                                         AnonymousMetricContributionKeyStore(*settings_));
  }
  // The default `now` is fixed, so repeated calls differ only in what a test changes on purpose,
  // and no time passes between them.
  AnonymousMetricScore score(std::int64_t value, std::optional<double> interval = std::nullopt,
                             runtime::Date now = scoringDateAt("2026-12-15T12:00:00Z")) {
    return service().scoreIfNeeded(mac_.userID, kScoringScope, kAllTime, value, interval, now);
  }
  std::optional<CachedAnonymousMetricScore> cached() const {
    return AnonymousMetricScoreCache(*settings_).load(mac_.userID, kScoringScope, kAllTime);
  }

  // Requests are returned in a list whose last element lastRequest() takes as the newest.
  std::vector<devserver::LoggedRequest> requests(const std::string& method) const {
    return devserver::requestsTo(*server_, kService + method);
  }
  template <class Message>
  Message lastRequest(const std::string& method) const {
    // When no request was logged, the expectation fails and an empty message comes back, so back()
    // is not called on an empty list and the remaining checks still run.
    Message message;
    const auto seen = requests(method);
    EXPECT_FALSE(seen.empty()) << method;
    if (!seen.empty()) {
      EXPECT_TRUE(message.ParseFromString(seen.back().bodyStart));
    }
    return message;
  }
  // A full scoring adds two, one IssueToken and one Score. An answer from the cache adds nothing,
  // which is how the tests tell the two apart.
  std::size_t callCount() const { return requests("IssueToken").size() + requests("Score").size(); }

  void inject(const std::string& method, Fault fault) {
    fault.path = kService + method;
    if (!fault.remaining) fault.remaining = 1;
    server_->faults().add(std::move(fault));
  }
  // A reason of 0 without detail text gives a bare error code; a reason or a text adds the
  // ErrorInfo detail that the client reports as an api failure. `times` matters for IssueToken,
  // which is sent again after one refusal.
  void injectError(const std::string& method, rpc::Code code, int reason = 0, std::optional<std::string> detail = {},
                   int times = 1) {
    Fault fault;
    fault.kind = Fault::Kind::connectError;
    fault.code = code;
    fault.message = "refused by the test";
    fault.reason = reason;
    fault.detail = std::move(detail);
    fault.remaining = times;
    inject(method, std::move(fault));
  }
  void injectAnswer(const std::string& method, const google::protobuf::Message& answer) {
    Fault fault;
    fault.kind = Fault::Kind::status;
    fault.status = 200;
    fault.statusGiven = true;
    fault.body = answer.SerializeAsString();
    fault.contentType = "application/proto";
    inject(method, std::move(fault));
  }

  template <class Call>
  static std::optional<AnonymousMetricScoringClientError> errorOf(Call&& call) {
    // Only the client's own error type is caught. Another exception, such as a cancellation,
    // leaves the helper and fails the test.
    try {
      call();
    } catch (const AnonymousMetricScoringClientError& error) {
      return error;
    }
    ADD_FAILURE() << "the call did not fail";
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlasts the server and
  // the settings store whose files lie in it.
  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  std::shared_ptr<connect::HTTPClient> session_;
  std::unique_ptr<runtime::SettingsStore> settings_;
  std::shared_ptr<InMemoryKeychainBackend> keychain_;
  devserver::IssuedSession mac_;
  std::atomic<int> tokensGiven_{0};
  std::atomic<int> invalidations_{0};
};

TEST_F(AnonymousMetricScoringTest, RankedScoreIsCachedUntilTheCountMovesEnough) {
  // The first call finds an empty cache, so it asks the service and stores the ranking together
  // with the value 400 it was asked for.
  const AnonymousMetricScore first = score(400);
  EXPECT_TRUE(first.available);
  EXPECT_EQ(first.sampleSize, 6);
  EXPECT_EQ(first.percentile, 50);  // above 100, 200 and 300 of six
  // The top share is the rest of the percentile: 100 - 50 = 50.
  EXPECT_EQ(first.topPercent, 50);
  EXPECT_EQ(first.scope, kScoringScope);
  EXPECT_EQ(first.metric, kAllTime);
  EXPECT_EQ(callCount(), 2u);

  // The cache keeps whole seconds of the service's time.
  AnonymousMetricScore kept = first;
  kept.scoredAt = std::chrono::floor<std::chrono::seconds>(first.scoredAt);
  // 419 and 381 both lie 19 away from the cached 400 and still get its ranking; 420, at a distance
  // of 20, is the first value here that asks again. Both directions are tried because the distance
  // counts, not the growth.
  EXPECT_EQ(score(419), kept);
  EXPECT_EQ(score(381), kept);
  EXPECT_EQ(callCount(), 2u) << "a cached ranking that still fits asks nothing";

  const AnonymousMetricScore moved = score(420);
  EXPECT_EQ(callCount(), 4u);
  // 420 goes out under the same contribution key as 400 and replaces it. Counted as a new
  // contributor, it would make the sample seven.
  EXPECT_EQ(moved.sampleSize, 6) << "one value per contribution key";
  EXPECT_EQ(cached()->value, 420);
  EXPECT_EQ(cached()->score.scoredAt, std::chrono::floor<std::chrono::seconds>(moved.scoredAt));
  EXPECT_EQ(cached()->score.sampleSize, moved.sampleSize);
  EXPECT_EQ(lastRequest<metrics::ScoreRequest>("Score").value(), 420u);
  EXPECT_EQ(invalidations_, 0);
}

TEST_F(AnonymousMetricScoringTest, UnrankedScoreIsAskedAgainOnlyAfterTheCallersInterval) {
  // The unranked score is written straight into the cache, so that scoredAt is a known instant and
  // the interval can be tested to the second.
  AnonymousMetricScore unranked;
  unranked.sampleSize = 3;
  unranked.scope = kScoringScope;
  unranked.metric = kAllTime;
  unranked.scoredAt = scoringDateAt("2026-12-15T10:00:00Z");
  unranked.reason = AnonymousMetricScoreUnavailableReason::insufficientSample;
  const AnonymousMetricScoreCache cache(*settings_);
  // Runs before each case, because a case that asks overwrites the entry with a fresh ranking, and
  // the next one would then no longer start from an unranked score.
  const auto reset = [&] { cache.save({unranked, 400}, mac_.userID); };

  // The score dates from 10:00:00 and the interval is in seconds. At 10:59:59 only 3599 have
  // passed and the cache answers; at 11:00:00 it is exactly 3600 and the service is asked, so the
  // limit itself counts as passed. A `now` before the score gives a negative age, which is within
  // any interval.
  const struct {
    const char* name;
    std::optional<double> interval;
    const char* now;
    bool asks;
  } cases[] = {
      {"within the interval", 3600, "2026-12-15T10:59:59Z", false},
      {"when the interval has passed", 3600, "2026-12-15T11:00:00Z", true},
      {"without an interval, for time alone", std::nullopt, "2026-12-29T10:00:00Z", false},
      {"scored after now", 3600, "2026-12-15T09:00:00Z", false},
  };
  for (const auto& c : cases) {
    reset();
    const std::size_t before = callCount();
    const AnonymousMetricScore got = score(400, c.interval, scoringDateAt(c.now));
    EXPECT_EQ(callCount() - before, c.asks ? 2u : 0u) << c.name;
    // The minimum of five is met, so a new answer is ranked and cannot equal the unranked entry.
    // Equality thus proves that the cache answered.
    EXPECT_EQ(got == unranked, !c.asks) << c.name;
  }

  // The interval does not touch a ranked score.
  score(400, 3600, scoringDateAt("2026-12-15T11:00:00Z"));
  // The last case left the unranked entry in place, so the call above, an hour after it was
  // scored, replaced it with a ranking. The check stops the test if that did not happen, since the
  // rest would prove nothing.
  ASSERT_TRUE(cached()->score.available);
  const std::size_t before = callCount();
  // An interval of 0 would make an unranked score stale at once. With a ranked one and an
  // unchanged value, nothing is sent even months later.
  score(400, 0, scoringDateAt("2027-06-01T00:00:00Z"));
  EXPECT_EQ(callCount(), before);
}

TEST_F(AnonymousMetricScoringTest, ValuesAreClampedOnTheWireAndCachedAsGiven) {
  // The wire field is an unsigned 32-bit number: values below zero go out as 0, and 5,000,000,000
  // goes out as the largest value that fits, 4,294,967,295. Plain narrowing would wrap -5 to
  // 4,294,967,291.
  const struct {
    std::int64_t value;
    std::uint32_t sent;
  } cases[] = {{-5, 0}, {5'000'000'000, 4'294'967'295u}, {std::numeric_limits<std::int64_t>::min(), 0}};
  for (const auto& c : cases) {
    // Removes the entry of the previous case, so that each value has to go over the wire whatever
    // its distance from the last one.
    settings_->remove(anonymousMetricEntryKey(AnonymousMetricScoreCache::defaultsKeyPrefix, mac_.userID, kScoringScope, kAllTime));
    score(c.value);
    EXPECT_EQ(lastRequest<metrics::ScoreRequest>("Score").value(), c.sent) << c.value;
    // The cache holds the caller's number, 5,000,000,000 for instance, and not the clamped one
    // that was sent.
    EXPECT_EQ(cached()->value, c.value);
  }
}

TEST_F(AnonymousMetricScoringTest, RepliesBecomeRankingsByWhatTheyHold) {
  metrics::ScoreResponse ranked;
  ranked.mutable_rank()->set_top_percent(12);
  ranked.mutable_rank()->set_percentile(88);
  ranked.mutable_rank()->set_sample_size(5210);
  // Differs on purpose from the 5210 inside the rank: when a rank is present, its own sample size
  // is the one reported.
  ranked.set_sample_size(9999);
  ranked.mutable_scored_at()->set_seconds(1'797'334'714);  // 2026-12-15T11:38:34Z
  // 250,000,000 nanoseconds are the .250 in the text compared below, which shows that the fraction
  // of a second survives decoding. Only the cache cuts it off.
  ranked.mutable_scored_at()->set_nanos(250'000'000);
  injectAnswer("Score", ranked);
  AnonymousMetricScore got = client().score(kScoringScope, kAllTime, 41234, std::string(73, 'K'));
  EXPECT_TRUE(got.available);
  EXPECT_EQ(got.topPercent, 12);
  EXPECT_EQ(got.percentile, 88);
  EXPECT_EQ(got.sampleSize, 5210);
  EXPECT_EQ(got.reason, std::nullopt);
  EXPECT_EQ(got.fallback, std::nullopt);
  EXPECT_EQ(core::ISO8601Instant::string(got.scoredAt), "2026-12-15T11:38:34.250Z");

  metrics::ScoreResponse unranked;
  // No rank is set, which alone makes the score unavailable with reason insufficientSample. The
  // sample size now comes from the outer field.
  unranked.set_sample_size(37);
  unranked.mutable_recent_weeks()->set_top_percent(10);
  unranked.mutable_recent_weeks()->set_percentile(90);
  unranked.mutable_recent_weeks()->set_sample_size(800);
  *unranked.mutable_scored_at() = ranked.scored_at();
  injectAnswer("Score", unranked);
  got = client().score(kScoringScope, kAllTime, 41234, std::string(73, 'K'));
  EXPECT_FALSE(got.available);
  EXPECT_EQ(got.topPercent, std::nullopt);
  EXPECT_EQ(got.percentile, std::nullopt);
  EXPECT_EQ(got.sampleSize, 37);
  EXPECT_EQ(got.reason, AnonymousMetricScoreUnavailableReason::insufficientSample);
  // The last three numbers are the top percent, the percentile and the sample size of the recent
  // weeks, kept apart from the 37 of the scope itself.
  EXPECT_EQ(got.fallback, (AnonymousMetricFallbackScore{true, AnonymousMetricFallbackBasis::recentWeeklyCohorts, 10, 90, 800}));
  EXPECT_EQ(rawValue(*got.reason), "INSUFFICIENT_SAMPLE");

  unranked.clear_recent_weeks();
  injectAnswer("Score", unranked);
  EXPECT_EQ(client().score(kScoringScope, kAllTime, 41234, std::string(73, 'K')).fallback, std::nullopt);

  // Without scored_at nothing is a ranking, and nothing is cached.
  unranked.clear_scored_at();
  injectAnswer("Score", unranked);
  // Goes through the service and not the bare client, because the service is what writes the cache
  // and the last check is that it did not.
  const auto error = errorOf([&] { score(41234); });
  EXPECT_EQ(error->kind, Kind::invalidResponse);
  EXPECT_EQ(error->errorDescription(), "Invalid anonymous metric response.");
  EXPECT_FALSE(cached().has_value());
}

TEST_F(AnonymousMetricScoringTest, BelowTheMinimumTheServiceRanksAgainstRecentWeeksInstead) {
  // The scope holds the five seeded values and the Mac's own, six in all, which is now too few for
  // a ranking.
  setMinimum(10);
  // 75 lies above seven of these ten values, 10 to 70, which gives percentile 70 and top 30. The
  // sample stays at ten, as the all-time value is not counted among the weekly ones.
  seed("weekly_messages:2026-W50", {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}, metrics::METRIC_WEEKLY_MESSAGES);
  const AnonymousMetricScore got = score(75);
  EXPECT_FALSE(got.available);
  EXPECT_EQ(got.sampleSize, 6);
  EXPECT_EQ(got.reason, AnonymousMetricScoreUnavailableReason::insufficientSample);
  EXPECT_EQ(got.fallback, (AnonymousMetricFallbackScore{true, AnonymousMetricFallbackBasis::recentWeeklyCohorts, 30, 70, 10}));

  // The minimum is switched down: the next ranking (a moved count) is in scope.
  setMinimum(5);
  // 1000 is far from the cached 75, so the service is asked again. With an unchanged value and no
  // interval, the unranked entry would have answered despite the lower minimum.
  EXPECT_TRUE(score(1000).available);
  const auto logged = server_->database().transaction([](devserver::Connection& db) { return devserver::loggedScores(db); });
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_FALSE(logged[0].ranked);
  EXPECT_TRUE(logged[1].ranked);
}

TEST_F(AnonymousMetricScoringTest, ScoreCarriesNoCredentialsAndIssueTokenTheBearer) {
  score(41234);
  const auto issued = requests("IssueToken");
  const auto scored = requests("Score");
  ASSERT_EQ(issued.size(), 1u);
  ASSERT_EQ(scored.size(), 1u);
  EXPECT_EQ(issued[0].headers.at("authorization"), std::vector<std::string>{"Bearer " + mac_.accessToken});
  EXPECT_EQ(scored[0].headers.count("authorization"), 0u);
  // Looks for the token in the values of all headers, so it would also be found under a name other
  // than "authorization".
  for (const auto& [name, values] : scored[0].headers) {
    for (const auto& value : values) EXPECT_EQ(value.find(mac_.accessToken), std::string::npos) << name;
  }
  const auto logged = server_->database().transaction([](devserver::Connection& db) { return devserver::loggedScores(db); });
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].authorization, std::nullopt);

  // The token of the IssueToken reply travels in the Score body as received; the key is the stored one.
  const auto issue = lastRequest<metrics::IssueTokenRequest>("IssueToken");
  EXPECT_EQ(issue.scope(), kScoringScope);
  EXPECT_EQ(issue.metric(), metrics::METRIC_ALL_TIME_MESSAGES);
  // Asking the key store again returns the key that was sent, so the key is kept per user, scope
  // and metric rather than made for each request.
  EXPECT_EQ(issue.contribution_key(),
            AnonymousMetricContributionKeyStore(*settings_).key(mac_.userID, kScoringScope, kAllTime));
  EXPECT_EQ(issue.contribution_key().size(), 73u);

  // An empty token still goes to Score, which the service refuses with its detail.
  metrics::IssueTokenResponse empty;
  injectAnswer("IssueToken", empty);
  const auto error = errorOf([&] { client().score(kScoringScope, kAllTime, 5, std::string(73, 'K')); });
  EXPECT_EQ(lastRequest<metrics::ScoreRequest>("Score").token(), "");
  EXPECT_EQ(error->kind, Kind::api);
  EXPECT_EQ(error->errorDescription(), "the anonymous metric token is not valid");
}

TEST_F(AnonymousMetricScoringTest, FailuresMapByCodeDetailAndTransport) {
  // `method` names the call that is made to fail. The loop uses it to check the order of calls: a
  // failing IssueToken must keep Score from being sent.
  const struct {
    const char* name;
    const char* method;
    std::function<void()> inject;
    Kind kind;
    std::string description;
  } cases[] = {
      {"permission denied without detail", "IssueToken",
       [&] { injectError("IssueToken", rpc::Code::permissionDenied); }, Kind::httpStatus,
       "Anonymous metric request failed (HTTP 403)."},
      {"unauthenticated without detail", "Score", [&] { injectError("Score", rpc::Code::unauthenticated); },
       Kind::notAuthenticated, "Authentication required."},
      {"unauthenticated twice on IssueToken", "IssueToken",
       [&] { injectError("IssueToken", rpc::Code::unauthenticated, 0, std::nullopt, 2); }, Kind::notAuthenticated,
       "Authentication required."},
      {"an ErrorInfo detail", "Score",
       [&] { injectError("Score", rpc::Code::resourceExhausted, 5, std::string("Too many rankings today.")); }, Kind::api,
       "Too many rankings today."},
      {"an ErrorInfo without detail text", "IssueToken",
       [&] { injectError("IssueToken", rpc::Code::invalidArgument, 1); }, Kind::api, "refused by the test"},
      {"an unknown code", "Score",
       [&] {
         // The JSON has the shape of an error, but its code is not a known one. The failure is
         // then reported as 500, and the 418 of the reply does not show.
         Fault fault;
         fault.kind = Fault::Kind::status;
         fault.status = 418;
         fault.statusGiven = true;
         fault.body = "{\"code\":\"teapot\"}";
         fault.contentType = "application/json";
         inject("Score", std::move(fault));
       },
       Kind::httpStatus, "Anonymous metric request failed (HTTP 500)."},
      {"a garbage reply", "Score",
       [&] {
         // Status 200 with bytes that do not decode as the message. The length is given
         // explicitly: four 0xff bytes and the eight characters after them make twelve.
         Fault fault;
         fault.kind = Fault::Kind::status;
         fault.status = 200;
         fault.statusGiven = true;
         fault.body = std::string("\xff\xff\xff\xff garbage", 12);
         fault.contentType = "application/proto";
         inject("Score", std::move(fault));
       },
       Kind::httpStatus, "Anonymous metric request failed (HTTP 500)."},
      {"an oversized reply", "Score",
       [&] {
         // The body is 1024 bytes over the client's limit. It is refused for its size and reported
         // as 429, where undecodable bytes within the limit give 500.
         Fault fault;
         fault.kind = Fault::Kind::status;
         fault.status = 200;
         fault.statusGiven = true;
         fault.body = std::string(AnonymousMetricScoringClient::kMaxReplyBytes + 1024, 'x');
         fault.contentType = "application/proto";
         inject("Score", std::move(fault));
       },
       Kind::httpStatus, "Anonymous metric request failed (HTTP 429)."},
      {"a 503 page", "IssueToken",
       [&] {
         // An HTML page carries no error code, so the status of the reply itself, 503, ends up in
         // the description.
         Fault fault;
         fault.kind = Fault::Kind::status;
         fault.status = 503;
         fault.statusGiven = true;
         fault.body = "<html>busy</html>";
         fault.contentType = "text/html";
         inject("IssueToken", std::move(fault));
       },
       Kind::httpStatus, "Anonymous metric request failed (HTTP 503)."},
  };
  for (const auto& c : cases) {
    // Empties the log, so that the check for a Score request sees this case alone.
    server_->requests().clear();
    c.inject();
    const auto error = errorOf([&] { client().score(kScoringScope, kAllTime, 41234, std::string(73, 'K')); });
    ASSERT_TRUE(error.has_value()) << c.name;
    EXPECT_EQ(error->kind, c.kind) << c.name;
    EXPECT_EQ(error->errorDescription(), c.description) << c.name;
    EXPECT_EQ(requests("Score").empty(), std::string(c.method) == "IssueToken") << c.name << ": calls run in order";
    // Removes a fault the case did not use up, which would otherwise strike the next one.
    server_->faults().clear();
  }

  // Dropped connections, before the reply and inside it, are transport failures on either call.
  for (const auto kind : {Fault::Kind::drop, Fault::Kind::dropMidBody}) {
    // Both kinds of drop are tried on both calls, four rounds in all. Each has to end as a network
    // failure with the transport's error still reachable underneath.
    for (const char* method : {"IssueToken", "Score"}) {
      Fault fault;
      fault.kind = kind;
      inject(method, std::move(fault));
      const auto error = errorOf([&] { client().score(kScoringScope, kAllTime, 41234, std::string(73, 'K')); });
      EXPECT_EQ(error->kind, Kind::network) << method;
      EXPECT_TRUE(core::errorIs<connect::HTTPError>(error->underlying)) << method;
      server_->faults().clear();
    }
  }

  // The stand-in itself gone.
  const std::string baseURL = server_->baseURL();
  // The address is read before the stop and used after it, so the connection is what fails. The
  // fixed token keeps the provider from failing first.
  server_->stop();
  const AnonymousMetricScoringClient gone(baseURL, session_, [](std::stop_token) { return crypto::SecretBytes::fromText("t"); });
  const auto error = errorOf([&] { gone.score(kScoringScope, kAllTime, 1, std::string(73, 'K')); });
  EXPECT_EQ(error->kind, Kind::network);
  EXPECT_EQ(core::bridgeError(*error).domain, "pandrel.analytics.AnonymousMetricScoringClientError");
}

TEST_F(AnonymousMetricScoringTest, RefusedTokenIsInvalidatedAndSentOnceMore) {
  // One refusal only: the first IssueToken is turned down, the invalidator runs, and the second,
  // with a token asked for anew, succeeds. Two refusals in a row end as notAuthenticated, as the
  // failure table shows.
  injectError("IssueToken", rpc::Code::unauthenticated);
  EXPECT_TRUE(score(41234).available);
  EXPECT_EQ(invalidations_, 1);
  EXPECT_EQ(requests("IssueToken").size(), 2u);
  EXPECT_EQ(requests("Score").size(), 1u);
  EXPECT_EQ(tokensGiven_, 2);
}

TEST_F(AnonymousMetricScoringTest, SignedInThroughTheKeychainOrSignedOut) {
  // No token provider is given, so the client takes its token from the keychain that SetUp
  // configured, which is still empty here.
  const AnonymousMetricScoringService viaKeychain(
      AnonymousMetricScoringClient(server_->baseURL(), session_), AnonymousMetricScoreCache(*settings_),
      AnonymousMetricContributionKeyStore(*settings_));
  // Signed out: no token, nothing sent, nothing cached.
  auto error = errorOf([&] {
    viaKeychain.scoreIfNeeded(mac_.userID, kScoringScope, kAllTime, 41234, std::nullopt, scoringDateAt("2026-12-15T12:00:00Z"));
  });
  EXPECT_EQ(error->kind, Kind::notAuthenticated);
  EXPECT_EQ(error->errorDescription(), "Authentication required.");
  EXPECT_EQ(callCount(), 0u);
  EXPECT_FALSE(cached().has_value());

  // A locked keychain is a network failure carrying the keychain's error.
  keychain_->setLocked(true);
  error = errorOf([&] {
    viaKeychain.scoreIfNeeded(mac_.userID, kScoringScope, kAllTime, 41234, std::nullopt, scoringDateAt("2026-12-15T12:00:00Z"));
  });
  // Unlocked again before the checks, since the tokens are saved to the same keychain further
  // down.
  keychain_->setLocked(false);
  EXPECT_EQ(error->kind, Kind::network);
  EXPECT_EQ(error->errorDescription(), "Keychain locked; retry after unlock");
  EXPECT_EQ(callCount(), 0u);
  KeychainHelper::saveAccessToken(mac_.accessToken);
  KeychainHelper::saveRefreshToken(mac_.refreshToken);

  // Signed in: the stored token is the bearer.
  EXPECT_TRUE(viaKeychain.scoreIfNeeded(mac_.userID, kScoringScope, kAllTime, 41234, std::nullopt, scoringDateAt("2026-12-15T12:00:00Z"))
                  .available);
  EXPECT_EQ(requests("IssueToken").at(0).headers.at("authorization").at(0), "Bearer " + mac_.accessToken);
}

TEST_F(AnonymousMetricScoringTest, CancellationBeforeSendsNothingAndAfterCachesNothing) {
  std::stop_source before;
  before.request_stop();
  // The stop is already requested when the call begins, so it has to be noticed before the first
  // request and before an answer could be cached.
  EXPECT_THROW(service().scoreIfNeeded(mac_.userID, kScoringScope, kAllTime, 41234, std::nullopt, scoringDateAt("2026-12-15T12:00:00Z"),
                                       before.get_token()),
               runtime::CancellationError);
  EXPECT_EQ(callCount(), 0u);

  std::stop_source after;
  const auto stopping = std::make_shared<StopAfterScoreSession>(session_, after);
  // The token comes from the same source that the session stops once the Score reply is in. The
  // service must look at it again after the last call, or it would cache a ranking for a caller
  // that has given up.
  EXPECT_THROW(service(stopping).scoreIfNeeded(mac_.userID, kScoringScope, kAllTime, 41234, std::nullopt,
                                               scoringDateAt("2026-12-15T12:00:00Z"), after.get_token()),
               runtime::CancellationError);
  EXPECT_EQ(requests("Score").size(), 1u) << "both calls completed";
  EXPECT_FALSE(cached().has_value());
  // The contribution key made for the attempt stays for the next one.
  const std::string key = AnonymousMetricContributionKeyStore(*settings_).key(mac_.userID, kScoringScope, kAllTime);
  score(41234);
  // The new scoring has to send the key that was read from the store just before it, so the
  // service sees one contributor and not two.
  EXPECT_EQ(lastRequest<metrics::IssueTokenRequest>("IssueToken").contribution_key(), key);
}

}  // namespace
}  // namespace pandrel::analytics
