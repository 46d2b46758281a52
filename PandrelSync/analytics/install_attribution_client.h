// Resolving an attribution token into an InstallAttribution (install_attribution.h) through
// "/pandrel.productanalytics.v1.InstallAttributionService/ResolveInstallAttribution".
//
// Each lookup builds its own RPC stack over the telemetry session (journeys/telemetry_url_session.h):
// the plain transport, binary bodies sent as POST, not compressed, a 30-second time-out, no
// credentials (it works before anyone has signed in), no retry. The reply maps as: search ads with
// the reply's campaign and ad-group ids as far as it carries them; organic without ids (ids in the
// reply are ignored); unspecified, unknown and any number the schema does not name give unknown.
// Every failure (transport, time-out, an error answer, a reply that does not decode or is larger
// than kMaxReplyBytes) gives the unknown attribution as well: a lookup never fails and logs nothing.
//
// Blocking; safe from any thread; lookups share nothing but the session.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>

#include "analytics/install_attribution.h"
#include "core/connect/http_client.h"

namespace pandrel::analytics {

struct InstallAttributionLookup {
  static constexpr std::size_t kMaxReplyBytes = 64 * 1024;

  std::string baseURL;
  std::shared_ptr<connect::HTTPClient> session;
  std::chrono::milliseconds timeout{30000};

  // ServerConfiguration's base URL over the telemetry session, 30 s.
  static InstallAttributionLookup standard();
};

// The attribution of `token`; unknown on any failure. A stop request on `stop` ends the lookup early
// (unknown).
InstallAttribution resolveInstallAttribution(const std::string& token,
                                             const InstallAttributionLookup& lookup = InstallAttributionLookup::standard(),
                                             std::stop_token stop = {});

}  // namespace pandrel::analytics
