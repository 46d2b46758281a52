// The Qt-free halves of the drawn visuals: the bubble outline, the gel presets and their shadow
// reach, the star generator and its twinkle, the typing indicator's tables.
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/gel_bubble_style.h"
#include "core/message_bubble_geometry.h"
#include "core/star_field_stars.h"
#include "core/typing_indicator_geometry.h"

namespace pandrel::warp {
namespace {

using Kind = BubblePathElement::Kind;

// Compares both coordinates to within 1e-4, the precision of the four-decimal expected numbers. A
// failure prints `what` beside the coordinate that missed.
void expectPoint(BubblePoint actual, BubblePoint expected, const std::string& what) {
  EXPECT_NEAR(actual.x, expected.x, 1e-4) << what;
  EXPECT_NEAR(actual.y, expected.y, 1e-4) << what;
}

// The end point of an element (the only point of a move or line).
BubblePoint endOf(const BubblePathElement& e) { return e.kind == Kind::cubic ? e.points[2] : e.points[0]; }

// Layout of a tailed outline: move, 3 corner cubics, line, 3, line, 7 tail cubics, line, 3, line, close.
constexpr std::size_t kSideLine = 8, kFirstTail = 9, kLastTail = 15, kBottomLine = 16;

// The element positions matter as much as the points: 1 move, 12 corner cubics, 7 tail cubics...
// and the straight lines between them are read by fixed index below, so adding or dropping an
// element shifts the constants above.
TEST(MessageBubbleGeometry, FullCornersWithTheTailOnEitherSide) {
  const BubblePath left = MessageBubbleGeometry::combinedPath({0, 0, 200, 100}, false, true, 1);
  const auto& e = left.elements();
  ASSERT_EQ(e.size(), 22u);
  EXPECT_EQ(e.front().kind, Kind::move);
  EXPECT_EQ(e.back().kind, Kind::close);
  // The outline starts on the side away from the tail, where the corner curve meets the straight
  // edge. The corner takes up 30.7927 of that edge, which also explains the later line ends: 100 -
  // 30.7927 = 69.2073 and 200 - 30.7927 = 169.2073.
  expectPoint(e[0].points[0], {200, 30.7927}, "start");
  ASSERT_EQ(e[1].kind, Kind::cubic);
  expectPoint(e[1].points[0], {200, 21.9261}, "first control 1");
  expectPoint(e[1].points[1], {200, 17.4928}, "first control 2");
  expectPoint(e[1].points[2], {198.491, 12.7205}, "first end");
  ASSERT_EQ(e[kSideLine].kind, Kind::line);
  expectPoint(e[kSideLine].points[0], {0, 69.2073}, "side line");
  expectPoint(endOf(e[kFirstTail]), {4.0568, 91.8662}, "tail's first segment");
  // The tail ends 0.0127 past the body's bottom edge at y 100, and the next line runs from here to
  // y 100, so the bottom edge beside the tail is very slightly tilted.
  expectPoint(endOf(e[kLastTail]), {22.2285, 100.0127}, "tail's end");
  ASSERT_EQ(e[kBottomLine].kind, Kind::line);
  expectPoint(e[kBottomLine].points[0], {169.2073, 100}, "bottom line");
  // The line before the close already returns to the starting point, so closing adds no visible
  // segment.
  expectPoint(endOf(e[20]), {200, 30.7927}, "closing line");

  const BubblePath right = MessageBubbleGeometry::combinedPath({0, 0, 200, 100}, true, true, 1);
  ASSERT_EQ(right.elements().size(), 22u);
  expectPoint(right.elements()[0].points[0], {0, 30.7927}, "mirrored start");
  expectPoint(endOf(right.elements()[kLastTail]), {177.7715, 100.0127}, "mirrored tail's end");
  // Every point is the mirror image of the left-tailed one.
  for (std::size_t i = 0; i + 1 < e.size(); ++i) {
    // Mirroring in a 200-wide body that starts at x 0 maps x to 200 - x, so the tail's end at
    // 22.2285 lands on 177.7715. The loop stops one short because the close element carries no
    // point to mirror.
    const BubblePoint l = endOf(e[i]), r = endOf(right.elements()[i]);
    EXPECT_NEAR(r.x, 200 - l.x, 1e-9) << i;
    EXPECT_NEAR(r.y, l.y, 1e-9) << i;
  }
}

TEST(MessageBubbleGeometry, ShortBodyGetsCompactVerticalCorners) {
  // The height is the corner radius at scale 1, so half of it, 10.0718, is all that a corner can
  // take of a vertical side. The full 30.7927 seen in the tall body would make the top and bottom
  // corners overlap.
  const BubblePath path = MessageBubbleGeometry::combinedPath({0, 0, 200, 20.1436}, false, true, 1);
  const auto& e = path.elements();
  // The count stays at 22 even for a short body, which keeps the element indices valid here.
  ASSERT_EQ(e.size(), 22u);
  expectPoint(e[0].points[0], {200, 10.0718}, "start");
  expectPoint(e[1].points[0], {200, 8.79515}, "control 1");
  expectPoint(e[1].points[1], {199.75735, 7.5303}, "control 2");
  expectPoint(e[1].points[2], {199.28495, 6.34445}, "end");
  // The lines along the vertical sides have zero length but are still there.
  expectPoint(e[kSideLine].points[0], {0, 10.0718}, "side line");
}

TEST(MessageBubbleGeometry, NarrowTailedBodyIsLimitedByTheTailWidth) {
  // 40 wide: without the tail k = 40 / 40.2872, with it 40 / 42.3721, seen in the tail's width.
  const double k = 40 / 42.3721;
  // The divisor 42.3721 is the tail's width plus one corner radius, 22.2285 + 20.1436. Here k is
  // about 0.944, so the tail ends near x = 10 + 20.98 = 30.98 and the start drops to about y
  // 29.07, still under the half-height limit of 50.
  const BubblePath path = MessageBubbleGeometry::combinedPath({10, 0, 40, 100}, false, true, 1);
  expectPoint(endOf(path.elements()[kLastTail]), {10 + 22.2285 * k, 100 + 0.0127 * k}, "tail end");
  expectPoint(path.elements()[0].points[0], {50, std::min(50.0, 30.7927 * k)}, "start");
  // Without the tail the outline is the four corners and four lines, closed.
  const BubblePath plain = MessageBubbleGeometry::combinedPath({10, 0, 40, 100}, false, false, 1);
  EXPECT_EQ(plain.elements().size(), 18u);
  // Without a tail the width has to hold two radii, 2 * 20.1436 = 40.2872, so the shrink is milder
  // and the start lies at about 30.57.
  expectPoint(plain.elements()[0].points[0], {50, 30.7927 * (40 / 40.2872)}, "untailed start");
}

TEST(MessageBubbleGeometry, DegenerateBodiesGiveEmptyPaths) {
  struct Case {
    BubbleRect body;
    double scale;
  };
  // The NaN width needs its own case because a NaN compares false with everything, so a check such
  // as width <= 0 would let it through into the geometry.
  for (const Case& c : std::vector<Case>{{{0, 0, 0, 50}, 1}, {{0, 0, 50, 0}, 1}, {{0, 0, -5, 50}, 1},
                                         {{0, 0, 50, 50}, 0}, {{0, 0, 50, 50}, -1}, {{0, 0, NAN, 50}, 1}}) {
    // Both calls vary the side as well as the tail, so an empty result does not depend on the
    // tail's own geometry.
    EXPECT_TRUE(MessageBubbleGeometry::combinedPath(c.body, false, true, c.scale).empty());
    EXPECT_TRUE(MessageBubbleGeometry::combinedPath(c.body, true, false, c.scale).empty());
  }
}

TEST(MessageBubbleGeometry, WidthsAndScaledLengths) {
  // A container too narrow for a bubble gives a width of 0 rather than a negative one.
  EXPECT_EQ(MessageBubbleGeometry::maxBubbleWidth(20), 0);
  EXPECT_NEAR(MessageBubbleGeometry::maxBubbleWidth(432), 340, 1e-9);
  EXPECT_NEAR(MessageBubbleGeometry::cornerRadius(0.5), 10.0718, 1e-12);
  // `WarpBubbleCanvasLayout::tailExtension` holds this same number as a literal, so a change to
  // the tail's overhang has to be made in both places or the bitmap layout and the outline
  // disagree.
  EXPECT_NEAR(MessageBubbleGeometry::tailOverhang(14.0 / 17.0), 5.62775294117647, 1e-12);
}

TEST(GelBubbleSpec, PresetsAndShadowReach) {
  EXPECT_EQ(gelBubbleToneForSender(true), GelBubbleTone::sent);
  EXPECT_EQ(gelBubbleToneForSender(false), GelBubbleTone::received);
  EXPECT_EQ((GelBubbleColor{244, 19, 132, 1}), gelBubbleSpec(GelBubbleTone::sent).baseBottom);
  EXPECT_EQ((GelBubbleColor{0, 0, 0, 0.6}), gelBubbleSpec(GelBubbleTone::receivedDroplet).edge);
  EXPECT_EQ(gelBubbleSpec(GelBubbleTone::receivedSmoke).innerLight.alpha, 0.3);
  EXPECT_EQ(gelBubbleSpec(GelBubbleTone::sentPreview).sheen, 0.224);
  // Only `sent` and `receivedSolid` cast shadows; only `sent` has a contact shadow.
  for (GelBubbleTone tone : kAllGelBubbleTones) {
    const GelBubbleSpec& spec = gelBubbleSpec(tone);
    const bool casts = tone == GelBubbleTone::sent || tone == GelBubbleTone::receivedSolid;
    EXPECT_EQ(spec.bloom.has_value(), casts) << gelBubbleToneName(tone);
    EXPECT_EQ(spec.contactShadow.has_value(), tone == GelBubbleTone::sent) << gelBubbleToneName(tone);
    // Twice the bloom radius plus its drop is the distance the shadow extends below the bubble.
    // Tones without a bloom must have both lengths cancel to 0, not merely lack a colour.
    EXPECT_EQ(spec.bloomRadius * 2 + spec.bloomDrop, casts ? 10 : 0) << gelBubbleToneName(tone);
  }
  EXPECT_EQ(gelBubbleSpec(GelBubbleTone::receivedSolid).bloom, (GelBubbleColor{0, 0, 0, 0.45}));
  EXPECT_EQ(gelBubbleShadowReach(1), 10);
  // The reach is rounded up to whole points: 10 * 14 / 17 is about 8.24, which gives 9. Rounding
  // down would cut off the shadow's outer edge.
  EXPECT_EQ(gelBubbleShadowReach(14.0 / 17.0), 9);
}

// Comparing bit patterns catches a difference in the last place, which a tolerance would hide.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(StarField, GeneratesTheSameStarsBitForBit) {
  const auto& stars = StarField::stars();
  ASSERT_EQ(stars.size(), 80u);
  struct Expected {
    std::size_t index;
    std::uint32_t x, y, size, brightness, period, phase;
  };
  // The first and last stars are pinned, so a change in the order of the generator's steps or in
  // its float arithmetic is likely to show in one of them.
  for (const Expected& e : {Expected{0, 0x3e33abb8, 0x3f2a8075, 0x4007e83a, 0x3f37ce81, 0x40508bc9, 0x401e67ce},
                            Expected{79, 0x3ed68628, 0x3f1151aa, 0x3fc08582, 0x3f33ba3a, 0x407425d4, 0x40b9efaa}}) {
    const StarFieldStar& s = stars[e.index];
    EXPECT_EQ(bits(s.x), e.x) << e.index;
    EXPECT_EQ(bits(s.y), e.y) << e.index;
    EXPECT_EQ(bits(s.size), e.size) << e.index;
    EXPECT_EQ(bits(s.brightness), e.brightness) << e.index;
    EXPECT_EQ(bits(s.period), e.period) << e.index;
    EXPECT_EQ(bits(s.phase), e.phase) << e.index;
  }
  // Readable decimal forms of two of the bit patterns above.
  EXPECT_NEAR(stars[0].x, 0.175460, 1e-6);
  EXPECT_NEAR(stars[79].phase, 5.810506, 1e-6);
  for (const StarFieldStar& s : stars) {
    // The ranges are half-open: the lower bound may occur, the upper bound may not. The phase
    // covers one full turn in radians.
    EXPECT_TRUE(s.x >= 0 && s.x < 1 && s.y >= 0 && s.y < 1);
    EXPECT_TRUE(s.size >= 1.0f && s.size < 2.6f);
    EXPECT_TRUE(s.brightness >= 0.35f && s.brightness < 0.85f);
    EXPECT_TRUE(s.period >= 2.5f && s.period < 6.0f);
    EXPECT_TRUE(s.phase >= 0 && s.phase < 6.2831855f);
  }
}

TEST(StarField, TwinkleKeysFollowTheLightCurveClampedToOne) {
  bool sawClamp = false;
  for (const StarFieldStar& s : StarField::stars()) {
    const auto keys = StarField::twinkleKeyframes(s);
    // Key k lies at k / 24 of the period, so the first and last keys fall on the same phase and
    // the animation can repeat without a jump.
    EXPECT_NEAR(keys.front(), keys.back(), 1e-12);
    for (int k = 0; k < StarField::kKeyframeCount; ++k) {
      EXPECT_LE(keys[k], 1.0);
      // Keys are the light scaled by 1.25 and capped, so the cap takes effect once the light
      // exceeds 0.8.
      EXPECT_NEAR(keys[k], std::min(1.0, 1.25 * StarField::light(s, k / 24.0 * s.period)), 1e-12);
      sawClamp = sawClamp || keys[k] == 1.0;
    }
    // The spline passes through every key.
    for (int k = 0; k < StarField::kKeyframeCount; ++k) EXPECT_NEAR(StarField::twinkleOpacity(keys, k / 24.0), keys[k], 1e-12);
  }
  // Without this check the cap could go untested if no generated star were bright enough to reach
  // it.
  EXPECT_TRUE(sawClamp);  // some stars are brighter than 0.8

  // A star at the very top and bottom of its cycle: the peak is clamped, the trough is 0.25 × brightness.
  StarFieldStar bright{0, 0, 1, 0.84f, 4, 0};
  EXPECT_EQ(StarField::twinkleKeyframes(bright)[6], 1.0);  // sin = 1 a quarter period in
  // Key 18 is three quarters through the period, where the sine is -1. The light there is 0.2 *
  // 0.84 = 0.168, and 1.25 times that is 0.21, or 0.25 * 0.84.
  EXPECT_NEAR(StarField::twinkleKeyframes(bright)[18], 0.25 * 0.84f, 1e-7);
  // Three seconds into a four-second period is the same trough, read here before the 1.25 scaling.
  EXPECT_NEAR(StarField::light(bright, 3), 0.2 * 0.84f, 1e-7);
}

TEST(StarField, ClockAndDotSizes) {
  using namespace std::chrono;
  const runtime::Date reference{seconds(978307200)};
  EXPECT_EQ(StarField::clock(reference), 0);
  // The clock wraps every hour: five whole hours drop out and 61.5 seconds remain.
  EXPECT_NEAR(StarField::clock(reference + hours(5) + seconds(61) + milliseconds(500)), 61.5, 1e-6);
  // One second before the reference wraps to 3599 instead of giving -1, so times before it still
  // yield a value within the hour.
  EXPECT_NEAR(StarField::clock(reference - seconds(1)), 3599, 1e-6);
  EXPECT_EQ(StarField::dotPixelEdge(1.0f, 1.0), 1);
  // The edge is size times scale rounded up to whole pixels: 2.123549 * 2 is about 4.25, giving 5.
  // The next case, 0.1, rounds up to 1, so a tiny dot does not vanish.
  EXPECT_EQ(StarField::dotPixelEdge(2.123549f, 2.0), 5);
  EXPECT_EQ(StarField::dotPixelEdge(1.0f, 0.1), 1);
}

TEST(TypingIndicatorGeometry, TablesAndTheirRelations) {
  using G = TypingIndicatorGeometry;
  EXPECT_EQ(G::growLarge().size(), 26u);
  EXPECT_EQ(G::growMedium().size(), 24u);
  EXPECT_EQ(G::growSmall().size(), 21u);
  EXPECT_EQ(G::shrinkLarge().size(), 16u);
  EXPECT_EQ(G::shrinkMedium().size(), 16u);
  EXPECT_EQ(G::shrinkSmall().size(), 16u);
  // Equal addresses show that the table is returned by reference and not rebuilt on a second call.
  EXPECT_EQ(&G::growLarge(), &G::growLarge());
  EXPECT_EQ(G::growLarge().back().time, 0.459);
  EXPECT_EQ(G::growMedium().back().time, 0.392);
  EXPECT_EQ(G::growSmall().back().time, 0.342);
  EXPECT_EQ(G::growMedium().front().scale, 0.0341);
  EXPECT_EQ(G::growSmall().front().scale, 0.4622);
  for (const auto* grow : {&G::growLarge(), &G::growMedium(), &G::growSmall()}) {
    // A grow table must finish at full scale with no offset, or the bubble would jump when the
    // animation hands over to its resting state.
    EXPECT_EQ(grow->back().scale, 1);
    EXPECT_EQ(grow->back().dx, 0);
    EXPECT_EQ(grow->back().dy, 0);
  }
  // The small bubble's 21 key times are the first 21 of the medium bubble's 24, so the two stay in
  // step until the small one finishes at 0.342.
  for (std::size_t i = 0; i < 21; ++i) EXPECT_EQ(G::growSmall()[i].time, G::growMedium()[i].time) << i;
  struct Shift {
    const std::vector<G::Keyframe>* frames;
    double dx, dy;
  };
  for (const Shift& s : {Shift{&G::shrinkMedium(), 7, -21}, Shift{&G::shrinkSmall(), 14, -28.5}}) {
    const auto& frames = *s.frames;
    EXPECT_EQ(frames[0].scale, 1);
    EXPECT_EQ(frames[0].dx, 0);
    EXPECT_EQ(frames[0].dy, 0);
    EXPECT_EQ(frames.back().time, 0.246);
    EXPECT_EQ(frames.back().scale, 0);
    // Frame 0 is left out because it is the bubble's own resting place with zero offset; the shift
    // towards the large bubble applies from frame 1 on.
    for (std::size_t i = 1; i < 16; ++i) {
      EXPECT_EQ(frames[i].time, G::shrinkLarge()[i].time);
      EXPECT_EQ(frames[i].scale, G::shrinkLarge()[i].scale);
      EXPECT_NEAR(frames[i].dx, G::shrinkLarge()[i].dx + s.dx, 1e-12) << i;
      EXPECT_NEAR(frames[i].dy, G::shrinkLarge()[i].dy + s.dy, 1e-12) << i;
    }
    // The shrink ends where the large bubble rests.
    EXPECT_NEAR(frames.back().dx, s.dx, 1e-12);
    EXPECT_NEAR(frames.back().dy, s.dy, 1e-12);
  }
  // Frame 1 of the large table has offsets 0.59 and -1.29; adding the medium shift of 7 and -21
  // gives these values.
  EXPECT_NEAR(G::shrinkMedium()[1].dx, 7.59, 1e-12);
  EXPECT_NEAR(G::shrinkMedium()[1].dy, -22.29, 1e-12);
  // The shifts are differences between resting positions, so moving a bubble means updating its
  // shrink table as well.
  EXPECT_NEAR(G::large.position.x - G::medium.position.x, 7, 1e-12);
  EXPECT_NEAR(G::large.position.y - G::small.position.y, -28.5, 1e-12);
  EXPECT_NEAR(G::dotOrigin.x, 35.0 / 3, 5e-4);
  // The f suffix matters in an exact comparison, since 0.757f and 0.757 are different values.
  EXPECT_EQ(G::pulseTiming[0], 0.757f);
  EXPECT_EQ(G::dotMaximumOpacity, 0.45f);
}

}  // namespace
}  // namespace pandrel::warp
