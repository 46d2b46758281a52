/*
 * Turns an attribution into analytics properties, the channel as its raw text and each id only
 * when present; an id of 0 counts as present.
 */
#include "analytics/install_attribution.h"

namespace pandrel::analytics {

AnalyticsProperties InstallAttribution::properties() const {
  AnalyticsProperties properties;
  properties.insert_or_assign("install_channel", AnalyticsValue(channel));
  putIfPresent(properties, "search_ads_campaign_id", campaignID);
  putIfPresent(properties, "search_ads_ad_group_id", adGroupID);
  return properties;
}

}  // namespace pandrel::analytics
