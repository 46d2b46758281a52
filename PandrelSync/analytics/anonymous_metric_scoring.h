// Anonymous ranking of one of the user's numbers (a message count) against other users'.
//
// AnonymousMetricScoringClient makes the two calls of pandrel.anonymousmetrics.v1.
// AnonymousMetricService, one after the other:
//   IssueToken  on `issuing`, through the authorised transport (bearer access token; a 401 marks the
//               token rejected and is sent once more, a second 401 is notAuthenticated; transient
//               failures are not repeated): scope, metric and the user's contribution key for a
//               one-time token;
//   Score       on `scoring`, through the plain transport with no credentials at all: scope,
//               metric, the value clamped to 0 ... 4294967295 and that token, for the ranking.
// Replies of more than kMaxReplyBytes are refused (httpStatus 429, as the RPC client reports it).
//
// AnonymousMetricScoringService answers from the score cache while the cached ranking still fits
// the number (AnonymousMetricScopes::shouldRescore, and for an unranked score the caller's retry
// interval), and otherwise asks the service and caches the new ranking with the value as given.
//
// Both are immutable; copies may be used from any number of threads at once. Every call blocks its
// caller's thread (run it on a worker, never on the main queue). A stop request on `stop` ends a call
// in flight as network (the transport's cancelled error); the service also checks `stop` before the
// calls and after them, throwing runtime::CancellationError and caching nothing.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "analytics/anonymous_metric_caches.h"
#include "analytics/anonymous_metric_scopes.h"
#include "anonymousmetrics/v1/anonymousmetrics.pandrel.h"
#include "core/connect/http_client.h"
#include "core/error_bridge.h"
#include "core/server_error_model.h"
#include "crypto/secret_bytes.h"
#include "runtime/clock.h"

namespace pandrel::analytics {

// Cases in this order, each with the text shown to the user:
//   httpStatus        "Anonymous metric request failed (HTTP <status>)."
//   api               the service's error detail text when it has one, else its message
//   network           the underlying error's description
//   notAuthenticated  "Authentication required."
//   invalidResponse   "Invalid anonymous metric response."
struct AnonymousMetricScoringClientError final : core::BridgeableError {
  enum class Kind { httpStatus, api, network, notAuthenticated, invalidResponse };

  static AnonymousMetricScoringClientError httpStatus(int status) { return {Kind::httpStatus, status, {}, {}}; }
  static AnonymousMetricScoringClientError api(core::SharedErrorPayload payload) {
    return {Kind::api, 0, {}, std::move(payload)};
  }
  static AnonymousMetricScoringClientError network(std::exception_ptr error) {
    return {Kind::network, 0, std::move(error), {}};
  }
  static AnonymousMetricScoringClientError of(Kind kind) { return {kind, 0, {}, {}}; }

  AnonymousMetricScoringClientError(Kind kind, int status, std::exception_ptr underlying,
                                    std::optional<core::SharedErrorPayload> payload)
      : kind(kind), status(status), underlying(std::move(underlying)), payload(std::move(payload)) {}

  Kind kind;
  int status = 0;                                   // httpStatus
  std::exception_ptr underlying;                    // network
  std::optional<core::SharedErrorPayload> payload;  // api

  std::string errorDescription() const;
  // Domain "pandrel.analytics.AnonymousMetricScoringClientError", the case's position as code, the
  // text as description, "httpStatusCode" for httpStatus, the underlying error for network.
  core::BridgedError bridged() const override;
};

class AnonymousMetricScoringClient {
 public:
  using TokenProvider = std::function<crypto::SecretBytes(std::stop_token)>;
  using TokenInvalidator = std::function<void()>;

  static constexpr std::size_t kMaxReplyBytes = 1 << 20;

  // `session` (not null) carries both calls. Without a token provider the signed-in account's token
  // is used (AccessTokenProvider on the shared URL session: no token or a refused refresh is
  // notAuthenticated, a locked keychain or a failed refresh exchange network); without an
  // invalidator the cached token is marked rejected.
  AnonymousMetricScoringClient(std::string baseURL, std::shared_ptr<connect::HTTPClient> session,
                               std::optional<TokenProvider> tokenProvider = std::nullopt,
                               std::optional<TokenInvalidator> tokenInvalidator = std::nullopt);

  // IssueToken, then Score; the ranking built from the Score reply. Throws
  // AnonymousMetricScoringClientError.
  AnonymousMetricScore score(const std::string& scope, AnonymousMetricKind metric, std::int64_t value,
                             const std::string& contributionKey, std::stop_token stop = {}) const;

  // The error a failed call becomes: a transport failure is network; an error of this client raised
  // inside the authorised transport stays as it is; then the service's error detail (api),
  // unauthenticated (notAuthenticated), and the HTTP status of any other code.
  static AnonymousMetricScoringClientError errorFor(const rpc::ConnectError& error);
  // The ranking a Score reply gives (invalidResponse without scored_at).
  static AnonymousMetricScore scoreFrom(const anonymousmetrics::v1::ScoreResponse& reply, const std::string& scope,
                                        AnonymousMetricKind metric);

 private:
  std::shared_ptr<anonymousmetrics::v1::AnonymousMetricServiceClient> issuing_;
  std::shared_ptr<anonymousmetrics::v1::AnonymousMetricServiceClient> scoring_;
};

class AnonymousMetricScoringService {
 public:
  AnonymousMetricScoringService(AnonymousMetricScoringClient client, AnonymousMetricScoreCache cache,
                                AnonymousMetricContributionKeyStore contributionKeyStore)
      : client_(std::move(client)), cache_(cache), contributionKeyStore_(contributionKeyStore) {}
  // A client over the shared URL session with the signed-in account's token.
  AnonymousMetricScoringService(std::string baseURL, AnonymousMetricScoreCache cache,
                                AnonymousMetricContributionKeyStore contributionKeyStore);

  // The cached ranking when it is not due (the value has not moved enough, and an unranked score is
  // younger than `unavailableRetryInterval` seconds, or no interval is given); otherwise a new
  // ranking, cached with `value` unclamped before it is returned. The contribution key is made and
  // stored on first use and kept whatever happens next. Throws AnonymousMetricScoringClientError
  // (nothing cached) or runtime::CancellationError.
  AnonymousMetricScore scoreIfNeeded(const std::string& userId, const std::string& scope, AnonymousMetricKind metric,
                                     std::int64_t value, std::optional<double> unavailableRetryInterval,
                                     runtime::Date now, std::stop_token stop = {}) const;

 private:
  AnonymousMetricScoringClient client_;
  AnonymousMetricScoreCache cache_;
  AnonymousMetricContributionKeyStore contributionKeyStore_;
};

}  // namespace pandrel::analytics
