/*
 * Turns a presence span into analytics properties under six fixed keys. A field that was not
 * measured is left out, which keeps it apart from a measured zero.
 */
#include "analytics/app_presence_span.h"

namespace pandrel::analytics {

AnalyticsProperties AppPresenceSpan::analyticsProperties() const {
  AnalyticsProperties properties;
  putIfPresent(properties, "app_state_start", stateStart);
  putIfPresent(properties, "app_state_end", stateEnd);
  putIfPresent(properties, "foreground_s", foregroundS);
  putIfPresent(properties, "background_s", backgroundS);
  putIfPresent(properties, "locked_s", lockedS);
  putIfPresent(properties, "asleep_s", asleepS);
  return properties;
}

}  // namespace pandrel::analytics
