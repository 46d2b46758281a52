/*
 * Converts the shared C++ curves into QML spline lists.
 */
#include "motion_curves.h"

#include "cubic_bezier_easing.h"

namespace pandrel::screens {
namespace {

// The trailing 1, 1 is the segment's end point; its start (0, 0) is implied.
QList<qreal> splineOf(const CubicBezierEasing& curve) { return {curve.x1, curve.y1, curve.x2, curve.y2, 1, 1}; }

}  // namespace

QList<qreal> Motion::easeInOut() const { return splineOf(kEaseInOut); }
QList<qreal> Motion::easeOut() const { return splineOf(kEaseOut); }

}  // namespace pandrel::screens
