/*
 * Turns one screenshot into two reports, first to the onboarding journey and then to product
 * analytics. Each destination is the injected object when there is one and the process-wide one
 * otherwise, a choice made again on every call.
 */
#include "analytics/screenshot_reporter.h"

#include <utility>

#include "analytics/product_activity.h"
#include "analytics/product_analytics.h"
#include "journeys/journey_reporter.h"

namespace pandrel::analytics {

const ScreenshotReporter& ScreenshotReporter::shared() {
  // Built on first use with both pointers null, so creating it touches neither the journey
  // reporter nor the facade.
  static const ScreenshotReporter reporter;
  return reporter;
}

void ScreenshotReporter::report(journeys::ScreenshotPage page, journeys::ScreenshotQualifier qualifier,
                                std::optional<std::string> cardType) const {
  journeys::OnboardingJourneyReporter& journeys =
      journeys_ != nullptr ? *journeys_ : journeys::OnboardingJourneyReporter::shared();
  ProductAnalyticsFacade& analytics = analytics_ != nullptr ? *analytics_ : ProductAnalyticsFacade::shared();

  ProductActivity::record(ProductActivityEvent::screenshotTaken,
                          journeys::JourneyEventDetails(std::nullopt, std::nullopt, std::nullopt, page, qualifier),
                          journeys);
  // Comes last because it moves `cardType` away. If the journey record throws, this capture is not
  // queued.
  analytics.enqueueCapture(ProductAnalyticsEvent::ScreenshotTaken{page, qualifier, std::move(cardType)});
}

}  // namespace pandrel::analytics
