// The stand-in's product-analytics events proxy (services/product_analytics.h).

#include <httplib.h>

#include <stdexcept>

#include "devserver.h"
#include "services/product_analytics.h"

namespace pandrel::devserver {

namespace {

// Call sites pass a nested brace list such as {{"status", 1}}, which nlohmann builds into an
// object with one key. A single pair of braces would build the array ["status", 1] instead.
void reply(httplib::Response& response, int status, const nlohmann::json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

// A missing field, a value of another type and an empty text all end in the same
// std::invalid_argument, which serveProductAnalytics turns into a 400. The type test has to stay
// ahead of get<std::string>(), which throws a different exception type on a non-string.
std::string textField(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string() || found->get<std::string>().empty()) {
    throw std::invalid_argument(std::string("\"") + name + "\" (a non-empty text) is required");
  }
  return found->get<std::string>();
}

nlohmann::json parseObject(const std::string& body) {
  // With exceptions switched off, malformed text comes back as a discarded value. It is then
  // reported in the same way as valid JSON that is not an object, such as a list.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) throw std::invalid_argument("the body is not a JSON object");
  return json;
}

// Works in two passes: the whole batch is checked and copied first, and the database is touched
// only afterwards. One malformed event therefore rejects its entire batch and leaves no rows
// behind. An empty list passes and stores nothing.
void storeBatch(ServiceEnvironment& env, const nlohmann::json& body) {
  const std::string apiKey = textField(body, "api_key");
  const auto batch = body.find("batch");
  if (batch == body.end() || !batch->is_array()) throw std::invalid_argument("\"batch\" (a list) is required");
  std::vector<StoredAnalyticsEvent> events;
  for (const auto& item : *batch) {
    if (!item.is_object()) throw std::invalid_argument("every event must be an object");
    StoredAnalyticsEvent event;
    event.apiKey = apiKey;
    event.event = textField(item, "event");
    event.distinctId = textField(item, "distinct_id");
    event.uuid = textField(item, "uuid");
    event.timestamp = item.value("timestamp", std::string());
    // Left out, properties become an empty object. An explicit null is not replaced by that
    // default, so it fails the check below.
    event.properties = item.value("properties", nlohmann::json::object());
    if (!event.properties.is_object()) throw std::invalid_argument("\"properties\" must be an object");
    events.push_back(std::move(event));
  }
  // Read once, so all events of a batch share one arrival time. Their order within the batch
  // survives only in event_id.
  const std::int64_t now = env.clock.nowMs();
  env.database.transaction([&](Connection& db) {
    for (const StoredAnalyticsEvent& event : events) {
      // OR IGNORE skips a row whose uuid is already in the table, whether from an earlier batch or
      // from earlier in this one, so the first copy wins. The client still gets status 1, which
      // lets it send the same batch again without creating duplicates.
      db.prepare("INSERT OR IGNORE INTO analytics_events (uuid, api_key, event, distinct_id, timestamp, "
                 "properties_json, received_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?)")
          .bind(1, event.uuid)
          .bind(2, event.apiKey)
          .bind(3, event.event)
          .bind(4, event.distinctId)
          .bind(5, event.timestamp)
          .bind(6, event.properties.dump())
          .bind(7, now)
          .run();
    }
  });
}

// Merges two sets of rows by assigning them in query order, so a later row overwrites an earlier
// one with the same key. The ORDER BY comparison yields 0 for everyone's rows and 1 for the
// person's own. If everyone has beta = true and this id has beta = "blue", the result holds beta =
// "blue". With no matching rows the result is an empty object, not null.
nlohmann::json flagsFor(Database& database, const std::string& distinctId) {
  return database.transaction([&](Connection& db) {
    nlohmann::json flags = nlohmann::json::object();
    // Everyone's first, the person's own over them.
    auto query = db.prepare(
        "SELECT key, value_json FROM analytics_flags WHERE distinct_id = '' OR distinct_id = ? "
        "ORDER BY distinct_id <> '', key");
    query.bind(1, distinctId);
    while (query.step()) flags[query.text(0)] = nlohmann::json::parse(query.text(1));
    return flags;
  });
}

}  // namespace

// May run against a database that already has the tables, as existing ones are left as they are.
// For the same reason, a column changed here does not reach a table that was made earlier.
void createProductAnalyticsTables(Database& database) {
  database.transaction([](Connection& db) {
    // Other functions lean on these constraints: UNIQUE on uuid is what makes the OR IGNORE in
    // storeBatch drop repeats, event_id supplies the arrival order, and the two-column key of
    // analytics_flags lets a flag be replaced separately for each distinct id.
    db.execute(R"sql(
      CREATE TABLE IF NOT EXISTS analytics_events (
        event_id INTEGER PRIMARY KEY AUTOINCREMENT,
        uuid TEXT NOT NULL UNIQUE,
        api_key TEXT NOT NULL,
        event TEXT NOT NULL,
        distinct_id TEXT NOT NULL,
        timestamp TEXT NOT NULL,
        properties_json TEXT NOT NULL,
        received_at_ms INTEGER NOT NULL
      );
      CREATE TABLE IF NOT EXISTS analytics_flags (
        distinct_id TEXT NOT NULL,
        key TEXT NOT NULL,
        value_json TEXT NOT NULL,
        PRIMARY KEY (distinct_id, key)
      );
    )sql");
  });
}

void serveProductAnalytics(ServiceEnvironment& env, const httplib::Request& request, httplib::Response& response) {
  // The path must start with the prefix, since its length is cut off without a check. For example,
  // POST on /analytics/batch/ loses 11 characters and becomes "POST batch/". A path shorter than
  // the prefix would make substr throw, and this line is outside the try block.
  const std::string route = request.method + " " + request.path.substr(kProductAnalyticsPrefix.size());
  try {
    if (route == "POST batch/" || route == "POST batch") {
      const nlohmann::json body = parseObject(request.body);
      // Only an absent key gives 401. A key that is present but empty or not a text gets past this
      // test and is rejected by textField in storeBatch with a 400.
      if (!body.contains("api_key")) {
        reply(response, 401, {{"error", "no project key"}});
        return;
      }
      storeBatch(env, body);
      reply(response, 200, {{"status", 1}});
    } else if (route == "POST flags/" || route == "POST flags") {
      const nlohmann::json body = parseObject(request.body);
      if (!body.contains("api_key")) {
        reply(response, 401, {{"error", "no project key"}});
        return;
      }
      // Here the key only has to be present; its value plays no part in which flags are returned.
      reply(response, 200, {{"featureFlags", flagsFor(env.database, textField(body, "distinct_id"))}});
    } else {
      reply(response, 404, {{"error", "no analytics endpoint " + route}});
    }
  } catch (const std::invalid_argument& error) {
    // The message thrown by the helpers goes to the client unchanged, so it names the field that
    // failed.
    reply(response, 400, {{"error", error.what()}});
  }
}

// Sorts by event_id because received_at_ms is equal for all events of a batch and could not tell
// them apart.
std::vector<StoredAnalyticsEvent> storedAnalyticsEvents(Database& database) {
  return database.transaction([](Connection& db) {
    std::vector<StoredAnalyticsEvent> events;
    auto query = db.prepare(
        "SELECT api_key, event, distinct_id, uuid, timestamp, properties_json, received_at_ms FROM analytics_events "
        "ORDER BY event_id");
    while (query.step()) {
      StoredAnalyticsEvent event;
      // Column numbers count from 0 and follow the SELECT list, whereas bind positions count from
      // 1. A change to the SELECT list must be matched here.
      event.apiKey = query.text(0);
      event.event = query.text(1);
      event.distinctId = query.text(2);
      event.uuid = query.text(3);
      event.timestamp = query.text(4);
      event.properties = nlohmann::json::parse(query.text(5), nullptr, false);
      event.receivedAtMs = query.integer(6);
      events.push_back(std::move(event));
    }
    return events;
  });
}

// Unlike serveProductAnalytics, this does not catch std::invalid_argument, so the caller has to
// turn a malformed flags body into a response.
bool serveProductAnalyticsControl(DevServer& server, const std::string& route, const httplib::Request& request,
                                  httplib::Response& response) {
  if (route == "GET analytics/events") {
    nlohmann::json list = nlohmann::json::array();
    for (const StoredAnalyticsEvent& event : storedAnalyticsEvents(server.database())) {
      list.push_back({{"apiKey", event.apiKey},
                      {"event", event.event},
                      {"distinctId", event.distinctId},
                      {"uuid", event.uuid},
                      {"timestamp", event.timestamp},
                      {"properties", event.properties},
                      {"receivedAtMs", event.receivedAtMs}});
    }
    reply(response, 200, {{"events", list}});
    return true;
  }
  if (route == "POST analytics/flags") {
    const nlohmann::json body = parseObject(request.body);
    const auto flags = body.find("flags");
    if (flags == body.end() || !flags->is_object()) throw std::invalid_argument("\"flags\" (an object) is required");
    // Leaving distinctId out sets the flags for everyone. If it is present it must be a non-empty
    // text, so a null or a number raises an error and does not fall back to everyone.
    const std::string distinctId = body.contains("distinctId") ? textField(body, "distinctId") : std::string();
    server.database().transaction([&](Connection& db) {
      for (const auto& [key, value] : flags->items()) {
        // The check runs between inserts, so a bad value can throw after earlier flags of the same
        // request were written. Whether those are undone is up to transaction().
        if (!value.is_boolean() && !value.is_string()) {
          throw std::invalid_argument("a flag's value is a Boolean or a text");
        }
        // Setting a flag again for the same id replaces its value, and flags not named in the
        // request stay. The value is kept as JSON text, so true and "true" remain distinct when
        // flagsFor parses them back.
        db.prepare("INSERT OR REPLACE INTO analytics_flags (distinct_id, key, value_json) VALUES (?, ?, ?)")
            .bind(1, distinctId)
            .bind(2, key)
            .bind(3, value.dump())
            .run();
      }
    });
    reply(response, 200, nlohmann::json::object());
    return true;
  }
  if (route == "DELETE analytics/flags") {
    // Clears everyone's flags and those of single ids together; stored events are not affected.
    server.database().transaction([](Connection& db) { db.execute("DELETE FROM analytics_flags"); });
    reply(response, 200, nlohmann::json::object());
    return true;
  }
  // The response is still untouched at this point, so the caller can offer the route to another
  // handler.
  return false;
}

}  // namespace pandrel::devserver
