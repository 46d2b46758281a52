// The spring curve: its closed form against the oscillator's equation, its settling time and its
// motion from any state; the cubic Bézier timing curves.
#include "spring_easing.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "cubic_bezier_easing.h"

namespace pandrel::screens {
namespace {

TEST(SpringEasing, SolvesTheDampedOscillatorFromRest) {
  for (const double damping : {0.3, 0.86, 1.0, 1.0 + 5e-7, 1.6}) {
    const SpringEasing spring{0.44, damping};
    SCOPED_TRACE(damping);
    EXPECT_EQ(spring.value(0), 0);
    EXPECT_EQ(spring.value(-1), 0);
    EXPECT_EQ(spring.velocity(0), 0);
    // x'' = −(2π/response)² (x − 1) − 2ζ(2π/response) x', checked by finite differences.
    const double omega = 2 * std::numbers::pi / 0.44;
    for (const double t : {0.02, 0.1, 0.25, 0.5}) {
      const double h = 1e-5;
      const double numericVelocity = (spring.value(t + h) - spring.value(t - h)) / (2 * h);
      const double acceleration = (spring.velocity(t + h) - spring.velocity(t - h)) / (2 * h);
      EXPECT_NEAR(spring.velocity(t), numericVelocity, 1e-5) << t;
      EXPECT_NEAR(acceleration, -omega * omega * (spring.value(t) - 1) - 2 * damping * omega * spring.velocity(t), 1e-3)
          << t;
    }
  }
}

TEST(SpringEasing, SettlesWithinToleranceAndOvershootsOnlyBelowCriticalDamping) {
  struct Case {
    double damping;
    double overshoot;  // the largest value above 1, e^(−ζπ/√(1−ζ²)) below critical damping
  };
  for (const Case& c : {Case{0.3, std::exp(-0.3 * std::numbers::pi / std::sqrt(1 - 0.09))},
                        Case{0.86, std::exp(-0.86 * std::numbers::pi / std::sqrt(1 - 0.86 * 0.86))}, Case{1.0, 0},
                        Case{2.5, 0}}) {
    const SpringEasing spring{0.44, c.damping};
    SCOPED_TRACE(c.damping);
    const double settle = spring.settlingDuration();
    EXPECT_GT(settle, 0.1);
    EXPECT_LT(settle, 6);
    double peak = 0;
    double lastOutside = 0;
    for (double t = 0; t <= settle * 2; t += settle / 4000) {
      peak = std::max(peak, spring.value(t));
      if (std::abs(spring.value(t) - 1) > 1e-3) lastOutside = t;
    }
    EXPECT_NEAR(peak - 1, c.overshoot, 1e-4);
    EXPECT_LE(lastOutside, settle);
    // Without overshoot the settling time is exact: just before it the curve is still outside.
    if (c.damping >= 1) {
      EXPECT_GT(1 - spring.value(settle * 0.99), 1e-3);
    }
  }
  // The pairing code's tile spring settles in about 0.62 s.
  EXPECT_NEAR(SpringEasing({0.44, 0.86}).settlingDuration(), 0.617, 0.005);
}

TEST(SpringEasing, DegenerateSpringsArriveAtOnceOrStillSettle) {
  for (const double response : {0.0, -1.0, std::nan("")}) {
    const SpringEasing spring{response, 0.8};
    EXPECT_EQ(spring.value(0.001), 1);
    EXPECT_EQ(spring.settlingDuration(), 0);
  }
  // No damping at all would ring for ever: it is taken as the smallest damping fraction.
  const double settle = SpringEasing{0.5, 0}.settlingDuration();
  EXPECT_TRUE(std::isfinite(settle));
  EXPECT_NEAR(settle, SpringEasing({0.5, SpringEasing::kMinimumDampingFraction}).settlingDuration(), 1e-12);
  EXPECT_NEAR(SpringEasing({0.5, std::nan("")}).value(0.3), SpringEasing({0.5, 1}).value(0.3), 1e-12);
}

TEST(SpringEasing, ContinuesFromAnyPlaceAndVelocity) {
  for (const double damping : {0.3, 0.86, 1.0, 2.5}) {
    SCOPED_TRACE(damping);
    const SpringEasing spring{0.44, damping};
    // Stopping the step motion at 0.1 s and going on from its state is the same motion.
    const SpringEasing::State midway = spring.advance({-1, 0}, 0.1);
    for (const double t : {0.05, 0.2, 0.4}) {
      const SpringEasing::State direct = spring.advance({-1, 0}, 0.1 + t);
      const SpringEasing::State resumed = spring.advance(midway, t);
      EXPECT_NEAR(resumed.displacement, direct.displacement, 1e-12);
      EXPECT_NEAR(resumed.velocity, direct.velocity, 1e-10);
    }
    // Thrown away from a resting target, it comes back and settles within the tolerance.
    const SpringEasing::State thrown{0, 5};
    const double settle = spring.settlingDuration(thrown, 1e-3);
    EXPECT_GT(spring.advance(thrown, 0.02).displacement, 0);
    double worst = 0;
    for (double t = settle; t < settle + 3; t += 0.01) worst = std::max(worst, std::abs(spring.advance(thrown, t).displacement));
    EXPECT_LE(worst, 1e-3);
    EXPECT_EQ(spring.settlingDuration({0, 0}, 1e-3), 0);
  }
}

TEST(CubicBezierEasing, MatchesTheCurvesStandardValues) {
  struct Case {
    CubicBezierEasing curve;
    double progress;
    double value;
  };
  // Straight control points give the line; the standard curves are symmetric or fixed at their ends.
  for (const Case& c : {Case{{1.0 / 3, 1.0 / 3, 2.0 / 3, 2.0 / 3}, 0.37, 0.37}, Case{kEaseInOut, 0.5, 0.5},
                        Case{kEaseInOut, 0, 0}, Case{kEaseInOut, 1, 1}, Case{kEaseOut, -0.5, 0}, Case{kEaseOut, 2, 1}}) {
    EXPECT_NEAR(c.curve.value(c.progress), c.value, 1e-9) << c.progress;
  }
  for (double p = 0.05; p < 1; p += 0.05) {
    EXPECT_NEAR(kEaseInOut.value(p) + kEaseInOut.value(1 - p), 1, 1e-9) << p;
    EXPECT_GT(kEaseOut.value(p), p) << p;  // ease-out runs ahead of the line
    EXPECT_GT(kEaseOut.value(p + 0.01), kEaseOut.value(p));
  }
  // A point of the curve itself: at parameter 0.5, ease-out stands at x = 0.3425, y = 0.5.
  EXPECT_NEAR(kEaseOut.value(0.3425), 0.5, 1e-9);
}

}  // namespace
}  // namespace pandrel::screens
