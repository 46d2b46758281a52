// What the onboarding window shows for each step, as data the QML view binds to: the step's screen
// (its QML component and content inset), the bottom progress strip's phase (none: no strip), whether
// the bottom fade overlay lies over it, and the texts and buttons of the sync-again prompt and of the
// "Synced" confirmation that share one screen.
//
// Plain values; every function is pure.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "onboarding/onboarding_step.h"
#include "onboarding_progress_phase.h"

namespace pandrel::screens {

struct OnboardingStepPresentation {
  std::string_view screen;                       // the QML component
  std::optional<double> contentInset;            // for the screens that take one
  std::optional<OnboardingProgressPhase> phase;  // the progress strip's; none: no strip
  bool showsBottomFade = false;
};

OnboardingStepPresentation onboardingStepPresentation(onboarding::OnboardingStep step);

// The nebula behind the screens stops once a syncing or resyncing screen has settled (their own
// animations take over) and keeps moving during the slide towards them.
bool isNebulaAnimating(onboarding::OnboardingStep displayedStep, bool isTransitioning);

struct SyncAgainAction {
  enum class Intent { syncAgain, finishOnboarding };
  enum class Style { primary, secondary };
  std::string_view title;
  Style style = Style::primary;
  Intent intent = Intent::finishOnboarding;
  std::string_view systemSymbol;  // empty: none
  double minimumWidth = 0;        // 0: the button's own
};

struct SyncAgainPromptContent {
  std::string_view title;
  std::string_view message;
  std::vector<SyncAgainAction> actions;  // in order
};

// The content of OnboardingSyncAgainStepView on syncAgain (the prompt) and resynced ("Synced");
// none on any other step.
std::optional<SyncAgainPromptContent> syncAgainPromptContent(onboarding::OnboardingStep step);

}  // namespace pandrel::screens
