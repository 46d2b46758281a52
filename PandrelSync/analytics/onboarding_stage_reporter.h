// OnboardingStageReporter: reports one stage of the Mac onboarding in two places at once, as the
// journey event named after the stage (no details, under whatever operation the calling task
// carries) and as the analytics event "mac_onboarding:stage_view" {"stage": ...} without person
// properties. Nothing is deduplicated. Before analytics has started only the journey event remains.
//
// report() may be called from any thread and returns at once; what the journey reporter and the
// analytics facade defer stays theirs.
#pragma once

#include "analytics/onboarding_stage.h"

namespace pandrel::journeys {
class OnboardingJourneyReporter;
}

namespace pandrel::analytics {

class ProductAnalyticsFacade;

class OnboardingStageReporter {
 public:
  // Reports to the process's journey reporter and analytics facade.
  OnboardingStageReporter() = default;
  // Reports to the given ones, which must outlive the reporter (tests).
  OnboardingStageReporter(journeys::OnboardingJourneyReporter& journeys, ProductAnalyticsFacade& analytics)
      : journeys_(&journeys), analytics_(&analytics) {}

  static const OnboardingStageReporter& shared();

  void report(OnboardingStage stage) const;

 private:
  journeys::OnboardingJourneyReporter* journeys_ = nullptr;  // none: the shared one
  ProductAnalyticsFacade* analytics_ = nullptr;              // none: the shared one
};

}  // namespace pandrel::analytics
