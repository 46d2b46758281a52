// The five coarse stages of the Mac onboarding, reported as journey events and as the analytics
// event "mac_onboarding:stage_view". Built from text only when it is exactly one of the five raw
// values; compared and hashed by the text.
#pragma once

#include <array>
#include <string_view>

#include "core/raw_value_enum.h"

namespace pandrel::analytics {

enum class OnboardingStage { macWelcome, macHowItWorks, macDiskAccess, macMessageStats, macComplete };

}  // namespace pandrel::analytics

namespace pandrel {
PANDREL_RAW_VALUES(analytics::OnboardingStage, "OnboardingStage", "mac_welcome", "mac_how_it_works",
                   "mac_disk_access", "mac_message_stats", "mac_complete");
}  // namespace pandrel
