#include "onboarding_step_presentation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "onboarding_root_test_support.h"

namespace pandrel::screens {
namespace {

using onboarding::OnboardingStep;
using Phase = OnboardingProgressPhase;

TEST(OnboardingStepPresentation, EveryStepHasItsScreenStripPhaseAndBottomFade) {
  struct Row {
    OnboardingStep step;
    std::string_view screen;
    std::optional<double> inset;
    std::optional<Phase> phase;
    bool bottomFade;
  };
  const Row table[] = {
      {OnboardingStep::welcome, "WelcomeStepView", std::nullopt, std::nullopt, false},
      {OnboardingStep::howItWorks, "HowItWorksStepView", 34, Phase::mac, true},
      {OnboardingStep::whyAccess, "WhyAccessStepView", 34, Phase::mac, true},
      {OnboardingStep::restartForFullDiskAccess, "RestartForFullDiskAccessStepView", 34, Phase::mac, true},
      {OnboardingStep::messageStats, "MessageStatsStepView", 34, Phase::messages, true},
      {OnboardingStep::connectIPhone, "ConnectIPhoneStepView", std::nullopt, Phase::iPhone, true},
      {OnboardingStep::syncing, "OnboardingSyncingStepView", std::nullopt, Phase::sync, false},
      {OnboardingStep::ready, "OnboardingSuccessStepView", std::nullopt, std::nullopt, false},
      {OnboardingStep::warpPreview, "OnboardingWarpPreviewStepView", std::nullopt, std::nullopt, false},
      {OnboardingStep::syncAgain, "OnboardingSyncAgainStepView", std::nullopt, std::nullopt, false},
      {OnboardingStep::resyncing, "OnboardingResyncStepView", std::nullopt, std::nullopt, false},
      {OnboardingStep::resynced, "OnboardingSyncAgainStepView", std::nullopt, std::nullopt, false},
  };
  ASSERT_EQ(std::size(table), allCases<OnboardingStep>().size());
  for (const Row& row : table) {
    SCOPED_TRACE(std::string(pandrel::rawValue(row.step)));
    const OnboardingStepPresentation presentation = onboardingStepPresentation(row.step);
    EXPECT_EQ(presentation.screen, row.screen);
    EXPECT_EQ(presentation.contentInset, row.inset);
    EXPECT_EQ(presentation.phase, row.phase);
    EXPECT_EQ(presentation.showsBottomFade, row.bottomFade);

    const bool ownAnimation = row.step == OnboardingStep::syncing || row.step == OnboardingStep::resyncing;
    EXPECT_TRUE(isNebulaAnimating(row.step, true));
    EXPECT_EQ(isNebulaAnimating(row.step, false), !ownAnimation);
  }
}

TEST(OnboardingStepPresentation, TheSyncAgainPromptAndTheSyncedConfirmation) {
  using Intent = SyncAgainAction::Intent;
  using Style = SyncAgainAction::Style;
  const auto prompt = syncAgainPromptContent(OnboardingStep::syncAgain);
  ASSERT_TRUE(prompt.has_value());
  EXPECT_EQ(prompt->title, "Sync your newest messages");
  EXPECT_EQ(prompt->message,
            "Pandrel uploads a fresh copy of this Mac's messages, end-to-end encrypted. Your iPhone picks it up the "
            "next time you open Pandrel there.");
  ASSERT_EQ(prompt->actions.size(), 2u);
  EXPECT_EQ(prompt->actions[0].title, "Sync");
  EXPECT_EQ(prompt->actions[0].style, Style::primary);
  EXPECT_EQ(prompt->actions[0].intent, Intent::syncAgain);
  EXPECT_EQ(prompt->actions[0].minimumWidth, 180);
  EXPECT_EQ(prompt->actions[1].title, "Not Now");
  EXPECT_EQ(prompt->actions[1].style, Style::secondary);
  EXPECT_EQ(prompt->actions[1].intent, Intent::finishOnboarding);
  EXPECT_EQ(prompt->actions[1].systemSymbol, "xmark");

  const auto synced = syncAgainPromptContent(OnboardingStep::resynced);
  ASSERT_TRUE(synced.has_value());
  EXPECT_EQ(synced->title, "Synced");
  EXPECT_EQ(synced->message, "Open Pandrel on your iPhone to see your newest messages.");
  ASSERT_EQ(synced->actions.size(), 1u);
  EXPECT_EQ(synced->actions[0].title, "Done");
  EXPECT_EQ(synced->actions[0].intent, Intent::finishOnboarding);
  EXPECT_EQ(synced->actions[0].minimumWidth, 180);

  EXPECT_FALSE(syncAgainPromptContent(OnboardingStep::resyncing).has_value());
  EXPECT_FALSE(syncAgainPromptContent(OnboardingStep::ready).has_value());
}

TEST(FinishOnboarding, FinishingTwiceClosesTheWindowsAndQuitsOnce) {
  testing::VirtualMainQueue main;
  auto shell = std::make_shared<testing::RecordingShell>();
  finishOnboarding(shell, *main.queue);
  finishOnboarding(shell, *main.queue);
  EXPECT_TRUE(shell->isFinishing);
  EXPECT_EQ(shell->followerPanelClosed, 1);
  EXPECT_EQ(shell->windowsClosed, 0);  // on the next turn

  main.queue->runUntilIdle();
  EXPECT_EQ(shell->windowsClosed, 1);
  EXPECT_EQ(shell->terminations, 1);
  EXPECT_FALSE(shell->isFinishing);
}

TEST(FinishOnboarding, AShellGoneBeforeTheNextTurnClosesNothing) {
  testing::VirtualMainQueue main;
  auto shell = std::make_shared<testing::RecordingShell>();
  finishOnboarding(shell, *main.queue);
  const int panelClosures = shell->followerPanelClosed;
  shell.reset();
  main.queue->runUntilIdle();  // nothing to reach, nothing to crash on
  EXPECT_EQ(panelClosures, 1);
}

}  // namespace
}  // namespace pandrel::screens
