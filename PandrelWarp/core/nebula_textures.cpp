#include "core/nebula_textures.h"

#include <cmath>
#include <limits>

namespace pandrel::warp {

namespace {

// ⌊value⌋ as a pixel count of at least 1; sizes beyond what a texture could have are capped.
std::int32_t atLeastOne(double value) {
  if (!(value >= 1)) return 1;  // also not-a-number
  const double floored = std::floor(value);
  if (floored >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(floored);
}

}  // namespace

NebulaPixelSize nebulaFlooredSize(double width, double height) { return {atLeastOne(width), atLeastOne(height)}; }

NebulaTextureSizes nebulaTextureSizes(double width, double height) {
  const NebulaPixelSize full = nebulaFlooredSize(width, height);
  NebulaTextureSizes sizes;
  sizes.full = full;
  sizes.half = {atLeastOne(full.width * 0.5), atLeastOne(full.height * 0.5)};
  sizes.quarter = {atLeastOne(full.width * 0.25), atLeastOne(full.height * 0.25)};
  return sizes;
}

}  // namespace pandrel::warp
