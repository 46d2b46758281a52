// The vocabulary of the onboarding window's state machine: the steps it shows one at a time, and the
// four facts the first step is chosen from.
//
// The declaration order of the steps matters: screens compare two steps by it to choose the slide
// direction of a transition. In log lines a step is its case name ("whyAccess").
#pragma once

#include <string>

#include "core/raw_value_enum.h"

namespace pandrel::onboarding {

enum class OnboardingStep {
  welcome,                   // first screen of a new setup
  howItWorks,                // how the product works
  whyAccess,                 // why Full Disk Access is needed; opens the settings and confirms the grant
  restartForFullDiskAccess,  // access granted but not effective yet: offers to relaunch
  messageStats,              // the user's message statistics and stamp cards
  connectIPhone,             // pairing with the phone
  syncing,                   // the first synchronisation
  ready,                     // onboarding completed
  warpPreview,               // the tunnel animation on its own
  syncAgain,                 // returning user: offer to sync again
  resyncing,                 // a manual re-sync in progress
  resynced,                  // the manual re-sync finished
};

// The facts the first step is resolved from. All false on a fresh installation.
struct OnboardingCheckpoint {
  bool hasCompletedOnboarding = false;
  bool hasCompletedIntroFlow = false;
  bool hasFullDiskAccess = false;
  bool hasSeenMessageStats = false;
  friend bool operator==(const OnboardingCheckpoint&, const OnboardingCheckpoint&) = default;

  // "intro=true fda=false stats=false done=false": the completion flag comes last.
  std::string description() const;
};

}  // namespace pandrel::onboarding

namespace pandrel {
PANDREL_RAW_VALUES(onboarding::OnboardingStep, "OnboardingStep", "welcome", "howItWorks", "whyAccess",
                   "restartForFullDiskAccess", "messageStats", "connectIPhone", "syncing", "ready", "warpPreview",
                   "syncAgain", "resyncing", "resynced");
}  // namespace pandrel
