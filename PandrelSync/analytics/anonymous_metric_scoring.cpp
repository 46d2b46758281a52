/*
 * Obtains a ranking by exchanging a contribution key for a token over an authorised connection and
 * then sending the number with that token over a plain one. The service class stands in front of
 * this: it consults the cache, and only when the record is absent or due does it fetch the key,
 * run the client and save the result. Failed replies to either call go through one translation
 * into the client's error type, and a good score reply is converted into the record that is
 * cached. The order of the two calls is fixed, because the second needs the token returned by the
 * first.
 */
#include "analytics/anonymous_metric_scoring.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "core/authorized_connect_http_client.h"
#include "core/connect/connect_client.h"
#include "core/connect_unary_http_client.h"

namespace pandrel::analytics {
namespace {

namespace metrics = pandrel::anonymousmetrics::v1;
using Error = AnonymousMetricScoringClientError;
using Kind = AnonymousMetricScoringClientError::Kind;
using Sender = core::AuthorizedHTTPClient<Error>;

// There is no default label, so a compiler that warns about unhandled enumerators can point here
// when a metric is added. The final return serves only values outside the enum.
metrics::Metric wireMetric(AnonymousMetricKind metric) {
  switch (metric) {
    case AnonymousMetricKind::weeklyMessages:
      return metrics::METRIC_WEEKLY_MESSAGES;
    case AnonymousMetricKind::allTimeMessages:
      return metrics::METRIC_ALL_TIME_MESSAGES;
  }
  return metrics::METRIC_UNSPECIFIED;
}

std::shared_ptr<metrics::AnonymousMetricServiceClient> serviceOver(std::shared_ptr<connect::HTTPClient> transport,
                                                                   const std::string& baseURL) {
  connect::ConnectClientOptions options;
  options.baseURL = baseURL;
  options.maxResponseBytes = AnonymousMetricScoringClient::kMaxReplyBytes;
  return std::make_shared<metrics::AnonymousMetricServiceClient>(
      std::make_shared<connect::ConnectClient>(std::move(transport), std::move(options)));
}

rpc::CallOptions callOptions(std::stop_token stop) {
  rpc::CallOptions options;
  options.stopToken = std::move(stop);
  return options;
}

// The result refers into the response and is valid only as long as that lives. Callers passing a
// temporary must finish with it in the same full expression, as score() does by copying the token
// or building the record at once.
template <class Response>
const Response& replyOf(const rpc::ResponseMessage<Response>& response) {
  if (const rpc::ConnectError* error = response.error()) throw AnonymousMetricScoringClient::errorFor(*error);
  return *response.message();
}

// Adds both parts before converting, so the fraction survives as far as the clock's resolution
// allows: 1 second and 250000000 nanoseconds become 1.25 s after the epoch.
runtime::Date dateOf(const google::protobuf::Timestamp& timestamp) {
  const auto sinceEpoch = std::chrono::seconds(timestamp.seconds()) + std::chrono::nanoseconds(timestamp.nanos());
  return runtime::Date(std::chrono::duration_cast<runtime::Date::duration>(sinceEpoch));
}

void checkStop(const std::stop_token& stop) {
  if (stop.stop_requested()) throw runtime::CancellationError();
}

// Whether a cached record should be ranked again now.
bool isDue(const CachedAnonymousMetricScore& cached, std::int64_t value, std::optional<double> unavailableRetryInterval,
           runtime::Date now) {
  // Tested first, so a large enough change makes ranked and unranked records due alike, whatever
  // their age.
  if (AnonymousMetricScopes::shouldRescore(cached.value, value)) return true;
  // A ranked score never becomes due through age alone, and neither does an unranked one without
  // an interval.
  if (cached.score.available || !unavailableRetryInterval) return false;
  // The age runs from the time stated in the service's reply to the caller's now. With an interval
  // of 3600, a score of 11:00:00 is kept at 11:59:59 and due at 12:00:00. If scoredAt lies ahead
  // of now, the age is negative and a positive interval is not reached.
  const double age = std::chrono::duration<double>(now - cached.score.scoredAt).count();
  return age >= *unavailableRetryInterval;
}

}  // namespace

std::string AnonymousMetricScoringClientError::errorDescription() const {
  switch (kind) {
    case Kind::httpStatus:
      return "Anonymous metric request failed (HTTP " + std::to_string(status) + ").";
    case Kind::api:
      // An api error built through of() has no payload and gives an empty text.
      if (!payload) return {};
      return payload->detail.value_or(payload->message);
    case Kind::network:
      return core::bridgeError(underlying).description;
    case Kind::notAuthenticated:
      return "Authentication required.";
    case Kind::invalidResponse:
      return "Invalid anonymous metric response.";
  }
  return {};
}

core::BridgedError AnonymousMetricScoringClientError::bridged() const {
  core::BridgedError out;
  out.domain = "pandrel.analytics.AnonymousMetricScoringClientError";
  // The code is the enumerator's position, from 0 for httpStatus to 4 for invalidResponse, so
  // reordering or inserting kinds changes the codes that receivers see.
  out.code = static_cast<std::int64_t>(kind);
  out.description = errorDescription();
  if (kind == Kind::httpStatus) out.integerInfo["httpStatusCode"] = status;
  if (kind == Kind::network) out.underlyingError = underlying;
  return out;
}

AnonymousMetricScoringClient::AnonymousMetricScoringClient(std::string baseURL,
                                                           std::shared_ptr<connect::HTTPClient> session,
                                                           std::optional<TokenProvider> tokenProvider,
                                                           std::optional<TokenInvalidator> tokenInvalidator) {
  const auto network = [](std::exception_ptr error) { return Error::network(std::move(error)); };
  TokenProvider provider =
      tokenProvider ? std::move(*tokenProvider)
                    : Sender::makeDefaultTokenProvider(baseURL, Error::of(Kind::notAuthenticated), std::nullopt,
                                                       Error::of(Kind::invalidResponse), network);
  TokenInvalidator invalidator = tokenInvalidator ? std::move(*tokenInvalidator) : Sender::defaultTokenInvalidator();
  // The session is copied here because the scoring connection needs it too; it may be moved only
  // at its last use, at the end of the constructor.
  Sender sender(session, std::move(provider), std::move(invalidator),
                Sender::RetryPolicy::retryOnceOnUnauthorized(Error::of(Kind::notAuthenticated)), std::nullopt, nullptr,
                Error::of(Kind::invalidResponse),
                [network](const std::exception_ptr& error) { return std::make_exception_ptr(network(error)); },
                Sender::Hooks{});
  issuing_ = serviceOver(std::make_shared<core::AuthorizedConnectHTTPClient<Error>>(std::move(sender), std::nullopt),
                         baseURL);
  // This connection is built without the sender, so neither the token provider nor its retry
  // policy takes part in Score calls.
  scoring_ = serviceOver(std::make_shared<core::ConnectUnaryHTTPClient>(std::move(session)), baseURL);
}

AnonymousMetricScoringClientError AnonymousMetricScoringClient::errorFor(const rpc::ConnectError& error) {
  // Must come first: an error this client raised inside the authorised transport, such as
  // notAuthenticated, keeps its kind instead of being judged by the tests below.
  if (auto own = core::errorAs<Error>(error.underlyingError)) return std::move(*own);
  if (std::exception_ptr failure = core::transportFailure(error)) return Error::network(std::move(failure));
  return core::clientError<Error>(
      error, [](core::SharedErrorPayload payload) { return Error::api(std::move(payload)); },
      Error::of(Kind::notAuthenticated), [](int status) { return Error::httpStatus(status); });
}

AnonymousMetricScore AnonymousMetricScoringClient::scoreFrom(const metrics::ScoreResponse& reply,
                                                             const std::string& scope, AnonymousMetricKind metric) {
  // Without this test an absent timestamp would read as the epoch, and the score would look
  // decades old to the retry rule.
  if (!reply.has_scored_at()) throw Error::of(Kind::invalidResponse);
  AnonymousMetricScore score;
  // Scope and metric are those of the request, not of the reply, so the record matches the key
  // under which the cache is searched.
  score.scope = scope;
  score.metric = metric;
  score.scoredAt = dateOf(reply.scored_at());
  // The presence of a rank alone decides the outcome. With one, the function returns early and any
  // recent_weeks in the reply is ignored; without one, the reason is insufficientSample in every
  // case.
  if (reply.has_rank()) {
    score.available = true;
    score.topPercent = reply.rank().top_percent();
    score.percentile = reply.rank().percentile();
    score.sampleSize = reply.rank().sample_size();
    return score;
  }
  score.available = false;
  score.sampleSize = reply.sample_size();
  score.reason = AnonymousMetricScoreUnavailableReason::insufficientSample;
  if (reply.has_recent_weeks()) {
    AnonymousMetricFallbackScore fallback;
    fallback.available = true;
    fallback.basis = AnonymousMetricFallbackBasis::recentWeeklyCohorts;
    fallback.topPercent = reply.recent_weeks().top_percent();
    fallback.percentile = reply.recent_weeks().percentile();
    fallback.sampleSize = reply.recent_weeks().sample_size();
    score.fallback = fallback;
  }
  return score;
}

AnonymousMetricScore AnonymousMetricScoringClient::score(const std::string& scope, AnonymousMetricKind metric,
                                                         std::int64_t value, const std::string& contributionKey,
                                                         std::stop_token stop) const {
  metrics::IssueTokenRequest issue;
  issue.set_scope(scope);
  issue.set_metric(wireMetric(metric));
  issue.set_contribution_key(contributionKey);
  // The token is copied out before the temporary response ends with this statement. A failure
  // throws here, so Score is not sent.
  const std::string token = replyOf(issuing_->issueToken(issue, callOptions(stop))).token();

  metrics::ScoreRequest request;
  request.set_scope(scope);
  request.set_metric(wireMetric(metric));
  // Clamping must precede the cast, which would otherwise wrap: 5000000000 is sent as 4294967295
  // rather than 705032704, and -5 as 0.
  request.set_value(static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max())));
  request.set_token(token);
  return scoreFrom(replyOf(scoring_->score(request, callOptions(stop))), scope, metric);
}

AnonymousMetricScoringService::AnonymousMetricScoringService(std::string baseURL, AnonymousMetricScoreCache cache,
                                                             AnonymousMetricContributionKeyStore contributionKeyStore)
    : AnonymousMetricScoringService(AnonymousMetricScoringClient(std::move(baseURL), core::sharedURLSession()), cache,
                                    contributionKeyStore) {}

AnonymousMetricScore AnonymousMetricScoringService::scoreIfNeeded(const std::string& userId, const std::string& scope,
                                                                  AnonymousMetricKind metric, std::int64_t value,
                                                                  std::optional<double> unavailableRetryInterval,
                                                                  runtime::Date now, std::stop_token stop) const {
  // A record that is not due is returned without touching the key store or the network, and
  // without looking at the stop token.
  if (const auto cached = cache_.load(userId, scope, metric);
      cached && !isDue(*cached, value, unavailableRetryInterval, now)) {
    return cached->score;
  }
  // Checked before the key is fetched, because a first use creates and stores one.
  checkStop(stop);
  const std::string contributionKey = contributionKeyStore_.key(userId, scope, metric);
  AnonymousMetricScore score = client_.score(scope, metric, value, contributionKey, stop);
  // A stop requested during the calls discards even a finished ranking. Here, as when the client
  // throws, the save is skipped and this function leaves an earlier record in place.
  checkStop(stop);
  // Saves the value as given, since later calls compare unclamped values. If 5000000000 were saved
  // as 4294967295, the same number would seem to have moved by 705032705 and be ranked again on
  // every call.
  cache_.save(CachedAnonymousMetricScore{score, value}, userId);
  return score;
}

}  // namespace pandrel::analytics
