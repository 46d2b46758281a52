/*
 * Checks the cursor arithmetic case by case, from rounding to the limits, and pins the size and
 * both ends of the fraction table.
 */
#include "api/onboarding/probes.h"

#include <gtest/gtest.h>

#include <limits>

namespace engine::api::onboarding {
namespace {

TEST(HarvestProbes, Cursors) {
  // As a double this rounds up to 2^63, so twice it is 2^64, beyond the integer range.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    double fraction;
    std::int64_t largest, cursor;
  } cases[] = {
      {0.06, 10, 1},     // 0.6 truncates to 0, raised to 1
      {0.96, 10, 9},     // 9.6 truncates to 9
      {0.5, 1000, 500},  {0.03, 1, 1},   {0.85, 0, 1}, {0.55, -40, 1},
      {0.92, kMax, static_cast<std::int64_t>(0.92 * static_cast<double>(kMax))},
      {2.0, kMax, kMax},  // saturates
  };
  for (const Case& c : cases) EXPECT_EQ(probe_cursor(c.fraction, c.largest), c.cursor) << c.fraction << " " << c.largest;
  EXPECT_EQ(kProbeFractions.size(), 20u);
  EXPECT_EQ(kProbeFractions.front(), 0.06);
  EXPECT_EQ(kProbeFractions.back(), 0.55);
}

}  // namespace
}  // namespace engine::api::onboarding
