// The welcome screen's star field as data: 80 stars generated once from a fixed seed (the same on
// every run and machine), the twinkle curve, the keyframes that sample it, and the size of a star's
// dot image. Qt-free; the star list is built once under a one-time initialiser and is immutable, so
// any thread may read it.
#pragma once

#include <array>
#include <vector>

#include "runtime/clock.h"

namespace pandrel::warp {

struct StarFieldStar {
  float x = 0;           // [0, 1): fraction of the field's width, from the left
  float y = 0;           // [0, 1): fraction of the field's height, from the top
  float size = 0;        // [1.0, 2.6): diameter in points
  float brightness = 0;  // [0.35, 0.85): peak opacity factor
  float period = 0;      // [2.5, 6.0): seconds per twinkle cycle
  float phase = 0;       // [0, 2π): radians
};

struct StarField {
  static constexpr int kStarCount = 80;
  static constexpr int kKeyframeCount = 25;

  // The 80 stars, in drawing order (later stars above earlier ones).
  static const std::vector<StarFieldStar>& stars();

  // Seconds since 2001-01-01 00:00:00 UTC of `date`, modulo 3600: in [0, 3600).
  static double clock(runtime::Date date);

  // The star's opacity at `t` seconds: (sin(t / period × 2π + phase) × 0.4 + 0.6) × brightness, in
  // double precision; between 0.2 and 1 times the brightness.
  static double light(const StarFieldStar& star, double t);

  // The twinkle's opacity keys over one period, evenly spaced, the last equal to the first:
  // min(1, 1.25 × the light at k / 24 of the period).
  static std::array<double, kKeyframeCount> twinkleKeyframes(const StarFieldStar& star);

  // The opacity at `cycleFraction` (0 … 1) of one period: a cubic (Catmull-Rom) curve through the
  // keys, wrapping around the cycle so it is smooth where one period meets the next; within 0 … 1.
  static double twinkleOpacity(const std::array<double, kKeyframeCount>& keys, double cycleFraction);

  // The pixel edge of a star's square dot image at a display scale: ceil(size × scale), at least 1.
  static int dotPixelEdge(float size, double scale);
};

}  // namespace pandrel::warp
