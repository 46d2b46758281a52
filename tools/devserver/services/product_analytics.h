// The product-analytics events proxy of the stand-in, under kProductAnalyticsPrefix (point the
// program's analytics host at baseURL + "/analytics"):
//
//   POST /analytics/batch/  {"api_key", "batch": [{"event", "distinct_id", "uuid", "timestamp",
//                           "properties"}]}: keeps every event in the table "analytics_events" in
//                           arrival order; an event whose uuid is already kept is not kept again.
//                           {"status": 1}; 400 {"error"} for a body of any other shape, 401 without
//                           a key.
//   POST /analytics/flags/  {"api_key", "distinct_id"}: {"featureFlags": {key: true | "variant"}},
//                           the flags set for everyone with those set for the distinct id over them.
//
// Control (with --control):
//   GET    /_control/analytics/events   {"events": [{"apiKey", "event", "distinctId", "uuid",
//                                       "timestamp", "properties", "receivedAtMs"}]}, oldest first
//   POST   /_control/analytics/flags    {"flags": {key: Boolean or text}, "distinctId" (optional:
//                                       everyone)}: sets those flags
//   DELETE /_control/analytics/flags    removes every flag
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "service_environment.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace pandrel::devserver {

class DevServer;

inline constexpr std::string_view kProductAnalyticsPrefix = "/analytics/";

struct StoredAnalyticsEvent {
  std::string apiKey;
  std::string event;
  std::string distinctId;
  std::string uuid;
  std::string timestamp;
  nlohmann::json properties;
  std::int64_t receivedAtMs = 0;
};

void createProductAnalyticsTables(Database& database);
// Serves a request under kProductAnalyticsPrefix.
void serveProductAnalytics(ServiceEnvironment& environment, const httplib::Request& request,
                           httplib::Response& response);
std::vector<StoredAnalyticsEvent> storedAnalyticsEvents(Database& database);
// The control routes above; false for any other route ("METHOD path-after-prefix").
bool serveProductAnalyticsControl(DevServer& server, const std::string& route, const httplib::Request& request,
                                  httplib::Response& response);

}  // namespace pandrel::devserver
