// The stand-in's telemetry services: the journey batch upload, install attribution and push
// identity, with what tests read back of them.
//
// pandrel.journeys.v1.JourneyService/UploadBatch keeps every event of an accepted batch in the table
// "journey_events" (one row per source and event id: an event sent again is kept once), with the
// account and device of the bearer token when the call carried one (an upload without a signed-in
// user carries none and is accepted all the same; a bearer that is not valid is unauthenticated).
// A source id keeps the source token it first came with ("journey_sources", as a SHA-256 digest); a
// batch of that source with another token is permission_denied. A batch is invalid_argument, and
// nothing of it is kept, when its schema version is not 2, its platform is unspecified, its source
// id or token is empty, it holds more than 50 events, or an event lacks an id, session id or name or
// has an occurred_at outside the Timestamp range (0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z).
//
// pandrel.productanalytics.v1.InstallAttributionService/ResolveInstallAttribution answers from the
// table "install_attributions", by token, as set under /_control/; an unknown token is
// INSTALL_CHANNEL_UNKNOWN. It needs no credentials.
//
// pandrel.productanalytics.v1.PushIdentityService/GetPushIdentityToken needs a valid bearer token and
// an app id; it answers with a token derived from the account, app id and distinct id, valid an hour.
//
// Connect errors, delays and dropped connections for any of them come from the fault table (faults.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database.h"
#include "journeys/v1/journeys.pandrel.h"
#include "service_environment.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace pandrel::devserver {

class DevServer;

void addJourneyService(ServiceEnvironment& environment);
void addInstallAttributionService(ServiceEnvironment& environment);
void addPushIdentityService(ServiceEnvironment& environment);

// One kept journey event: the batch's source, the caller (absent without a bearer token), the SHA-256
// of the bearer token (hex; absent without one), when it arrived, and the event as sent.
struct StoredJourneyEvent {
  std::string sourceID;
  std::optional<std::string> userID;
  std::optional<std::string> deviceID;
  std::optional<std::string> bearerSHA256;
  std::int64_t receivedAtMs = 0;
  journeys::v1::JourneyEvent event;
};
// In the order they arrived.
std::vector<StoredJourneyEvent> storedJourneyEvents(Database& database);

// The control endpoints, under /_control/ (see control.h); each returns false for any other route
// (`route` is "METHOD path-after-prefix"):
//   GET  /_control/journeys/events         {"events": [{"sourceId", "userId", "deviceId",
//                                          "bearerSha256", "receivedAtMs", "event"}]}, the event in
//                                          its JSON form; absent values left out
bool serveJourneyControl(DevServer& server, const std::string& route, const httplib::Request& request,
                         httplib::Response& response);
//   POST /_control/install-attributions    {"token", "channel": the wire number (0 or more),
//                                          "campaignId", "adGroupId" (optional)}: how the token
//                                          resolves from now on
bool serveInstallAttributionControl(DevServer& server, const std::string& route, const httplib::Request& request,
                                    httplib::Response& response);

}  // namespace pandrel::devserver
