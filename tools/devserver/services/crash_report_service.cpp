// The crash-reporting endpoint: "POST /api/<project>/store/" takes one event or transaction as a
// JSON object with an "event_id", from a client that names its key in "x-crash-auth"
// ("key=<public key>, ..."). Each accepted payload is kept as it came in the table "crash_events"
// (made here when missing) with its project and key; GET /_control/crash/events lists them.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "devserver.h"
#include "services/services.h"

namespace pandrel::devserver {

namespace {

// Safe to repeat, since an existing table is left as it is. Both the store endpoint and the
// control listing call it first, so either may be the first to touch the database. No uniqueness
// is put on event_id: a payload sent twice gives two rows.
void createCrashTable(Database& database) {
  database.transaction([](Connection& db) {
    db.execute(R"sql(
      CREATE TABLE IF NOT EXISTS crash_events (
        row_id INTEGER PRIMARY KEY AUTOINCREMENT,
        project_id TEXT NOT NULL,
        public_key TEXT NOT NULL,
        event_id TEXT NOT NULL,
        received_at_ms INTEGER NOT NULL,
        event_json TEXT NOT NULL
      );
    )sql");
  });
}

void replyJSON(httplib::Response& response, int status, const nlohmann::json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

// "key=abc, client=x" -> "abc"; empty when there is no key.
std::string keyOf(const std::string& header) {
  // Walks the comma-separated parts and returns the first that starts with "key=". For "client=x,
  // key=abc" the first part ends at index 8, the scan resumes at 9 with " key=abc", the leading
  // space is dropped and "abc" is returned.
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find(',', at);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(at, end - at);
    const auto first = part.find_first_not_of(' ');
    // A part of nothing but spaces becomes empty here, because substr with npos as its start would
    // throw.
    part = first == std::string::npos ? std::string() : part.substr(first);
    // The match is anchored at the start of the part, so "pubkey=abc" is passed over. A bare
    // "key=" returns an empty string, which the caller treats like a missing key.
    if (part.rfind("key=", 0) == 0) return part.substr(4);
    // For the last part `end` is the header's size, so this steps past it and the loop stops.
    at = end + 1;
  }
  return {};
}

}  // namespace

// Returns false only for paths outside the prefix, leaving those to other handlers; everything
// under the prefix is answered here, errors included. The checks run in the order path, method,
// key, body, so a request with several problems gets the status of the first.
bool serveCrashStore(DevServer& server, const httplib::Request& request, httplib::Response& response) {
  if (request.path.rfind(kCrashStorePrefix, 0) != 0) return false;
  const std::string rest = request.path.substr(kCrashStorePrefix.size());  // "<project>/store/"
  const auto slash = rest.find('/');
  // Of "42/store/" the slash is at 2 and the remainder is exactly "/store/". "42/store" without
  // the final slash, "/store/" without a project and longer paths all get 404.
  if (slash == std::string::npos || slash == 0 || rest.substr(slash) != "/store/") {
    replyJSON(response, 404, {{"error", "no crash endpoint at " + request.path}});
    return true;
  }
  if (request.method != "POST") {
    replyJSON(response, 405, {{"error", "POST only"}});
    return true;
  }
  const std::string key = keyOf(request.get_header_value("x-crash-auth"));
  if (key.empty()) {
    replyJSON(response, 401, {{"error", "missing x-crash-auth key"}});
    return true;
  }
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an object
  // and so ends in the 400 below.
  const nlohmann::json event = nlohmann::json::parse(request.body, nullptr, false);
  // The order matters: `event` is const, and operator[] on a const object requires the key to
  // exist, so `contains` has to come first.
  if (!event.is_object() || !event.contains("event_id") || !event["event_id"].is_string()) {
    replyJSON(response, 400, {{"error", "the body is not an event"}});
    return true;
  }
  Database& database = server.database();
  createCrashTable(database);
  const std::string project = rest.substr(0, slash);
  const std::string eventId = event["event_id"].get<std::string>();
  database.transaction([&](Connection& db) {
    // The event is stored as the parsed value written out again, so whitespace is gone and object
    // keys come out sorted.
    db.prepare("INSERT INTO crash_events (project_id, public_key, event_id, received_at_ms, event_json) "
               "VALUES (?, ?, ?, ?, ?)")
        .bind(1, project)
        .bind(2, key)
        .bind(3, eventId)
        .bind(4, server.clock().nowMs())
        .bind(5, event.dump())
        .run();
  });
  replyJSON(response, 200, {{"id", eventId}});
  return true;
}

bool serveCrashControl(DevServer& server, const std::string& route, const httplib::Request&,
                       httplib::Response& response) {
  if (route != "GET crash/events") return false;
  Database& database = server.database();
  createCrashTable(database);
  nlohmann::json events = nlohmann::json::array();
  database.transaction([&](Connection& db) {
    auto query = db.prepare(
        "SELECT project_id, public_key, received_at_ms, event_json FROM crash_events ORDER BY row_id");
    while (query.step()) {
      // The stored text is parsed again so that the event appears as a nested object in the
      // listing instead of a quoted string. Rows come in the order they were inserted.
      events.push_back({{"projectId", query.text(0)},
                        {"publicKey", query.text(1)},
                        {"receivedAtMs", query.integer(2)},
                        {"event", nlohmann::json::parse(query.text(3), nullptr, false)}});
    }
  });
  replyJSON(response, 200, {{"events", events}});
  return true;
}

}  // namespace pandrel::devserver
