#include "core/warp_gallery_profile.h"

#include <algorithm>
#include <cmath>

namespace pandrel::warp {

namespace T = WarpGalleryTuning;

float WarpGalleryField::depthOpacity(float depth) {
  const float nearSpan = (T::nearDepth + T::fadeOutDistance) - T::nearDepth;
  const float farSpan = (T::farDepth - T::fadeInDistance) - T::farDepth;
  const float nearRamp = warpSmoothstep(warpClamp01((depth - T::nearDepth) / nearSpan));
  const float farRamp = warpSmoothstep(warpClamp01((depth - T::farDepth) / farSpan));
  return std::min(nearRamp, farRamp);
}

float warpWrappedDepth(float rawDepth) {
  const float shifted = rawDepth - T::nearDepth;
  return (shifted - std::floor(shifted / T::tunnelLength) * T::tunnelLength) + T::nearDepth;
}

int warpWrapIndex(float rawDepth) {
  const float k = std::floor((rawDepth - T::nearDepth) / T::tunnelLength);
  // A depth that is not a number or runs off the int range never names a real wrap.
  if (!(k > -1.0e9f && k < 1.0e9f)) return 0;
  return static_cast<int>(k);
}

}  // namespace pandrel::warp
