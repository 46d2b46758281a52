/*
 * Makes one blocking RPC that trades an attribution token for a channel and its ids. standard()
 * supplies the address and session, and resolveInstallAttribution() wraps them in a client used
 * for that call alone, then reduces the answer to an InstallAttribution, so an RPC error reaches
 * the caller as a plain value.
 */
#include "analytics/install_attribution_client.h"

#include <utility>

#include "core/connect/connect_client.h"
#include "core/connect_unary_http_client.h"
#include "core/server_configuration.h"
#include "journeys/telemetry_url_session.h"
#include "productanalytics/v1/productanalytics.pandrel.h"

namespace pandrel::analytics {
namespace {

namespace wire = pandrel::productanalytics::v1;

}  // namespace

// As the default argument of resolveInstallAttribution() this runs anew for each call that omits
// the lookup, so the base URL is read at that moment.
InstallAttributionLookup InstallAttributionLookup::standard() {
  return InstallAttributionLookup{core::ServerConfiguration::baseURL(), journeys::telemetryURLSession()};
}

InstallAttribution resolveInstallAttribution(const std::string& token, const InstallAttributionLookup& lookup,
                                             std::stop_token stop) {
  connect::ConnectClientOptions options;
  options.baseURL = lookup.baseURL;
  options.defaultTimeout = lookup.timeout;
  options.compressRequestsFromBytes = std::nullopt;
  options.maxResponseBytes = InstallAttributionLookup::kMaxReplyBytes;
  const wire::InstallAttributionServiceClient client(std::make_shared<connect::ConnectClient>(
      std::make_shared<core::ConnectUnaryHTTPClient>(lookup.session), std::move(options)));

  wire::ResolveInstallAttributionRequest request;
  request.set_attribution_token(token);
  rpc::CallOptions call;
  call.timeout = lookup.timeout;
  call.stopToken = std::move(stop);
  const auto response = client.resolveInstallAttribution(request, call);
  const wire::ResolveInstallAttributionResponse* reply = response.message();
  // Must stay ahead of the switch, which dereferences reply; an error wins even if a message came
  // with it.
  if (response.error() || reply == nullptr) return InstallAttribution::unknownAttribution();

  switch (reply->channel()) {
    case wire::INSTALL_CHANNEL_APPLE_SEARCH_ADS: {
      InstallAttribution attribution{InstallAttribution::Channel::appleSearchAds, std::nullopt, std::nullopt};
      // The has_ tests keep an id the reply lacks as nullopt: campaign 42 without an ad group
      // gives {appleSearchAds, 42, nullopt}.
      if (reply->has_campaign_id()) attribution.campaignID = reply->campaign_id();
      if (reply->has_ad_group_id()) attribution.adGroupID = reply->ad_group_id();
      return attribution;
    }
    case wire::INSTALL_CHANNEL_ORGANIC:
      return InstallAttribution{InstallAttribution::Channel::organic, std::nullopt, std::nullopt};
    default:
      return InstallAttribution::unknownAttribution();
  }
}

}  // namespace pandrel::analytics
