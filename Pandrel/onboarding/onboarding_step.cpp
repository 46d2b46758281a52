/*
 * Formats a checkpoint as one line of name=true or name=false pairs, the intro flag first and the
 * completion flag last.
 */
#include "onboarding/onboarding_step.h"

namespace pandrel::onboarding {

namespace {
const char* word(bool value) { return value ? "true" : "false"; }
}  // namespace

std::string OnboardingCheckpoint::description() const {
  // The leading std::string makes the first + a concatenation; two character pointers cannot be
  // added.
  return std::string("intro=") + word(hasCompletedIntroFlow) + " fda=" + word(hasFullDiskAccess) +
         " stats=" + word(hasSeenMessageStats) + " done=" + word(hasCompletedOnboarding);
}

}  // namespace pandrel::onboarding
