/*
 * Issues single-use tokens and exchanges each for one score, ranked against the values stored for
 * the same scope and metric. Issuing authenticates the caller and ties the token to a scope, a
 * metric and a contribution key; scoring goes by the token alone, and uses it up, stores the
 * value, ranks it and logs the score in one transaction. When a scope has too few contributors,
 * the ranking falls back to recent weekly values of all scopes. Control routes set that minimum,
 * seed values and read the score log. The tables have to exist before a handler runs, so
 * registration creates them first.
 */
#include <httplib.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "devserver.h"
#include "services/anonymous_metrics.h"
#include "services/services.h"
#include "text_util.h"

namespace pandrel::devserver {
namespace {

using rpc::Code;
namespace metrics = pandrel::anonymousmetrics::v1;

// Key of the row in the settings table that minimumContributors() reads and
// setMinimumContributors() writes.
constexpr const char* kMinimumSetting = "anonymous_metric_minimum_contributors";
// 28 days are 2,419,200,000 ms, more than a 32-bit int holds, so the LL on the first factor is
// needed.
constexpr std::int64_t kRecentWeeksMs = 28LL * 24 * 3600 * 1000;
constexpr std::size_t kMinimumContributionKeyLength = 32;

// The text each scope of a metric must begin with. metricName() cuts off the last character to get
// the metric's name, so a new prefix must also end in a single separator.
std::optional<std::string> scopePrefix(metrics::Metric metric) {
  switch (metric) {
    case metrics::METRIC_WEEKLY_MESSAGES:
      return "weekly_messages:";
    case metrics::METRIC_ALL_TIME_MESSAGES:
      return "all_time_messages:";
    // Protobuf enums can carry numbers without a name, so the unspecified value and unknown ones
    // both end up here.
    default:
      return std::nullopt;
  }
}

// Ties a scope to its metric: "weekly_messages:abc" passes with METRIC_WEEKLY_MESSAGES and is
// refused with METRIC_ALL_TIME_MESSAGES. The second check dereferences the prefix, so it relies on
// fail() not returning.
void checkScope(const std::string& scope, metrics::Metric metric) {
  const auto prefix = scopePrefix(metric);
  if (!prefix) fail(Code::invalidArgument, "metric is not named", common::v1::ERROR_REASON_COMMON_VALIDATION);
  // The size check refuses a bare "weekly_messages:", which names no scope after the colon.
  if (!scope.starts_with(*prefix) || scope.size() == prefix->size()) {
    fail(Code::invalidArgument, "scope must begin with " + *prefix, common::v1::ERROR_REASON_COMMON_VALIDATION);
  }
}

// The tokens table holds this digest, not the token. Issuing and scoring must both go through this
// function, or a stored token would no longer be found.
std::string tokenDigest(const std::string& token) { return hex(sha256Bytes(token)); }

// The Authorization header as it may be kept: its scheme and a digest of the whole value.
std::optional<std::string> authorizationDigest(const CallContext& context) {
  // A call without the header is normal here; its score is logged with a NULL authorization.
  if (!context.http.has_header("Authorization")) return std::nullopt;
  const std::string value = context.http.get_header_value("Authorization");
  const std::string scheme = value.substr(0, value.find(' '));
  return scheme + " sha256:" + hex(sha256Bytes(value));
}

// The rank of `value` among the values `query` yields (the caller's own included).
struct Standing {
  // Rows seen, whether or not the caller's own value is among them.
  std::int64_t count = 0;
  // Rows strictly smaller than the value; ties do not count.
  std::int64_t below = 0;
};
// Runs an already bound query to its end, reading the value from column 0. For 20 among 10, 20, 20
// and 40 it gives count 4 and below 1.
Standing standingOf(Statement& query, std::uint32_t value) {
  Standing standing;
  while (query.step()) {
    ++standing.count;
    // Compared as 64-bit integers, so the full unsigned 32-bit range keeps its order.
    if (query.integer(0) < static_cast<std::int64_t>(value)) ++standing.below;
  }
  return standing;
}

// Turns a standing into whole percentages, rounded down: 1 below out of 4 gives percentile 25 and
// top 75 percent; 2 out of 3 gives 66 and 34.
metrics::Rank rankOf(const Standing& standing) {
  metrics::Rank rank;
  // An empty sample would divide by zero, so it counts as percentile 0.
  const std::int64_t percentile = standing.count == 0 ? 0 : standing.below * 100 / standing.count;
  rank.set_percentile(static_cast<std::uint32_t>(percentile));
  // If the sample lacks the caller's own value, all of it can lie below, giving percentile 100.
  // The lower bound then reports the top 1 percent instead of 0.
  rank.set_top_percent(static_cast<std::uint32_t>(std::max<std::int64_t>(1, 100 - percentile)));
  rank.set_sample_size(static_cast<std::uint32_t>(std::min<std::int64_t>(standing.count, UINT32_MAX)));
  return rank;
}

// Keeps one value per scope, metric and contribution key. A second score with the same key
// replaces the first and renews its time, so a contributor never counts twice in a scope.
void storeValue(Connection& db, const std::string& scope, metrics::Metric metric, const std::string& key,
                std::uint32_t value, std::int64_t nowMs) {
  // The conflict columns must match the table's primary key. `excluded` is SQLite's name for the
  // row that was being inserted.
  db.prepare(
        "INSERT INTO anonymous_metric_values (scope, metric, contribution_key, value, updated_at_ms) "
        "VALUES (?, ?, ?, ?, ?) ON CONFLICT (scope, metric, contribution_key) "
        "DO UPDATE SET value = excluded.value, updated_at_ms = excluded.updated_at_ms")
      .bind(1, scope)
      .bind(2, std::int64_t{metric})
      .bind(3, key)
      .bind(4, std::int64_t{value})
      .bind(5, nowMs)
      .run();
}

// Everything from the token check to the log row happens in one transaction, so marking the token
// as used and storing its value belong together.
metrics::ScoreResponse score(ServiceEnvironment& env, const metrics::ScoreRequest& request, const CallContext& context) {
  // Read once, so expiry, use, update and scoring times all refer to the same moment.
  const std::int64_t nowMs = env.clock.nowMs();
  return env.database.transaction([&](Connection& db) {
    auto token = db.prepare(
        "SELECT scope, metric, contribution_key, issued_at_ms, used_at_ms FROM anonymous_metric_tokens "
        "WHERE token_sha256 = ?");
    token.bind(1, tokenDigest(request.token()));
    // The step comes first because columns can be read only from a found row. Column 4 is the time
    // of use and is NULL until then. A token whose age equals the lifetime is already expired. All
    // three failures give the same answer.
    if (!token.step() || token.optionalInteger(4) || token.integer(3) + kTokenLifetimeSeconds * 1000 <= nowMs) {
      fail(Code::unauthenticated, "the anonymous metric token is not valid", common::v1::ERROR_REASON_AUTH_INVALID_TOKEN);
    }
    // Checked before the token is marked, so a call with the wrong scope or metric does not use it
    // up.
    if (token.text(0) != request.scope() || token.integer(1) != request.metric()) {
      fail(Code::permissionDenied, "the token was issued for another scope or metric",
           common::v1::ERROR_REASON_COMMON_FORBIDDEN);
    }
    const std::string contributionKey = token.text(2);
    db.prepare("UPDATE anonymous_metric_tokens SET used_at_ms = ? WHERE token_sha256 = ?")
        .bind(1, nowMs)
        .bind(2, tokenDigest(request.token()))
        .run();
    // Stored before the cohort is read, so the caller's own value is part of the count and of the
    // sample.
    storeValue(db, request.scope(), request.metric(), contributionKey, request.value(), nowMs);

    const std::int64_t minimum = minimumContributors(db);
    auto cohort = db.prepare("SELECT value FROM anonymous_metric_values WHERE scope = ? AND metric = ?");
    cohort.bind(1, request.scope()).bind(2, std::int64_t{request.metric()});
    const Standing inScope = standingOf(cohort, request.value());

    metrics::ScoreResponse reply;
    reply.set_sample_size(static_cast<std::uint32_t>(std::min<std::int64_t>(inScope.count, UINT32_MAX)));
    // The caller counts toward the minimum: with a minimum of 5, the fifth contributor is the
    // first to get a rank.
    const bool ranked = inScope.count >= minimum;
    if (ranked) {
      *reply.mutable_rank() = rankOf(inScope);
    } else {
      // Fallback over weekly values of all scopes updated in the last 28 days. A key present in
      // two scopes counts as two rows. If this sample is too small as well, the reply has only the
      // sample size and the time.
      auto recent = db.prepare("SELECT value FROM anonymous_metric_values WHERE metric = ? AND updated_at_ms >= ?");
      recent.bind(1, std::int64_t{metrics::METRIC_WEEKLY_MESSAGES}).bind(2, nowMs - kRecentWeeksMs);
      const Standing recentWeeks = standingOf(recent, request.value());
      if (recentWeeks.count >= minimum) *reply.mutable_recent_weeks() = rankOf(recentWeeks);
    }
    *reply.mutable_scored_at() = timestampFromMs(nowMs);

    // Each accepted score adds a row, also when the stored value was merely replaced. `ranked`
    // refers to the scope's own rank, not to the fallback.
    db.prepare(
          "INSERT INTO anonymous_metric_scores (scope, metric, value, authorization, ranked, scored_at_ms) "
          "VALUES (?, ?, ?, ?, ?, ?)")
        .bind(1, request.scope())
        .bind(2, std::int64_t{request.metric()})
        .bind(3, std::int64_t{request.value()})
        .bind(4, authorizationDigest(context))
        .bind(5, std::int64_t{ranked ? 1 : 0})
        .bind(6, nowMs)
        .run();
    return reply;
  });
}

// The reverse of metricName(). A new metric has to be added here and in scopePrefix().
std::optional<metrics::Metric> metricNamed(const std::string& name) {
  if (name == "all_time_messages") return metrics::METRIC_ALL_TIME_MESSAGES;
  if (name == "weekly_messages") return metrics::METRIC_WEEKLY_MESSAGES;
  return std::nullopt;
}

// Drops the prefix's colon: "weekly_messages:" becomes "weekly_messages". A metric without a
// prefix is shown as its number.
std::string metricName(metrics::Metric metric) {
  const auto prefix = scopePrefix(metric);
  return prefix ? prefix->substr(0, prefix->size() - 1) : std::to_string(metric);
}

}  // namespace

// Can run at every start: existing tables and their rows are left as they are.
void createAnonymousMetricTables(Database& database) {
  database.transaction([](Connection& db) {
    db.execute(R"sql(
      CREATE TABLE IF NOT EXISTS anonymous_metric_tokens (
        token_sha256 TEXT PRIMARY KEY,
        user_id TEXT NOT NULL,
        scope TEXT NOT NULL,
        metric INTEGER NOT NULL,
        contribution_key TEXT NOT NULL,
        issued_at_ms INTEGER NOT NULL,
        used_at_ms INTEGER
      );
      CREATE TABLE IF NOT EXISTS anonymous_metric_values (
        scope TEXT NOT NULL,
        metric INTEGER NOT NULL,
        contribution_key TEXT NOT NULL,
        value INTEGER NOT NULL,
        updated_at_ms INTEGER NOT NULL,
        PRIMARY KEY (scope, metric, contribution_key)
      );
      CREATE INDEX IF NOT EXISTS anonymous_metric_values_by_metric ON anonymous_metric_values (metric, updated_at_ms);
      CREATE TABLE IF NOT EXISTS anonymous_metric_scores (
        scope TEXT NOT NULL,
        metric INTEGER NOT NULL,
        value INTEGER NOT NULL,
        authorization TEXT,
        ranked INTEGER NOT NULL,
        scored_at_ms INTEGER NOT NULL
      );
    )sql");
  });
}

// The setting is stored as text. A missing row, text that is no number or a number too large for
// 64 bits gives the default; 0 or a negative number gives 1.
std::int64_t minimumContributors(Connection& db) {
  auto query = db.prepare("SELECT value FROM settings WHERE name = ?");
  query.bind(1, kMinimumSetting);
  if (!query.step()) return kDefaultMinimumContributors;
  try {
    return std::max<std::int64_t>(1, std::stoll(query.text(0)));
  } catch (const std::exception&) {
    return kDefaultMinimumContributors;
  }
}

// Raises anything below 1 to 1 before storing, the same lower bound that reading applies.
void setMinimumContributors(Connection& db, std::int64_t minimum) {
  db.prepare("INSERT INTO settings (name, value) VALUES (?, ?) ON CONFLICT (name) DO UPDATE SET value = excluded.value")
      .bind(1, kMinimumSetting)
      .bind(2, std::to_string(std::max<std::int64_t>(1, minimum)))
      .run();
}

// Each value gets a random key of its own, so it counts as a new contributor. Seeding the same
// list twice therefore doubles the sample instead of replacing it.
void seedContributions(Connection& db, const std::string& scope, metrics::Metric metric,
                       const std::vector<std::uint32_t>& values, std::int64_t nowMs) {
  for (const std::uint32_t value : values) storeValue(db, scope, metric, "seed-" + newUUID(), value, nowMs);
}

std::vector<LoggedScore> loggedScores(Connection& db) {
  std::vector<LoggedScore> scores;
  // Ordering by rowid returns the scores in the order they were inserted, even if the clock was
  // moved back in between.
  auto query = db.prepare(
      "SELECT scope, metric, value, authorization, ranked, scored_at_ms FROM anonymous_metric_scores ORDER BY rowid");
  while (query.step()) {
    LoggedScore score;
    score.scope = query.text(0);
    score.metric = static_cast<metrics::Metric>(query.integer(1));
    score.value = static_cast<std::uint32_t>(query.integer(2));
    score.authorization = query.optionalText(3);
    score.ranked = query.integer(4) != 0;
    score.scoredAtMs = query.integer(5);
    scores.push_back(std::move(score));
  }
  return scores;
}

// The handlers keep a reference to `env`, so it has to outlive the router's use of them.
void addAnonymousMetricService(ServiceEnvironment& env) {
  using Methods = metrics::AnonymousMetricServiceClient::Metadata::Methods;
  createAnonymousMetricTables(env.database);

  env.router.addUnary<metrics::IssueTokenRequest, metrics::IssueTokenResponse>(
      Methods::issueToken, [&env](const metrics::IssueTokenRequest& request, const CallContext& context) {
        const Caller caller = env.accounts.authenticate(context);
        checkScope(request.scope(), request.metric());
        if (request.contribution_key().size() < kMinimumContributionKeyLength) {
          fail(Code::invalidArgument, "contribution_key is shorter than 32 characters",
               common::v1::ERROR_REASON_COMMON_VALIDATION);
        }
        metrics::IssueTokenResponse reply;
        // The reply is the only place the token appears in clear. The "amt_" prefix is part of the
        // token and so of its digest; a caller must send it back whole.
        reply.set_token("amt_" + base64URL(randomBytes(32)));
        env.database.transaction([&](Connection& db) {
          db.prepare(
                "INSERT INTO anonymous_metric_tokens (token_sha256, user_id, scope, metric, contribution_key, "
                "issued_at_ms) VALUES (?, ?, ?, ?, ?, ?)")
              .bind(1, tokenDigest(reply.token()))
              .bind(2, caller.userID)
              .bind(3, request.scope())
              .bind(4, std::int64_t{request.metric()})
              .bind(5, request.contribution_key())
              .bind(6, env.clock.nowMs())
              .run();
        });
        return reply;
      });

  env.router.addUnary<metrics::ScoreRequest, metrics::ScoreResponse>(
      Methods::score, [&env](const metrics::ScoreRequest& request, const CallContext& context) {
        // Runs before the token lookup, so a malformed scope is reported as an invalid argument
        // and leaves the token unused.
        checkScope(request.scope(), request.metric());
        return score(env, request, context);
      });
}

// `route` is the HTTP method, a space and the path below the control root. False means the route
// belongs to someone else and the response is untouched; true means a reply has been written,
// errors included.
bool serveAnonymousMetricControl(DevServer& server, const std::string& route, const httplib::Request& request,
                                 httplib::Response& response) {
  if (!route.starts_with("POST anonymous-metrics/") && !route.starts_with("GET anonymous-metrics/")) return false;
  auto reply = [&](int status, const nlohmann::json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
  };
  // An empty body, as a GET has, counts as an empty object. Text that does not parse becomes a
  // discarded value, which the object check below turns into a 400.
  const auto body = nlohmann::json::parse(request.body.empty() ? std::string("{}") : request.body, nullptr, false);
  if (!body.is_object()) {
    reply(400, {{"error", "the body is not a JSON object"}});
    return true;
  }
  if (route == "POST anonymous-metrics/minimum") {
    const auto minimum = body.find("minimumContributors");
    // The tests must keep this order, since the iterator may be dereferenced only once it is known
    // not to be the end. 5.0 and "5" are refused, as neither is a JSON integer.
    if (minimum == body.end() || !minimum->is_number_integer() || minimum->get<std::int64_t>() < 1) {
      reply(400, {{"error", "\"minimumContributors\" (integer, at least 1) is required"}});
      return true;
    }
    server.database().transaction([&](Connection& db) { setMinimumContributors(db, minimum->get<std::int64_t>()); });
    reply(200, {{"minimumContributors", minimum->get<std::int64_t>()}});
    return true;
  }
  if (route == "POST anonymous-metrics/contributions") {
    const auto scope = body.find("scope");
    const auto metric = body.find("metric");
    const auto values = body.find("values");
    // Empty when the metric is missing, is not text or has an unknown name, so one check below
    // covers all three.
    const auto named = metric != body.end() && metric->is_string() ? metricNamed(metric->get<std::string>()) : std::nullopt;
    if (scope == body.end() || !scope->is_string() || !named || values == body.end() || !values->is_array()) {
      reply(400, {{"error", "\"scope\" (text), \"metric\" (all_time_messages or weekly_messages) and \"values\" "
                            "(a list) are required"}});
      return true;
    }
    // All values are checked before any is stored, so one bad number leaves the table unchanged.
    std::vector<std::uint32_t> numbers;
    for (const auto& value : *values) {
      // Refuses negative numbers, fractions and text; 4294967295 passes and 4294967296 does not.
      if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX) {
        reply(400, {{"error", "\"values\" must be integers from 0 to 4294967295"}});
        return true;
      }
      numbers.push_back(value.get<std::uint32_t>());
    }
    // The server's clock, not the wall clock: moving it forward by more than 28 days takes these
    // seeds out of the recent sample.
    const std::int64_t nowMs = server.clock().nowMs();
    server.database().transaction(
        [&](Connection& db) { seedContributions(db, scope->get<std::string>(), *named, numbers, nowMs); });
    reply(200, {{"added", numbers.size()}});
    return true;
  }
  if (route == "GET anonymous-metrics/scores") {
    nlohmann::json list = nlohmann::json::array();
    for (const LoggedScore& score : server.database().transaction([](Connection& db) { return loggedScores(db); })) {
      nlohmann::json entry{{"scope", score.scope},
                           {"metric", metricName(score.metric)},
                           {"value", score.value},
                           {"ranked", score.ranked},
                           {"scoredAtMs", score.scoredAtMs}};
      // Left out, not set to null, when the call had no Authorization header.
      if (score.authorization) entry["authorization"] = *score.authorization;
      list.push_back(std::move(entry));
    }
    reply(200, {{"scores", list}});
    return true;
  }
  // The prefix matched but no endpoint did, for example "GET anonymous-metrics/minimum", so the
  // request is answered here with a 404.
  reply(404, {{"error", "no control endpoint " + route}});
  return true;
}

}  // namespace pandrel::devserver
