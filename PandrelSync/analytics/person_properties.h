// ProductPersonProperties: the facts about the user that product analytics sets on its person,
// each optional (an absent field is left out of what is sent); and ProductFeatureFlag, the feature
// flags whose variants analytics can read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "analytics/analytics_properties.h"
#include "core/raw_value_enum.h"
#include "runtime/clock.h"

namespace pandrel::analytics {

struct ProductPersonProperties {
  enum class SyncSource { phone, mac, both, none };
  enum class ContactsAccess { full, limited, denied, notDetermined };
  enum class Notifications { allowed, denied, provisional, notDetermined };

  std::optional<SyncSource> syncSource;  // `none` is sent as "none"; absent sends nothing
  std::optional<bool> phoneSyncEnabled;
  std::optional<std::int64_t> shortcutContractVersion;
  std::optional<ContactsAccess> contactsAccess;
  std::optional<Notifications> notifications;
  std::optional<bool> automationSetupDone;
  std::optional<runtime::Date> lastAutomationRunAt;
  std::optional<std::int64_t> automationRuns7d;
  std::optional<std::int64_t> agentsConnected;
  std::optional<bool> agentAccessEnabled;

  // One entry per present field; the date as ISO 8601 in UTC without fractional seconds
  // ("2024-05-01T12:34:56Z").
  AnalyticsProperties analyticsProperties() const;

  friend bool operator==(const ProductPersonProperties&, const ProductPersonProperties&) = default;
};

enum class ProductFeatureFlag { onboardingRatingQuestion };

// "2024-05-01T12:34:56Z": seconds precision, fractions dropped (towards the past).
std::string iso8601Seconds(runtime::Date date);

}  // namespace pandrel::analytics

namespace pandrel {
PANDREL_RAW_VALUES(analytics::ProductPersonProperties::SyncSource, "ProductPersonProperties.SyncSource", "phone", "mac",
                   "both", "none");
PANDREL_RAW_VALUES(analytics::ProductPersonProperties::ContactsAccess, "ProductPersonProperties.ContactsAccess", "full",
                   "limited", "denied", "not_determined");
PANDREL_RAW_VALUES(analytics::ProductPersonProperties::Notifications, "ProductPersonProperties.Notifications",
                   "allowed", "denied", "provisional", "not_determined");
PANDREL_RAW_VALUES(analytics::ProductFeatureFlag, "ProductFeatureFlag", "onboarding-rating-question");
}  // namespace pandrel
