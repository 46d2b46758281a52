/*
 * Stores the bubbles' motion as rows of time, scale and offset. Growing has separate rows for each
 * bubble, with the medium and small ones pairing theirs by index with one shared time column.
 * Shrinking has a single stored curve, from which the other two are derived by adding a constant
 * offset. Each list is a function-local static, so a derived list builds the one it depends on
 * first, whichever is asked for first.
 */
#include "core/typing_indicator_geometry.h"

#include <cstddef>
#include <iterator>

namespace pandrel::warp {

namespace {

using Keyframe = TypingIndicatorGeometry::Keyframe;

// The grow times the medium and the small bubble share (the small one stops after 21).
constexpr double kGrowSmallerTimes[24] = {0,     0.037, 0.042, 0.059, 0.077, 0.092, 0.109, 0.126,
                                          0.142, 0.159, 0.175, 0.192, 0.209, 0.225, 0.242, 0.259,
                                          0.276, 0.292, 0.309, 0.326, 0.342, 0.359, 0.376, 0.392};

// The medium and the small bubble shrink with the large one's scales, their offsets moved so that
// they end where the large bubble rests: rows after the first get `shift` added.
std::vector<Keyframe> shiftedShrink(double shiftX, double shiftY) {
  // Works on a copy, because the shared list must stay unchanged for the other callers.
  std::vector<Keyframe> frames = TypingIndicatorGeometry::shrinkLarge();
  // Row 0 keeps offset (0, 0), so the bubble starts from its own resting place. The whole shift
  // arrives by the second row: the medium bubble is at (7.59, -22.29) after 0.012 s.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    frames[i].dx += shiftX;
    frames[i].dy += shiftY;
  }
  return frames;
}

// The columns of `rows` are scale, dx and dy; the time comes from the row's index.
template <std::size_t N>
std::vector<Keyframe> onTimes(const double (&rows)[N][3]) {
  // A table may be shorter than the time column but not longer, or the loop would read past its
  // end.
  static_assert(N <= std::size(kGrowSmallerTimes));
  std::vector<Keyframe> frames;
  for (std::size_t i = 0; i < N; ++i) frames.push_back({kGrowSmallerTimes[i], rows[i][0], rows[i][1], rows[i][2]});
  return frames;
}

}  // namespace

// Full scale is reached at 0.292 s, while the offset goes on settling until 0.459 s. The last row
// must stay at scale 1 and offset 0 for the bubble to end at its resting position.
const std::vector<Keyframe>& TypingIndicatorGeometry::growLarge() {
  static const std::vector<Keyframe> frames = {
      {0, 0, 0, 0},                  {0.059, 0.0416, 0.22, -0.62}, {0.077, 0.1502, 0.78, -1.57},
      {0.092, 0.2776, 1.53, -2.44},  {0.109, 0.4278, 2.61, -3.41}, {0.126, 0.5625, 3.76, -4.32},
      {0.142, 0.6711, 4.62, -5.08},  {0.159, 0.7579, 4.99, -5.64}, {0.175, 0.8268, 4.83, -5.95},
      {0.192, 0.8797, 4.35, -5.97},  {0.209, 0.9206, 3.73, -5.74}, {0.225, 0.9514, 3.1, -5.31},
      {0.242, 0.9735, 2.52, -4.77},  {0.259, 0.9883, 2, -4.17},    {0.276, 0.9969, 1.55, -3.53},
      {0.292, 1, 1.18, -2.92},       {0.309, 1, 0.88, -2.34},      {0.326, 1, 0.64, -1.82},
      {0.342, 1, 0.44, -1.37},       {0.359, 1, 0.3, -0.98},       {0.376, 1, 0.18, -0.67},
      {0.392, 1, 0.1, -0.41},        {0.409, 1, 0.04, -0.22},      {0.425, 1, 0.01, -0.09},
      {0.442, 1, 0, -0.01},          {0.459, 1, 0, 0},
  };
  return frames;
}

// Unlike the large bubble, this one starts above scale 0. It is full size from 0.242 s and at rest
// at 0.392 s.
const std::vector<Keyframe>& TypingIndicatorGeometry::growMedium() {
  static constexpr double rows[24][3] = {
      {0.0341, 0.19, 0.09}, {0.2747, 1.51, 0.54}, {0.3248, 1.84, 0.64}, {0.4704, 2.97, 1.01}, {0.6086, 4.15, 1.5},
      {0.6998, 4.79, 1.94}, {0.7806, 4.99, 2.44}, {0.8444, 4.71, 2.9},  {0.8933, 4.17, 3.26}, {0.9308, 3.54, 3.47},
      {0.959, 2.91, 3.48},  {0.9787, 2.35, 3.29}, {0.9915, 1.85, 2.96}, {0.9984, 1.43, 2.55}, {1, 1.08, 2.11},
      {1, 0.8, 1.68},       {1, 0.57, 1.28},      {1, 0.39, 0.93},      {1, 0.26, 0.64},      {1, 0.15, 0.41},
      {1, 0.08, 0.24},      {1, 0.03, 0.12},      {1, 0.01, 0.04},      {1, 0, 0},
  };
  static const std::vector<Keyframe> frames = onTimes(rows);
  return frames;
}

// Starts at nearly half size and already displaced. Its 21 rows end at time 0.342 s, so it settles
// before the medium and the large bubble.
const std::vector<Keyframe>& TypingIndicatorGeometry::growSmall() {
  static constexpr double rows[21][3] = {
      {0.4622, 3.18, -0.7},  {0.7029, 5.29, -1.4},  {0.7315, 5.42, -1.52}, {0.8049, 5.43, -1.86}, {0.8681, 4.93, -2.2},
      {0.908, 4.34, -2.4},   {0.9419, 3.65, -2.5},  {0.9669, 2.97, -2.45}, {0.984, 2.38, -2.27},  {0.9946, 1.87, -2.02},
      {0.9995, 1.43, -1.71}, {1, 1.08, -1.4},       {1, 0.79, -1.1},       {1, 0.56, -0.82},      {1, 0.38, -0.59},
      {1, 0.24, -0.4},       {1, 0.14, -0.25},      {1, 0.07, -0.14},      {1, 0.02, -0.06},      {1, 0, -0.01},
      {1, 0, 0},
  };
  static const std::vector<Keyframe> frames = onTimes(rows);
  return frames;
}

// The last row, with scale 0, is at 0.246 s, within the 0.25 s of shrinkDuration. Its zero offset
// is what lets the derived curves end exactly at their shift.
const std::vector<Keyframe>& TypingIndicatorGeometry::shrinkLarge() {
  static const std::vector<Keyframe> frames = {
      {0, 1, 0, 0},                  {0.012, 0.9463, 0.59, -1.29}, {0.029, 0.8413, 1.93, -2.82},
      {0.046, 0.6975, 3.75, -4.31},  {0.062, 0.5522, 4.9, -5.42},  {0.079, 0.4191, 4.76, -5.98},
      {0.096, 0.3131, 3.86, -5.81},  {0.112, 0.2312, 2.89, -5.13}, {0.129, 0.165, 2.02, -4.19},
      {0.145, 0.1136, 1.34, -3.19},  {0.162, 0.0742, 0.84, -2.25}, {0.179, 0.0448, 0.48, -1.47},
      {0.196, 0.0238, 0.25, -0.86},  {0.212, 0.0099, 0.1, -0.42},  {0.229, 0.0023, 0.02, -0.14},
      {0.246, 0, 0, 0},
  };
  return frames;
}

const std::vector<Keyframe>& TypingIndicatorGeometry::shrinkMedium() {
  // The shift is the large position minus the medium one: (16, 9.5) - (9, 30.5) = (7, -21). It
  // must follow any change to either position.
  static const std::vector<Keyframe> frames = shiftedShrink(7, -21);
  return frames;
}

const std::vector<Keyframe>& TypingIndicatorGeometry::shrinkSmall() {
  // Likewise (16, 9.5) - (2, 38) = (14, -28.5).
  static const std::vector<Keyframe> frames = shiftedShrink(14, -28.5);
  return frames;
}

}  // namespace pandrel::warp
