// ProductActivity: what the signed-in user does with the product (screenshots, sharing, insights,
// library growth), recorded as journey events rather than analytics events. A one-shot record, and
// an operation whose first event and later follow-ups share one operation id and the journey
// session captured at its start, so a follow-up made after the session moved on is still filed
// under the first event's session. Nothing is recorded unless the keychain holds a signed-in user id
// (a missing item, a locked keychain or any other keychain failure counts as signed out).
//
// Threads: record() may be called from any thread and returns at once (the journey reporter records
// on the main queue). begin(), requestSession() and ProductActivityOperation::record() work on the
// journey reporter's state and must run on the main queue. Every operation takes the journey
// reporter to use; by default the process's shared one.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/raw_value_enum.h"
#include "journeys/journey_correlation.h"
#include "journeys/journey_event_details.h"
#include "journeys/journey_reporter.h"

namespace pandrel::analytics {

enum class ProductActivityEvent {
  screenshotTaken,
  shareTapped,
  shareSheetOpened,
  shareCompleted,
  shareCancelled,
  shareFailed,
  insightsViewed,
  libraryCountUpdated,
};

}  // namespace pandrel::analytics

namespace pandrel {
PANDREL_RAW_VALUES(analytics::ProductActivityEvent, "ProductActivityEvent", "screenshot_taken", "share_tapped",
                   "share_sheet_opened", "share_completed", "share_cancelled", "share_failed", "insights_viewed",
                   "library_count_updated");
}  // namespace pandrel

namespace pandrel::analytics {

// One activity over time: the session captured when it began (none when nobody was signed in or no
// session could be captured), its operation id (a new lower-case UUID) and the details every one of
// its events repeats.
struct ProductActivityOperation {
  std::optional<journeys::JourneySessionContext> context;
  std::string operationId;
  journeys::JourneyEventDetails details;

  // Main queue. Records `event` into the captured session under the operation id; nothing without a
  // captured session. The signed-in test was made when the operation began.
  void record(ProductActivityEvent event,
              journeys::OnboardingJourneyReporter& journeys = journeys::OnboardingJourneyReporter::shared()) const;
};

namespace ProductActivity {

// Any thread. Records `event` at the current time with `details`, when signed in.
void record(ProductActivityEvent event, const journeys::JourneyEventDetails& details,
            journeys::OnboardingJourneyReporter& journeys = journeys::OnboardingJourneyReporter::shared());
// Main queue. Starts an operation: when signed in, captures the current journey session and records
// `event` into it at once.
ProductActivityOperation begin(ProductActivityEvent event, const journeys::JourneyEventDetails& details,
                               journeys::OnboardingJourneyReporter& journeys =
                                   journeys::OnboardingJourneyReporter::shared());
// Main queue. The current journey session's id, when signed in and one can be captured.
std::optional<std::string> requestSession(
    journeys::OnboardingJourneyReporter& journeys = journeys::OnboardingJourneyReporter::shared());

}  // namespace ProductActivity

}  // namespace pandrel::analytics
