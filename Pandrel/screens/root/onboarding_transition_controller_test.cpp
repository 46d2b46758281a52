/*
 * Drives the page-transition controller on a virtual clock and checks the step shown, the slide
 * style, the settling flag, the shell's holds and the timers still pending. Apart from the
 * destruction test, each test builds a ControllerWorld, whose flags the controller reads through
 * callbacks. The usual order is appear() to place a starting step without a slide,
 * currentStepChanged() to cause the change under test, then advance() to let the settle time run;
 * nothing settles until a test advances the clock.
 */
#include "onboarding_transition_controller.h"

#include <gtest/gtest.h>

#include "onboarding_root_test_support.h"

namespace pandrel::screens {
namespace {

using onboarding::OnboardingStep;
using testing::RecordingShell;
using testing::VirtualMainQueue;

// Member order matters: the controller points at the shell and the queue and its callbacks read
// the flags, so it is declared last, which builds it after them and destroys it before them.
struct ControllerWorld {
  explicit ControllerWorld(bool reduceMotion = false) : reduceMotion(reduceMotion) {
    controller.setOnChange([this] { ++changes; });
  }

  VirtualMainQueue main;
  RecordingShell shell;
  bool reduceMotion;
  bool finaleFlashing = false;
  int changes = 0;
  // The callbacks read the fields when called, so a test can set finaleFlashing after construction
  // and the next step change sees it.
  OnboardingTransitionController controller{{&shell, [this] { return reduceMotion; },
                                             [this] { return finaleFlashing; }, main.queue.get()}};
};

TEST(OnboardingTransitionController, StartsOnWelcomeWithTheFadeStyle) {
  ControllerWorld world;
  EXPECT_EQ(world.controller.displayedStep(), OnboardingStep::welcome);
  EXPECT_EQ(world.controller.stepSlide(), StepSlideStyle::fade);
  EXPECT_FALSE(world.controller.isTransitioning());
}

TEST(OnboardingTransitionController, TheStepOnTheStageChangesNothing) {
  ControllerWorld world;
  world.controller.appear(OnboardingStep::whyAccess);
  // Drops whatever appear() counted, so the zero below speaks for currentStepChanged() alone.
  world.changes = 0;
  world.controller.currentStepChanged(OnboardingStep::whyAccess);
  EXPECT_EQ(world.changes, 0);
  EXPECT_FALSE(world.controller.isTransitioning());
  EXPECT_EQ(world.controller.stepSlide(), StepSlideStyle::fade);
  EXPECT_TRUE(world.shell.holds.empty());
  EXPECT_EQ(world.main.clock->pendingTimerCount(), 0u);
}

TEST(OnboardingTransitionController, SlidesByTheStepOrder) {
  struct Case {
    OnboardingStep from;
    OnboardingStep to;
    StepSlideStyle slide;
  };
  // Only the declaration order decides the direction: syncAgain to whyAccess slides backward even
  // though the user is being sent on to a new task.
  const Case cases[] = {
      {OnboardingStep::welcome, OnboardingStep::howItWorks, StepSlideStyle::forward},
      {OnboardingStep::whyAccess, OnboardingStep::howItWorks, StepSlideStyle::backward},
      {OnboardingStep::connectIPhone, OnboardingStep::syncing, StepSlideStyle::forward},
      {OnboardingStep::restartForFullDiskAccess, OnboardingStep::whyAccess, StepSlideStyle::backward},
      {OnboardingStep::ready, OnboardingStep::warpPreview, StepSlideStyle::forward},
      {OnboardingStep::warpPreview, OnboardingStep::ready, StepSlideStyle::backward},
      {OnboardingStep::syncAgain, OnboardingStep::whyAccess, StepSlideStyle::backward},
      {OnboardingStep::syncAgain, OnboardingStep::resyncing, StepSlideStyle::forward},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(pandrel::rawValue(c.from)) + " -> " + std::string(pandrel::rawValue(c.to)));
    // A new world for each case, because appear() leaves stepSlide as it was and an earlier case's
    // style could otherwise satisfy a later one.
    ControllerWorld world;
    world.controller.appear(c.from);
    world.controller.currentStepChanged(c.to);
    EXPECT_EQ(world.controller.displayedStep(), c.to);
    EXPECT_EQ(world.controller.stepSlide(), c.slide);
    EXPECT_TRUE(world.controller.isTransitioning());
  }
}

TEST(OnboardingTransitionController, TwoQuickChangesSettleAfterTheSecondAndHoldTheLeavingSteps) {
  struct Case {
    bool reduceMotion;
    double settle;
    StepChangeAnimation animation;
  };
  // In the reduce-motion row the spring keeps its default values, since the equality operator
  // compares every field, including those the ease-out curve does not use.
  const Case cases[] = {
      {false, 0.35, {StepChangeAnimation::Curve::spring, {0.3, 1.0}, 0}},
      {true, 0.2, {StepChangeAnimation::Curve::easeOut, {0.3, 1.0}, 0.16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reduceMotion ? "reduce motion" : "full motion");
    ControllerWorld world(c.reduceMotion);
    world.controller.appear(OnboardingStep::welcome);
    world.controller.currentStepChanged(OnboardingStep::howItWorks);
    world.main.advance(0.1);
    // Restarts the settle time. With full motion this change comes at 0.1 s and settles at 0.45 s;
    // the checks below fall at 0.36, 0.44 and 0.46 s. With reduce motion it settles at 0.3 s,
    // checked at 0.21, 0.29 and 0.31 s.
    world.controller.currentStepChanged(OnboardingStep::whyAccess);
    EXPECT_EQ(world.controller.animation(), c.animation);

    // The first change's settle time passes without effect.
    world.main.advance(c.settle - 0.1 + 0.01);
    EXPECT_TRUE(world.controller.isTransitioning());
    world.main.advance(0.1 - 0.02);
    EXPECT_TRUE(world.controller.isTransitioning());
    world.main.advance(0.02);
    EXPECT_FALSE(world.controller.isTransitioning());
    EXPECT_EQ(world.controller.displayedStep(), OnboardingStep::whyAccess);
    EXPECT_EQ(world.main.clock->pendingTimerCount(), 0u);

    using Hold = std::pair<OnboardingStep, double>;
    // Each hold names the step being left, not the one entered, and appear() adds none.
    EXPECT_EQ(world.shell.holds,
              (std::vector<Hold>{{OnboardingStep::welcome, c.settle}, {OnboardingStep::howItWorks, c.settle}}));
  }
}

TEST(OnboardingTransitionController, SyncingToReadySwitchesAtOnceOnlyWhileTheFinaleFlashesOrReveals) {
  for (bool flashing : {true, false}) {
    SCOPED_TRACE(flashing ? "finale flashing" : "no finale");
    ControllerWorld world;
    world.controller.appear(OnboardingStep::connectIPhone);
    world.controller.currentStepChanged(OnboardingStep::syncing);
    world.main.advance(1);
    // The slide into syncing has settled and left a hold for connectIPhone; clearing it makes the
    // count below cover only the change to ready.
    world.shell.holds.clear();

    world.finaleFlashing = flashing;
    world.controller.currentStepChanged(OnboardingStep::ready);
    EXPECT_EQ(world.controller.displayedStep(), OnboardingStep::ready);
    EXPECT_EQ(world.controller.isTransitioning(), !flashing);
    // Forward in both runs for different reasons: the immediate switch leaves the style of the
    // slide into syncing, while the ordinary change sets it anew.
    EXPECT_EQ(world.controller.stepSlide(), StepSlideStyle::forward);
    EXPECT_EQ(world.shell.holds.size(), flashing ? 0u : 1u);
  }
}

TEST(OnboardingTransitionController, TheFinaleCaseCancelsASlideStillSettling) {
  ControllerWorld world;
  world.controller.appear(OnboardingStep::connectIPhone);
  world.controller.currentStepChanged(OnboardingStep::syncing);
  world.finaleFlashing = true;
  // No time passes after the change to syncing, so its settle timer is still pending here and the
  // immediate switch has to cancel it.
  world.controller.currentStepChanged(OnboardingStep::ready);
  EXPECT_FALSE(world.controller.isTransitioning());
  EXPECT_EQ(world.main.clock->pendingTimerCount(), 0u);
}

TEST(OnboardingTransitionController, GoingAwayDropsTheSettleTimeAndAppearingShowsTheStepAtOnce) {
  ControllerWorld world;
  world.controller.appear(OnboardingStep::welcome);
  world.controller.currentStepChanged(OnboardingStep::howItWorks);
  world.controller.disappear();
  world.main.advance(1);
  EXPECT_TRUE(world.controller.isTransitioning());  // kept until the next appearance

  world.controller.appear(OnboardingStep::messageStats);
  EXPECT_FALSE(world.controller.isTransitioning());
  EXPECT_EQ(world.controller.displayedStep(), OnboardingStep::messageStats);
  EXPECT_EQ(world.controller.stepSlide(), StepSlideStyle::forward);  // untouched
  // The one hold comes from the slide away from welcome; neither disappear() nor the second
  // appear() adds another.
  EXPECT_EQ(world.shell.holds.size(), 1u);
}

TEST(OnboardingTransitionController, DestroyedWhileSettlingLeavesNoTimerBehind) {
  VirtualMainQueue main;
  RecordingShell shell;
  {
    // The empty reduceMotion callback selects the default, false. The inner scope ends the
    // controller's life while the queue and the shell still exist.
    OnboardingTransitionController controller{{&shell, {}, [] { return false; }, main.queue.get()}};
    controller.currentStepChanged(OnboardingStep::howItWorks);
  }
  // Moves well past the 0.35 s settle time, so a timer that outlived the controller would fire
  // here.
  main.advance(1);
  EXPECT_EQ(main.clock->pendingTimerCount(), 0u);
}

}  // namespace
}  // namespace pandrel::screens
