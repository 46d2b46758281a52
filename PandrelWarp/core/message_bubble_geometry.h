// The outline of a chat bubble: a body with smooth ("continuous") corners and, optionally, a tail
// under one bottom corner. Built from cubic segments of a reference bubble 40.2871 points high,
// scaled by one factor; a body too short or too narrow for full corners morphs each corner towards a
// compact shape instead of shrinking its radius abruptly. Pure arithmetic, any thread.
#pragma once

#include "core/bubble_path.h"

namespace pandrel::warp {

struct MessageBubbleGeometry {
  static constexpr double referenceBodyHeight = 40.2871;
  static constexpr double referenceCornerRadius = 20.1436;
  static constexpr double referenceCornerExtent = 30.7927;
  static constexpr double referenceTailOverhang = 6.8337;
  static constexpr double referenceTailWidth = 22.2285;
  static constexpr double maxWidthFraction = 0.85;
  static constexpr double transcriptMargin = 16;

  static double cornerRadius(double scale) { return scale * referenceCornerRadius; }
  static double tailOverhang(double scale) { return scale * referenceTailOverhang; }
  // max(width − 32, 0) × 0.85.
  static double maxBubbleWidth(double transcriptWidth);

  // The body and, with `showsTail`, the tail at the body's maxY edge (the bottom in the y-down
  // planes bubbles are drawn in), at the maxX corner when `tailOnRight`, else at the minX corner.
  // Empty when the body has no area or the scale is not positive.
  static BubblePath combinedPath(BubbleRect bodyRect, bool tailOnRight, bool showsTail, double scale);
};

}  // namespace pandrel::warp
