/*
 * Runs the fade on a virtual clock against a window that only records what is done to it.
 * FadeWorld joins the clock, the reduce-motion switch, the window and the fade, so a test calls
 * hold() or hide(), advances time and reads the result. Values in mid-fade are checked as ranges,
 * since they depend on the easing curve and the frame times; end states are mostly checked
 * exactly.
 */
#include "onboarding_auxiliary_window_fade.h"

#include <gtest/gtest.h>

#include "onboarding_root_test_support.h"

namespace pandrel::screens {
namespace {

using onboarding::OnboardingStep;

// A window that records when it went off the screen and the opacities it was given.
struct RecordingWindow final : AuxiliaryWindow {
  bool visible = true;
  double alpha = 1;
  std::optional<double> hiddenAt;  // seconds on the test's clock
  std::function<double()> now;

  bool isVisible() const override { return visible; }
  double opacity() const override { return alpha; }
  void setOpacity(double opacity) override { alpha = opacity; }
  void hide() override {
    visible = false;
    // Taken at the call itself, so the time does not depend on how far the test advances in one
    // go.
    hiddenAt = now();
  }
};

// Member order matters: `origin` and `fade` are initialised from `main`, and `fade` comes last so
// that it is destroyed before the window it may still be fading.
struct FadeWorld {
  FadeWorld() {
    window.now = [this] { return runtime::secondsOf(main.clock->now() - origin); };
  }
  void advance(double seconds) { main.advance(seconds); }
  runtime::Instant inSeconds(double seconds) const {
    return main.clock->now() + runtime::durationFromSeconds(seconds);
  }

  testing::VirtualMainQueue main;
  runtime::Instant origin = main.clock->now();
  bool reduceMotion = false;
  RecordingWindow window;
  OnboardingAuxiliaryWindowFade fade{{[this] { return reduceMotion; }, main.queue.get()}};
};

TEST(OnboardingAuxiliaryWindowFade, HoldsOnlyForTheStampsAndTheTunnelSteps) {
  for (OnboardingStep step : allCases<OnboardingStep>()) {
    SCOPED_TRACE(std::string(pandrel::rawValue(step)));
    FadeWorld world;
    world.fade.hold(step, 0.35);
    const bool accessory = step == OnboardingStep::messageStats;
    const bool backdrop = step == OnboardingStep::syncing || step == OnboardingStep::warpPreview;
    // The clock has not moved since hold(), so the same instant can be computed again and compared
    // exactly.
    EXPECT_EQ(world.fade.accessoryHoldUntil(), accessory ? std::optional(world.inSeconds(0.35)) : std::nullopt);
    EXPECT_EQ(world.fade.backdropHoldUntil(), backdrop ? std::optional(world.inSeconds(0.35)) : std::nullopt);
  }
}

TEST(OnboardingAuxiliaryWindowFade, AHoldFadesTheAccessoryAndShrinksItOverTheTimeLeft) {
  FadeWorld world;
  world.fade.hold(OnboardingStep::messageStats, 0.35);
  world.fade.hide(&world.window, world.fade.accessoryHoldUntil(), true);

  // This is 0.1 s of 0.35 s, or about 0.29 of the time before easing.
  world.advance(0.1);
  const double earlyAlpha = world.window.alpha;
  const double earlyScale = world.fade.accessoryScale().get();
  EXPECT_GT(earlyAlpha, 0.2);
  EXPECT_LT(earlyAlpha, 0.8);
  EXPECT_LT(earlyScale, 1.0);
  EXPECT_GT(earlyScale, 0.94);
  EXPECT_TRUE(world.window.visible);
  world.advance(0.2);
  EXPECT_LT(world.window.alpha, earlyAlpha);  // ease-out: most of the way already
  EXPECT_TRUE(world.window.visible);
  // Takes the total to 0.4 s, past the deadline at 0.35 s.
  world.advance(0.1);
  ASSERT_TRUE(world.window.hiddenAt.has_value());
  EXPECT_NEAR(*world.window.hiddenAt, 0.35, 0.05);
  EXPECT_EQ(world.window.alpha, 1.0);
  // The finished fade puts the window's opacity back to 1 but leaves the scale shrunk; only
  // resetAccessoryScale() restores it.
  EXPECT_DOUBLE_EQ(world.fade.accessoryScale().get(), 0.94);
  // Both the opacity run and the scale run have stopped booking frames.
  EXPECT_EQ(world.main.clock->pendingTimerCount(), 0u);

  world.fade.resetAccessoryScale();
  EXPECT_EQ(world.fade.accessoryScale().get(), 1.0);
}

TEST(OnboardingAuxiliaryWindowFade, AHoldAlmostOverStillFadesForAMinimumTime) {
  FadeWorld world;
  // The 0.05 s hold is stretched to 0.15 s, so the window is still there at 0.1 s and gone by 0.2
  // s.
  world.fade.hide(&world.window, world.inSeconds(0.05), false);
  world.advance(0.1);
  EXPECT_TRUE(world.window.visible);
  EXPECT_GT(world.window.alpha, 0.0);
  world.advance(0.1);
  ASSERT_TRUE(world.window.hiddenAt.has_value());
  EXPECT_NEAR(*world.window.hiddenAt, 0.15, 0.02);
  EXPECT_EQ(world.fade.accessoryScale().get(), 1.0);  // the backdrop does not scale
}

TEST(OnboardingAuxiliaryWindowFade, NoHoldOrAPastOneHidesAtOnceWithFullOpacity) {
  for (bool past : {false, true}) {
    FadeWorld world;
    // Starting below 1 makes the final opacity proof of a reset.
    world.window.alpha = 0.5;
    std::optional<runtime::Instant> holdUntil;
    if (past) {
      world.fade.hold(OnboardingStep::messageStats, 0.35);
      // Advancing by the hold's own length tests the boundary: a deadline equal to now already
      // counts as past.
      world.advance(0.35);
      holdUntil = world.fade.accessoryHoldUntil();
    }
    // Scaling is requested, so a scale still at 1 shows that hiding at once returns before any
    // animation starts.
    world.fade.hide(&world.window, holdUntil, true);
    EXPECT_FALSE(world.window.visible);
    EXPECT_EQ(world.window.alpha, 1.0);
    EXPECT_EQ(world.fade.accessoryScale().get(), 1.0);
  }
}

TEST(OnboardingAuxiliaryWindowFade, ReduceMotionKeepsTheScaleButFadesTheOpacity) {
  FadeWorld world;
  // Set before hide(), which reads the setting once, when it decides whether to start the scale
  // run.
  world.reduceMotion = true;
  world.fade.hide(&world.window, world.inSeconds(0.35), true);
  world.advance(0.2);
  EXPECT_LT(world.window.alpha, 1.0);
  EXPECT_EQ(world.fade.accessoryScale().get(), 1.0);
  world.advance(0.2);
  EXPECT_FALSE(world.window.visible);
  EXPECT_EQ(world.fade.accessoryScale().get(), 1.0);
}

TEST(OnboardingAuxiliaryWindowFade, AnOpacityResetBySomeoneElseKeepsTheWindow) {
  FadeWorld world;
  world.fade.hide(&world.window, world.inSeconds(0.35), false);
  world.advance(0.1);
  // The next frame finds 1 instead of the value it last set and gives up the fade.
  world.window.alpha = 1;  // shown again while it faded
  // Runs well past 0.35 s, by when a fade still going would have hidden the window.
  world.advance(1);
  EXPECT_TRUE(world.window.visible);
  EXPECT_EQ(world.window.alpha, 1.0);
}

TEST(OnboardingAuxiliaryWindowFade, AHiddenWindowIsLeftAlone) {
  FadeWorld world;
  world.window.visible = false;
  // Hiding at once or finishing a fade would set this to 1, so 0.5 surviving shows the window was
  // not touched.
  world.window.alpha = 0.5;
  world.fade.hide(&world.window, world.inSeconds(0.35), true);
  world.advance(1);
  EXPECT_FALSE(world.window.hiddenAt.has_value());
  EXPECT_EQ(world.window.alpha, 0.5);
  EXPECT_EQ(world.fade.accessoryScale().get(), 1.0);
  // Passes by returning: the null test comes before the window is asked whether it is visible.
  world.fade.hide(nullptr, world.inSeconds(0.35), true);  // no window: nothing to do
}

}  // namespace
}  // namespace pandrel::screens
