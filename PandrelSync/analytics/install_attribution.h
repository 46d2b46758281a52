// InstallAttribution: where this installation came from: organically, from a search-ads campaign
// (with the campaign and ad-group ids when known), or unknown. A plain value; the "app:install"
// event carries it and sends its properties with the event and as set-once person properties.
//
// `resolveInstallAttribution` (analytics/install_attribution_client.h) asks the service to turn an
// attribution token into one of these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "analytics/analytics_properties.h"
#include "core/raw_value_enum.h"

namespace pandrel::analytics {

struct InstallAttribution {
  // Texts "apple_search_ads", "organic", "unknown"; compared and hashed by their text.
  enum class Channel { appleSearchAds, organic, unknown };

  Channel channel = Channel::unknown;
  std::optional<std::int64_t> campaignID;
  std::optional<std::int64_t> adGroupID;

  // The attribution every failed lookup gives: unknown, no ids.
  static InstallAttribution unknownAttribution() { return {}; }

  // "install_channel" always; "search_ads_campaign_id" and "search_ads_ad_group_id" only when the
  // id is present.
  AnalyticsProperties properties() const;

  friend bool operator==(const InstallAttribution&, const InstallAttribution&) = default;
};

}  // namespace pandrel::analytics

namespace pandrel {
PANDREL_RAW_VALUES(analytics::InstallAttribution::Channel, "InstallAttribution.Channel", "apple_search_ads", "organic",
                   "unknown");
}  // namespace pandrel

template <>
struct std::hash<pandrel::analytics::InstallAttribution::Channel>
    : pandrel::RawValueHash<pandrel::analytics::InstallAttribution::Channel> {};
