// ScreenshotReporter: reports that the user took a screenshot of a page, once as the product
// activity "screenshot_taken" (journey details with the page and qualifier, a qualifier of `none`
// included as present; the card type stays out of the journey) and once as the analytics event
// "screenshot:create" with the page, qualifier and card type, without person properties. Both run on
// the caller's thread, one after the other; what they defer stays theirs. Holds no state of its own;
// any thread.
#pragma once

#include <optional>
#include <string>

#include "journeys/screenshot_page.h"

namespace pandrel::journeys {
class OnboardingJourneyReporter;
}

namespace pandrel::analytics {

class ProductAnalyticsFacade;

class ScreenshotReporter {
 public:
  // Reports to the process's journey reporter and analytics facade.
  ScreenshotReporter() = default;
  // Reports to the given ones, which must outlive the reporter (tests).
  ScreenshotReporter(journeys::OnboardingJourneyReporter& journeys, ProductAnalyticsFacade& analytics)
      : journeys_(&journeys), analytics_(&analytics) {}

  static const ScreenshotReporter& shared();

  void report(journeys::ScreenshotPage page, journeys::ScreenshotQualifier qualifier,
              std::optional<std::string> cardType = std::nullopt) const;

 private:
  journeys::OnboardingJourneyReporter* journeys_ = nullptr;  // none: the shared one
  ProductAnalyticsFacade* analytics_ = nullptr;              // none: the shared one
};

}  // namespace pandrel::analytics
