// The geometry and timing of a chat typing indicator: three bubbles (large, medium, small) and a row
// of pulsing dots, each bubble growing in and shrinking out along a stored keyframe curve. Constants
// only; lengths in points, times in seconds. The keyframe lists are built once, on first use, and
// never change, so any thread may read them.
#pragma once

#include <array>
#include <vector>

namespace pandrel::warp {

struct TypingIndicatorGeometry {
  struct Size {
    double width = 0;
    double height = 0;
  };
  struct Point {
    double x = 0;
    double y = 0;
  };
  struct Bubble {
    Size size;
    double cornerRadius = 0;
    Point position;
    Point anchor;  // the scaling's anchor, as fractions of the size
  };
  struct Keyframe {
    double time = 0;  // seconds from the curve's start
    double scale = 0;
    double dx = 0;  // offset from the bubble's resting position
    double dy = 0;
  };

  static constexpr Size size{78.5, 35};
  static constexpr double bottomOverhang = 6.41;
  static constexpr Bubble large{{57.5, 35}, 17.5, {16, 9.5}, {0.185, 0.28}};
  static constexpr Bubble medium{{11.5, 11.5}, 5.75, {9, 30.5}, {0.326, 0.37}};
  static constexpr Bubble small{{5, 5}, 2.5, {2, 38}, {0.318, 0.318}};
  static constexpr int dotCount = 3;
  static constexpr double dotDiameter = 8.5;
  static constexpr double dotSpacing = 12.5;
  static constexpr Point dotOrigin{11.667, 13.333};
  static constexpr float dotMinimumOpacity = 0.2f;
  static constexpr float dotMaximumOpacity = 0.45f;
  static constexpr double pulseHalfPeriod = 0.5;
  static constexpr double pulseStagger = 0.25;
  static constexpr std::array<float, 4> pulseTiming{0.757f, 0.015f, 0.58f, 1.0f};  // x1, y1, x2, y2
  static constexpr double growLargeDelay = 0.05;
  static constexpr double shrinkDuration = 0.25;

  static const std::vector<Keyframe>& growLarge();     // 26 samples
  static const std::vector<Keyframe>& growMedium();    // 24 samples
  static const std::vector<Keyframe>& growSmall();     // 21 samples
  static const std::vector<Keyframe>& shrinkLarge();   // 16 samples
  static const std::vector<Keyframe>& shrinkMedium();  // shrinkLarge's, offsets moved by (7, −21)
  static const std::vector<Keyframe>& shrinkSmall();   // shrinkLarge's, offsets moved by (14, −28.5)
};

}  // namespace pandrel::warp
