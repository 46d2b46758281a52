// The stand-in's anonymous metric service (pandrel.anonymousmetrics.v1.AnonymousMetricService):
// a signed-in caller trades scope, metric and contribution key for a one-time token (IssueToken);
// anyone holding that token may then have one value ranked (Score), without credentials.
//
// IssueToken: the bearer token must be valid (Accounts::authenticate); the metric must be named,
// the scope must begin with the metric's own prefix ("all_time_messages:" or "weekly_messages:")
// and the contribution key must have at least 32 characters (invalid_argument otherwise). The token
// is bound to the three, usable once, within kTokenLifetimeSeconds; only its SHA-256 is stored.
//
// Score: an unknown, used or expired token is unauthenticated (AUTH_INVALID_TOKEN); a token issued
// for another scope or metric is permission_denied. The value replaces the contribution key's
// earlier value in that scope and metric (one value per key). With at least the minimum number of
// contributors the reply carries `rank`; below it, only `sample_size` and, when the recent weekly
// cohorts (weekly values sent within the last 28 days) reach the minimum, `recent_weeks`. Every
// Score is logged with the authorization it came with, as a digest, never the credential itself.
//
// Ranks: of n contributions, b below the value: percentile = floor(100 b / n), top_percent =
// 100 - percentile, at least 1.
//
// Tables "anonymous_metric_tokens", "anonymous_metric_values" and "anonymous_metric_scores" are
// made when missing; the minimum lives in the "settings" table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "anonymousmetrics/v1/anonymousmetrics.pandrel.h"
#include "service_environment.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace pandrel::devserver {

class DevServer;

inline constexpr std::int64_t kTokenLifetimeSeconds = 600;
inline constexpr std::int64_t kDefaultMinimumContributors = 20;

// Creates the tables when missing.
void createAnonymousMetricTables(Database& database);

// The number of contributors from which Score ranks a value (kDefaultMinimumContributors until set).
std::int64_t minimumContributors(Connection& db);
void setMinimumContributors(Connection& db, std::int64_t minimum);

// Adds one contribution per value under fresh keys, as other users' Score calls would, sent now.
void seedContributions(Connection& db, const std::string& scope, anonymousmetrics::v1::Metric metric,
                       const std::vector<std::uint32_t>& values, std::int64_t nowMs);

// One Score the service answered.
struct LoggedScore {
  std::string scope;
  anonymousmetrics::v1::Metric metric = anonymousmetrics::v1::METRIC_UNSPECIFIED;
  std::uint32_t value = 0;
  // "<scheme> sha256:<hex of the whole header value>" when the call carried an Authorization header.
  std::optional<std::string> authorization;
  bool ranked = false;
  std::int64_t scoredAtMs = 0;
};
std::vector<LoggedScore> loggedScores(Connection& db);

// The control endpoints, under /_control/ (see control.h):
//   POST /_control/anonymous-metrics/minimum        {"minimumContributors": 1 ..}
//   POST /_control/anonymous-metrics/contributions  {"scope", "metric": "all_time_messages" |
//                                                   "weekly_messages", "values": [0 .. 2^32 - 1]}
//   GET  /_control/anonymous-metrics/scores         {"scores": [{"scope", "metric", "value",
//                                                   "authorization" (absent: none), "ranked",
//                                                   "scoredAtMs"}]}
// Returns false for any other route (`route` is "METHOD path-after-prefix").
bool serveAnonymousMetricControl(DevServer& server, const std::string& route, const httplib::Request& request,
                                 httplib::Response& response);

}  // namespace pandrel::devserver
