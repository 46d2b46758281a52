// AppPresenceSpan: where the application spent the time between two moments: its state at the
// start and at the end, and the seconds it spent in the foreground, in the background, with the
// device locked and with it asleep. A plain value that telemetry payloads carry; whoever builds one
// measures it.
#pragma once

#include <cstdint>
#include <optional>

#include "analytics/analytics_event_vocabulary.h"
#include "analytics/analytics_properties.h"

namespace pandrel::analytics {

struct AppPresenceSpan {
  using AppState = ProductAnalyticsEventVocabulary::AppState;

  std::optional<AppState> stateStart;
  std::optional<AppState> stateEnd;
  std::optional<std::int64_t> foregroundS;
  std::optional<std::int64_t> backgroundS;
  std::optional<std::int64_t> lockedS;
  std::optional<std::int64_t> asleepS;

  // "app_state_start", "app_state_end", "foreground_s", "background_s", "locked_s", "asleep_s",
  // each only when present, values as stored.
  AnalyticsProperties analyticsProperties() const;

  friend bool operator==(const AppPresenceSpan&, const AppPresenceSpan&) = default;
};

}  // namespace pandrel::analytics
