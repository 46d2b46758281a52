/*
 * Turns the known facts about a user into analytics properties. Most go straight through
 * putIfPresent, while the last automation run is first made into text by iso8601Seconds(), which
 * uses calendar arithmetic alone and so ignores the local time zone.
 */
#include "analytics/person_properties.h"

#include <chrono>
#include <cstdio>

namespace pandrel::analytics {

std::string iso8601Seconds(runtime::Date date) {
  // Rounds down where a cast would round towards zero: half a second before the epoch becomes
  // 1969-12-31T23:59:59Z, not 1970-01-01T00:00:00Z.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(date);
  const auto days = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day ymd(days);
  // Because the day was rounded down too, the remainder lies between 0 and 86399 seconds and no
  // time field can be negative.
  const std::chrono::hh_mm_ss time(seconds - days);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

AnalyticsProperties ProductPersonProperties::analyticsProperties() const {
  AnalyticsProperties properties;
  putIfPresent(properties, "sync_source", syncSource);
  putIfPresent(properties, "is_phone_sync_enabled", phoneSyncEnabled);
  putIfPresent(properties, "shortcut_contract_version", shortcutContractVersion);
  putIfPresent(properties, "contacts_access", contactsAccess);
  putIfPresent(properties, "notifications", notifications);
  putIfPresent(properties, "is_automation_set_up", automationSetupDone);
  if (lastAutomationRunAt) properties.insert_or_assign("last_automation_run_timestamp", iso8601Seconds(*lastAutomationRunAt));
  putIfPresent(properties, "automation_runs_7d", automationRuns7d);
  putIfPresent(properties, "agents_connected", agentsConnected);
  putIfPresent(properties, "is_agent_access_enabled", agentAccessEnabled);
  return properties;
}

}  // namespace pandrel::analytics
