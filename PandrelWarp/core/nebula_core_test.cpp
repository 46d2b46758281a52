// The nebula's Qt-free logic: texture sizes, the uniform record, the animated time, pauses,
// reseeding, transitions and the renderer's errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "core/nebula_renderer_error.h"
#include "core/nebula_renderer_state.h"
#include "core/nebula_textures.h"
#include "core/nebula_timeline.h"
#include "core/nebula_uniforms.h"
#include "core/platform_state.h"
#include "runtime/notification_center.h"

namespace pandrel::warp {
namespace {

// Writes the bytes in memory order, two lower-case digits each, so a multi-byte number reads low
// byte first on a little-endian machine.
std::string hex(const std::array<std::uint8_t, 48>& bytes) {
  std::string out;
  // Two digits and the terminating null.
  char buf[3];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// Expected sizes are the full, half and quarter textures. Each side is floored, then divided as an
// integer and held at 1 or more: 7.99 × 4.5 gives 7 × 4, 3 × 2 and 1 × 1. Negative and NaN sides
// end at 1 as well.
TEST(NebulaTexturesTest, SizesFollowTheFlooredDrawableSize) {
  struct Case {
    double width, height;
    NebulaTextureSizes expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {0, 0, {{1, 1}, {1, 1}, {1, 1}}},
      {0.6, 0.99, {{1, 1}, {1, 1}, {1, 1}}},
      {1.9, 3, {{1, 3}, {1, 1}, {1, 1}}},
      {-5, nan, {{1, 1}, {1, 1}, {1, 1}}},
      {7.99, 4.5, {{7, 4}, {3, 2}, {1, 1}}},
      {1440, 900, {{1440, 900}, {720, 450}, {360, 225}}},
      {720.7, 488.2, {{720, 488}, {360, 244}, {180, 122}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nebulaTextureSizes(c.width, c.height), c.expected) << c.width << " x " << c.height;
  }
}

// Sizes are compared after flooring: 100.2 × 50.7 and 100.9 × 50.1 are both 100 × 50, while 101 ×
// 50 is new and makes the static layers due again.
TEST(NebulaRendererStateTest, ASizeWithTheSameFloorRebuildsNothing) {
  NebulaRendererState state(100, 0, false, 0);
  EXPECT_EQ(state.cachedDrawableSize(), (NebulaPixelSize{0, 0}));
  EXPECT_FALSE(state.textures().has_value());

  EXPECT_TRUE(state.rebuildTexturesIfNeeded(100.2, 50.7));
  // The plan asks for the static layers once; asking already marks them as prepared, so the next
  // frame at this size does not ask again.
  NebulaFramePlan first = state.frame(100, 100.2, 50.7);
  EXPECT_TRUE(first.prepareStaticLayers);
  EXPECT_TRUE(state.hasPreparedStaticLayers());

  EXPECT_FALSE(state.rebuildTexturesIfNeeded(100.9, 50.1));
  EXPECT_TRUE(state.hasPreparedStaticLayers());
  EXPECT_FALSE(state.frame(101, 100.9, 50.1).prepareStaticLayers);

  // A rebuild drops the prepared mark, since the new textures have no content yet.
  EXPECT_TRUE(state.rebuildTexturesIfNeeded(101, 50));
  EXPECT_FALSE(state.hasPreparedStaticLayers());
  NebulaFramePlan resized = state.frame(102, 101, 50);
  EXPECT_TRUE(resized.prepareStaticLayers);
  EXPECT_EQ(resized.textures.half, (NebulaPixelSize{50, 25}));

  // A frame at a new size rebuilds on its own (the size-change callback may not have run).
  EXPECT_TRUE(state.frame(103, 0, 0).prepareStaticLayers);
  // The zero size is cached as 1 × 1, after the minimum is applied, which differs from the 0 × 0
  // of a state that has not built any textures.
  EXPECT_EQ(state.cachedDrawableSize(), (NebulaPixelSize{1, 1}));
}

// Compares the whole 48-byte record, so the order, width and padding of its fields count as much
// as their values. The expected literals are split into groups of four bytes and joined by the
// compiler.
TEST(NebulaUniformsTest, RecordBytesOfABlurAndTheFinalPass) {
  const NebulaTextureSizes sizes = nebulaTextureSizes(1440, 900);
  // blur 2 writes half texture A: its target is the half size, the view stays the drawable.
  EXPECT_EQ(hex(nebulaStaticUniforms(NebulaStaticStep::blur2, 1440, 900, sizes, 0.25f).bytes()),
            "00000000" "00000000" "00003444" "0000e143" "0000b444" "00006144" "0000003f" "0000003f"
            "02000000" "ffffffff" "0000803e" "00000000");
  // The final pass at t = 10 s and p = 0.5: phase ((0.25 + 1)·6.8)·10 = 85, sizes unrounded.
  EXPECT_EQ(hex(nebulaFinalUniforms(10, 800.5, 600.25, 0.5f).bytes()),
            "0000aa42" "00000000" "00204844" "00101644" "00204844" "00101644" "0000003f" "0000003f"
            "ffffffff" "ffffffff" "0000003f" "00000000");
}

// The first two passes target the drawable at its fractional size, 1441.5 × 901; the blurs target
// the whole-number sizes of their textures, 360 × 225 for steps 0 and 1 and 720 × 450 for steps 2
// and 3. Passes that do not blur carry step -1.
TEST(NebulaUniformsTest, StaticPassesTargetTheirOutput) {
  const NebulaTextureSizes sizes = nebulaTextureSizes(1441.5, 901);
  struct Case {
    NebulaStaticStep step;
    float targetWidth, targetHeight;
    std::int32_t blurStep;
    const char* fragment;
  };
  const Case cases[] = {
      {NebulaStaticStep::background, 1441.5f, 901, -1, "nebulaBackgroundFragment"},
      {NebulaStaticStep::conicShape, 1441.5f, 901, -1, "nebulaConicShapeFragment"},
      {NebulaStaticStep::blur0, 360, 225, 0, "nebulaBlurFragment"},
      {NebulaStaticStep::blur1, 360, 225, 1, "nebulaBlurFragment"},
      {NebulaStaticStep::blur2, 720, 450, 2, "nebulaBlurFragment"},
      {NebulaStaticStep::blur3, 720, 450, 3, "nebulaBlurFragment"},
  };
  for (const auto& c : cases) {
    const NebulaUniforms u = nebulaStaticUniforms(c.step, 1441.5, 901, sizes, 1.5f);
    EXPECT_EQ(u.phase, 0.0f);
    EXPECT_EQ(u.targetSize[0], c.targetWidth);
    EXPECT_EQ(u.targetSize[1], c.targetHeight);
    EXPECT_EQ(u.viewSize[0], 1441.5f);
    EXPECT_EQ(u.blurStep, c.blurStep);
    EXPECT_EQ(u.reserved, -1);
    // The progress reaches the record unclamped, even above 1.
    EXPECT_EQ(u.progress, 1.5f);
    // Compares the text; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(nebulaStaticStepInfo(c.step).fragmentFunction, c.fragment);
  }
}

// The expected values fit (p² + 1) · 6.8 · t: p = 0 at 10 s gives 68, p = 1 at 1 s gives 13.6.
TEST(NebulaUniformsTest, PhaseIsComputedInFloats) {
  struct Case {
    double t;
    float progress;
    float expected;
  };
  const Case cases[] = {
      {10.0, 0.0f, 68.0f},
      {1.0, 1.0f, 13.6f},
      // In doubles this would round to 91506.1640625.
      {12345.678, 0.3f, 91506.171875f},
      {54321.987654, 0.9f, 668595.0f},
      {0.0, 1.5f, 0.0f},
  };
  // The comparison is exact on purpose: near 91506 neighbouring floats are 1/128 apart, which is
  // just the gap between the float result and the one computed in doubles, so a tolerance would
  // hide the difference.
  for (const auto& c : cases) EXPECT_EQ(nebulaPhase(c.t, c.progress), c.expected) << c.t << " " << c.progress;
}

TEST(NebulaTimelineTest, RandomOffsetSpansTheClosedRange) {
  EXPECT_EQ(NebulaTimeline::randomOffsetFor(0), 0.0);
  EXPECT_EQ(NebulaTimeline::randomOffsetFor(NebulaTimeline::kRandomOffsetRange), 100000.0);
  EXPECT_EQ(NebulaTimeline::randomOffsetFor(NebulaTimeline::kRandomOffsetRange / 2), 50000.0);
  // Real random draws have no expected value, so only the bounds are checked, both ends included.
  for (int i = 0; i < 16; ++i) {
    const double offset = NebulaTimeline::randomOffsetFor(NebulaTimeline::systemRandomDraw());
    EXPECT_GE(offset, 0.0);
    EXPECT_LE(offset, 100000.0);
  }
}

// The first argument of `updatePauseState` tells whether the run condition holds, and the result
// tells whether the timeline is now paused. The pause lasts from 1004 to 1014, and those 10
// seconds are taken off the time.
TEST(NebulaTimelineTest, TenSecondsPausedLeaveTheTimeUnchanged) {
  // The window hidden or the application inactive: both end in a failed run condition.
  NebulaRendererState state(1000, NebulaTimeline::kRandomOffsetRange / 4, false, 0);
  // Holding the condition while nothing is paused changes nothing.
  EXPECT_FALSE(state.updatePauseState(true, 1002));
  const double before = state.timeline().time(1004);
  EXPECT_TRUE(state.updatePauseState(false, 1004));
  EXPECT_EQ(state.timeline().time(1009), before);  // a running pause counts already
  EXPECT_TRUE(state.updatePauseState(false, 1010));  // a second failure keeps the first start
  // Only the end of the pause adds it to the accumulated duration: 1014 − 1004 = 10, not the 4
  // seconds since the second failure.
  EXPECT_FALSE(state.updatePauseState(true, 1014));
  EXPECT_EQ(state.timeline().accumulatedPauseDuration(), 10.0);
  EXPECT_EQ(state.timeline().time(1014), before);
  // The time goes on from where it stood, without a jump over the pause.
  EXPECT_EQ(state.timeline().time(1015), before + 1);
}

// Reseeding at 8 drops the pause begun at 5 and restarts the count there. The resume at 12 then
// finds no pause to close, and the time is 12 − 8 + 100000 = 100004; a pause start left over from
// 5 would wrongly take off 7 seconds.
TEST(NebulaTimelineTest, AReseedWhilePausedRecordsNoPause) {
  NebulaTimeline timeline(0, 0, 0);
  timeline.updatePause(false, 5);
  ASSERT_TRUE(timeline.pauseStartTimestamp().has_value());
  timeline.reseed(8, NebulaTimeline::kRandomOffsetRange);
  EXPECT_FALSE(timeline.pauseStartTimestamp().has_value());
  EXPECT_EQ(timeline.startTime(), 8.0);
  EXPECT_EQ(timeline.randomTimeOffset(), 100000.0);
  timeline.updatePause(true, 12);
  EXPECT_EQ(timeline.accumulatedPauseDuration(), 0.0);
  EXPECT_EQ(timeline.time(12), 100004.0);
}

// Progress runs in a straight line from the start value to the target over 3 seconds. From 1.5 to
// 1, half the time gives 1.25; from 1 to 0, a third of the time gives 2/3.
TEST(NebulaTimelineTest, TransitionsEaseOverThreeSeconds) {
  NebulaTimeline timeline(0, 0, 1.5f);  // the initial progress is kept unclamped
  EXPECT_EQ(timeline.transitionProgress(), 1.5f);
  EXPECT_EQ(timeline.targetTransitionProgress(), 1.5f);
  EXPECT_EQ(timeline.transitionStartProgress(), 1.5f);

  EXPECT_TRUE(timeline.requestTransition(1.3f, 10));  // clamped to 1
  EXPECT_EQ(timeline.targetTransitionProgress(), 1.0f);
  EXPECT_EQ(timeline.transitionStartProgress(), 1.5f);
  timeline.advanceTransition(11.5);
  EXPECT_FLOAT_EQ(timeline.transitionProgress(), 1.25f);
  // The request is compared with the target, not with the current progress, which is still 1.25
  // here. Returning false leaves the start at 10, so the transition still ends at 13.
  EXPECT_FALSE(timeline.requestTransition(1.00005f, 12));  // within 0.0001: the timer runs on
  EXPECT_EQ(timeline.transitionStartTimestamp(), 10.0);
  timeline.advanceTransition(13);
  // At the end the progress is exactly the target, hence the strict comparison, and the start time
  // is cleared.
  EXPECT_EQ(timeline.transitionProgress(), 1.0f);
  EXPECT_FALSE(timeline.transitionStartTimestamp().has_value());

  EXPECT_TRUE(timeline.requestTransition(-0.2f, 20));  // clamped to 0
  EXPECT_EQ(timeline.targetTransitionProgress(), 0.0f);
  timeline.advanceTransition(19);  // before the start: f clamps to 0
  EXPECT_EQ(timeline.transitionProgress(), 1.0f);
  timeline.advanceTransition(21);
  EXPECT_FLOAT_EQ(timeline.transitionProgress(), 2.0f / 3.0f);
  // A new target mid-way starts from where the progress is.
  EXPECT_TRUE(timeline.requestTransition(1.0f, 21));
  EXPECT_FLOAT_EQ(timeline.transitionStartProgress(), 2.0f / 3.0f);
  // Nine seconds after the start the fraction is held at 1, so the progress does not overshoot.
  timeline.advanceTransition(30);
  EXPECT_EQ(timeline.transitionProgress(), 1.0f);
}

// The frame advances the transition itself, before it fills the records: 1.5 of 3 seconds gives
// 0.5 in the final and the static record alike, with no separate call to `advanceTransition`.
TEST(NebulaRendererStateTest, FramesCarryTheTransitionIntoEveryRecord) {
  NebulaRendererState state(0, 0, true, 0);
  state.timeline().requestTransition(1, 0);
  const NebulaFramePlan plan = state.frame(1.5, 200, 100);
  EXPECT_TRUE(plan.showsDarkMask);
  EXPECT_FLOAT_EQ(plan.final.progress, 0.5f);
  EXPECT_FLOAT_EQ(plan.staticUniforms[0].progress, 0.5f);
  // phase = ((0.25 + 1)·6.8)·1.5
  EXPECT_FLOAT_EQ(plan.final.phase, 12.75f);
}

// Only the first two kinds put the name into their text; the others are built with an empty one.
// `what()` must give the same text as `description()`, while `reason()` is a short fixed word for
// the kind.
TEST(VedArovizRendererErrorTest, EachErrorHasItsTextAndReason) {
  using Kind = VedArovizRendererError::Kind;
  struct Case {
    Kind kind;
    const char* name;
    const char* description;
    const char* reason;
  };
  const Case cases[] = {
      {Kind::missingFunction, "nebulaMainFragment", "Missing Metal function: nebulaMainFragment.", "missing_function"},
      {Kind::pipelineCreation, "nebulaBlurFragment", "Failed to create pipeline for nebulaBlurFragment.",
       "pipeline_creation"},
      {Kind::missingDevice, "", "Could not access a Metal device from MTKView.", "missing_device"},
      {Kind::missingCommandQueue, "", "Could not create Metal command queue.", "missing_command_queue"},
      {Kind::missingLibrary, "", "Could not load Metal shader library.", "missing_library"},
      {Kind::missingSampler, "", "Could not create Metal sampler state.", "missing_sampler"},
  };
  for (const auto& c : cases) {
    const VedArovizRendererError error(c.kind, c.name);
    EXPECT_EQ(error.description(), c.description);
    EXPECT_STREQ(error.what(), c.description);
    EXPECT_EQ(error.reason(), c.reason);
  }
}

// The state starts out active, so the first call changes nothing and posts nothing. Of the four
// calls only the second and the last are changes, which gives one resign and one become-active
// notification, in that order.
TEST(PlatformStateTest, FixedStatePostsActivityChangesOnly) {
  auto fixed = std::make_shared<FixedPlatformState>();
  ScopedPlatformState scoped(fixed);
  // Declared before the observers' handles and so destroyed after them, since their callbacks
  // write to it by reference.
  std::vector<std::string> seen;
  auto& center = runtime::NotificationCenter::defaultCenter();
  auto a = center.addObserver(kApplicationDidBecomeActiveNotification, [&](auto& n) { seen.push_back(n.name); });
  auto b = center.addObserver(kApplicationDidResignActiveNotification, [&](auto& n) { seen.push_back(n.name); });
  fixed->setApplicationActive(true);
  fixed->setApplicationActive(false);
  fixed->setApplicationActive(false);
  fixed->setApplicationActive(true);
  EXPECT_EQ(seen, (std::vector<std::string>{kApplicationDidResignActiveNotification, kApplicationDidBecomeActiveNotification}));
  EXPECT_TRUE(platformState().isApplicationActive());
  // Only the address is used: a non-null window counts as exposed until
  // `setWindowsExposed(false)`, a null one does not even before that.
  int window = 0;
  EXPECT_TRUE(platformState().isWindowExposed(&window));
  EXPECT_FALSE(platformState().isWindowExposed(nullptr));
  fixed->setWindowsExposed(false);
  EXPECT_FALSE(platformState().isWindowExposed(&window));
}

}  // namespace
}  // namespace pandrel::warp
