// A timing curve given as a cubic Bézier from (0, 0) to (1, 1) through the control points (x1, y1)
// and (x2, y2), as the platform's ease-in, ease-out and ease-in-out animations and CSS define them:
// value(p) is the curve's y where its x is p. A plain value; pure and safe from any thread.
#pragma once

namespace pandrel::screens {

struct CubicBezierEasing {
  double x1 = 0;  // x1 and x2 are taken into 0 … 1, so that x only grows along the curve
  double y1 = 0;
  double x2 = 1;
  double y2 = 1;

  // y for x = progress (0 at or before 0, 1 at or after 1).
  double value(double progress) const;
};

inline constexpr CubicBezierEasing kEaseOut{0, 0, 0.58, 1};
inline constexpr CubicBezierEasing kEaseInOut{0.42, 0, 0.58, 1};

}  // namespace pandrel::screens
