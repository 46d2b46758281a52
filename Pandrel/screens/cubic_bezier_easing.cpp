#include "cubic_bezier_easing.h"

#include <algorithm>
#include <cmath>

namespace pandrel::screens {
namespace {

// One coordinate of the curve at parameter t, and its derivative.
double coordinate(double c1, double c2, double t) {
  const double u = 1 - t;
  return 3 * u * u * t * c1 + 3 * u * t * t * c2 + t * t * t;
}
double slope(double c1, double c2, double t) {
  const double u = 1 - t;
  return 3 * u * u * c1 + 6 * u * t * (c2 - c1) + 3 * t * t * (1 - c2);
}

}  // namespace

double CubicBezierEasing::value(double progress) const {
  if (!(progress > 0)) return 0;
  if (progress >= 1) return 1;
  const double cx1 = std::clamp(x1, 0.0, 1.0);
  const double cx2 = std::clamp(x2, 0.0, 1.0);
  // x(t) grows from 0 to 1: Newton's steps from t = progress, kept inside a shrinking bracket.
  double low = 0;
  double high = 1;
  double t = progress;
  for (int i = 0; i < 50; ++i) {
    const double error = coordinate(cx1, cx2, t) - progress;
    if (std::abs(error) < 1e-12) break;
    (error > 0 ? high : low) = t;
    const double d = slope(cx1, cx2, t);
    const double next = d > 1e-9 ? t - error / d : (low + high) / 2;
    t = next > low && next < high ? next : (low + high) / 2;
  }
  return coordinate(y1, y2, t);
}

}  // namespace pandrel::screens
