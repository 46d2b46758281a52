#include "onboarding_step_presentation.h"

namespace pandrel::screens {

using onboarding::OnboardingStep;

namespace {
constexpr double kStepContentInset = 34;
}

OnboardingStepPresentation onboardingStepPresentation(OnboardingStep step) {
  using Phase = OnboardingProgressPhase;
  switch (step) {
    case OnboardingStep::welcome:
      return {"WelcomeStepView", std::nullopt, std::nullopt, false};
    case OnboardingStep::howItWorks:
      return {"HowItWorksStepView", kStepContentInset, Phase::mac, true};
    case OnboardingStep::whyAccess:
      return {"WhyAccessStepView", kStepContentInset, Phase::mac, true};
    case OnboardingStep::restartForFullDiskAccess:
      return {"RestartForFullDiskAccessStepView", kStepContentInset, Phase::mac, true};
    case OnboardingStep::messageStats:
      return {"MessageStatsStepView", kStepContentInset, Phase::messages, true};
    case OnboardingStep::connectIPhone:
      return {"ConnectIPhoneStepView", std::nullopt, Phase::iPhone, true};
    case OnboardingStep::syncing:
      return {"OnboardingSyncingStepView", std::nullopt, Phase::sync, false};
    case OnboardingStep::ready:
      return {"OnboardingSuccessStepView", std::nullopt, std::nullopt, false};
    case OnboardingStep::warpPreview:
      return {"OnboardingWarpPreviewStepView", std::nullopt, std::nullopt, false};
    case OnboardingStep::syncAgain:
    case OnboardingStep::resynced:
      return {"OnboardingSyncAgainStepView", std::nullopt, std::nullopt, false};
    case OnboardingStep::resyncing:
      return {"OnboardingResyncStepView", std::nullopt, std::nullopt, false};
  }
  return {};
}

bool isNebulaAnimating(OnboardingStep displayedStep, bool isTransitioning) {
  const bool runsItsOwnAnimation = displayedStep == OnboardingStep::syncing || displayedStep == OnboardingStep::resyncing;
  return !(runsItsOwnAnimation && !isTransitioning);
}

std::optional<SyncAgainPromptContent> syncAgainPromptContent(OnboardingStep step) {
  using Intent = SyncAgainAction::Intent;
  using Style = SyncAgainAction::Style;
  constexpr double kPrimaryMinimumWidth = 180;
  switch (step) {
    case OnboardingStep::syncAgain:
      return SyncAgainPromptContent{
          "Sync your newest messages",
          "Pandrel uploads a fresh copy of this Mac's messages, end-to-end encrypted. Your iPhone picks it up the "
          "next time you open Pandrel there.",
          {{"Sync", Style::primary, Intent::syncAgain, "", kPrimaryMinimumWidth},
           {"Not Now", Style::secondary, Intent::finishOnboarding, "xmark", 0}}};
    case OnboardingStep::resynced:
      return SyncAgainPromptContent{"Synced",
                                    "Open Pandrel on your iPhone to see your newest messages.",
                                    {{"Done", Style::primary, Intent::finishOnboarding, "", kPrimaryMinimumWidth}}};
    default:
      return std::nullopt;
  }
}

}  // namespace pandrel::screens
