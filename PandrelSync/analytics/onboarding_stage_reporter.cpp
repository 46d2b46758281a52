/*
 * Sends a stage to the journey reporter first, then to product analytics. Both targets are looked
 * up on each report() call: injected pointers win, and null ones fall back to the shared
 * instances.
 */
#include "analytics/onboarding_stage_reporter.h"

#include <string>
#include <vector>

#include "analytics/product_analytics.h"
#include "journeys/journey_reporter.h"
#include "runtime/main_queue.h"

namespace pandrel::analytics {

const OnboardingStageReporter& OnboardingStageReporter::shared() {
  static const OnboardingStageReporter reporter;
  return reporter;
}

void OnboardingStageReporter::report(OnboardingStage stage) const {
  journeys::OnboardingJourneyReporter& journeys =
      journeys_ != nullptr ? *journeys_ : journeys::OnboardingJourneyReporter::shared();
  ProductAnalyticsFacade& analytics = analytics_ != nullptr ? *analytics_ : ProductAnalyticsFacade::shared();

  // The time is read here, at the call, so recording that happens later still carries the moment
  // the stage was reported.
  journeys.recordEntries({journeys::JourneyOperationHistory::Entry{
      std::string(rawValue(stage)), runtime::mainQueue().clock().date(), std::nullopt, std::nullopt}});
  analytics.enqueueCapture(ProductAnalyticsEvent::OnboardingStageReached{stage});
}

}  // namespace pandrel::analytics
