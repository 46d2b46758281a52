#include "journeys/telemetry_url_session.h"

#include "core/connect/curl_http_client.h"

namespace pandrel::journeys {

std::shared_ptr<connect::HTTPClient> telemetryURLSession() {
  // Never destroyed: calls on pool threads may still use it while the process exits.
  static auto* session = new std::shared_ptr<connect::HTTPClient>(std::make_shared<connect::CurlHTTPClient>());
  return *session;
}

}  // namespace pandrel::journeys
