// The HTTP session of the two telemetry calls (the journey batch upload and the install-attribution
// lookup): one CurlHTTPClient for the whole process that keeps no cookies, sends none and never
// answers from a cache. libcurl has neither unless asked (no cookie engine is switched on, no cache
// exists), so the session is a plain client with the transport's default time-outs; each caller
// gives its own time-out per request.
#pragma once

#include <memory>

#include "core/connect/http_client.h"

namespace pandrel::journeys {

// The shared session, made on first use from any thread (exactly one is made) and kept for the life
// of the process. Safe to use from any number of threads at once.
std::shared_ptr<connect::HTTPClient> telemetryURLSession();

}  // namespace pandrel::journeys
