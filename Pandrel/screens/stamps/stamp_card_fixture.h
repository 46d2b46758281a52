// A realistic statistics summary for the stamp faces' render tool and tests: a named top contact with
// a picture, eight years of counts (the last six drawn) and a first message in March 2014.
#pragma once

#include "stamps/stamp_card_texts.h"

namespace pandrel::screens::stamps {

OnboardingMessageStatsSummary stampCardFixtureSummary();

}  // namespace pandrel::screens::stamps
