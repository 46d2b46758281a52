/*
 * Draws a fixed list of stars from a seeded generator and evaluates their sine twinkle in two
 * ways. light() computes it directly from seconds such as clock() returns. twinkleKeyframes()
 * samples one cycle into keys, and twinkleOpacity() interpolates between them. The keyed values
 * carry a factor of 1.25 and a cap at 1 that light() lacks, so the two paths give different
 * opacities for the same star and moment.
 */
#include "core/star_field_stars.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

namespace pandrel::warp {

namespace {

// The draws are combined in single precision in this exact order, with π rounded toward zero to
// 3.14159250, so the stars come out bit for bit the same everywhere.
std::vector<StarFieldStar> generateStars() {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  // A linear congruential step modulo 2^64. The shift keeps the top 24 bits, which a float holds
  // exactly, so the result stays below 1.
  auto draw = [&state]() -> float {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(state >> 40) * 0x1p-24f;
  };
  constexpr float kPi = 3.14159250f;
  std::vector<StarFieldStar> stars;
  stars.reserve(StarField::kStarCount);
  for (int i = 0; i < StarField::kStarCount; ++i) {
    // The draws run left to right, and an added or reordered one would change every later star.
    const float r1 = draw(), r2 = draw(), r3 = draw(), r4 = draw(), r5 = draw(), r6 = draw();
    // Each product is its own statement so no compiler fuses it with the sum (one rounding each).
    const float sizeSpan = r3 * 1.6f;
    const float brightnessSpan = r4 * 0.5f;
    const float periodSpan = r5 * 3.5f;
    const float turns = r6 * 2.0f;
    StarFieldStar star;
    star.x = r1;
    star.y = r2;
    star.size = sizeSpan + 1.0f;
    star.brightness = brightnessSpan + 0.35f;
    star.period = periodSpan + 2.5f;
    star.phase = turns * kPi;
    stars.push_back(star);
  }
  return stars;
}

constexpr double kTwoPi = 2 * 3.141592653589793;

}  // namespace

const std::vector<StarFieldStar>& StarField::stars() {
  static const std::vector<StarFieldStar> stars = generateStars();
  return stars;
}

double StarField::clock(runtime::Date date) {
  // 2001-01-01 00:00:00 UTC is 978307200 seconds after the Unix epoch.
  const double unixSeconds = std::chrono::duration<double>(date.time_since_epoch()).count();
  // fmod keeps the sign of its dividend: 10 seconds before 2001 gives -10, which becomes 3590.
  double t = std::fmod(unixSeconds - 978307200.0, 3600.0);
  if (t < 0) t += 3600.0;
  // A tiny negative remainder plus 3600 can round to exactly 3600, which must read as 0.
  return t >= 3600.0 ? 0.0 : t;
}

double StarField::light(const StarFieldStar& star, double t) {
  const double period = star.period;
  return (std::sin(t / period * kTwoPi + static_cast<double>(star.phase)) * 0.4 + 0.6) *
         static_cast<double>(star.brightness);
}

std::array<double, StarField::kKeyframeCount> StarField::twinkleKeyframes(const StarFieldStar& star) {
  std::array<double, kKeyframeCount> keys{};
  const double period = star.period;
  for (int k = 0; k < kKeyframeCount; ++k) {
    const double t = static_cast<double>(k) / 24.0 * period;
    // Stars brighter than 0.8 hit the cap at their crest: 0.85 × 1.25 is 1.0625, stored as 1.
    keys[k] = std::min(1.0, (std::sin(t / period * kTwoPi + static_cast<double>(star.phase)) * 0.4 + 0.6) *
                                static_cast<double>(star.brightness) * 1.25);
  }
  return keys;
}

double StarField::twinkleOpacity(const std::array<double, kKeyframeCount>& keys, double cycleFraction) {
  constexpr int kSpans = kKeyframeCount - 1;  // the last key repeats the first
  double f = cycleFraction - std::floor(cycleFraction);
  const double position = f * kSpans;
  // A tiny negative input can round f up to 1; the clamp then gives span 23 with u = 1, which
  // evaluates to key 0.
  int i = std::min(static_cast<int>(position), kSpans - 1);
  const double u = position - i;
  // Wraps over 24 keys, so key(-1) is key 23 and the repeated last key is never read.
  auto key = [&keys](int j) { return keys[static_cast<std::size_t>(((j % kSpans) + kSpans) % kSpans)]; };
  const double p0 = key(i - 1), p1 = key(i), p2 = key(i + 1), p3 = key(i + 2);
  const double value = p1 + 0.5 * u * (p2 - p0 + u * (2 * p0 - 5 * p1 + 4 * p2 - p3 + u * (3 * (p1 - p2) + p3 - p0)));
  // The cubic can overshoot its keys, for example beside a capped crest.
  return std::clamp(value, 0.0, 1.0);
}

int StarField::dotPixelEdge(float size, double scale) {
  return std::max(1, static_cast<int>(std::ceil(static_cast<double>(size) * scale)));
}

}  // namespace pandrel::warp
