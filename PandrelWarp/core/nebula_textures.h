// Sizes of the nebula's intermediate textures for a drawable size.
#pragma once

#include <cstdint>
#include <optional>

namespace pandrel::warp {

struct NebulaPixelSize {
  std::int32_t width = 1;
  std::int32_t height = 1;
  friend bool operator==(const NebulaPixelSize&, const NebulaPixelSize&) = default;
};

// W × H is the drawable size rounded down, each side at least 1 (0 × 0, negative or not-a-number
// sizes give 1 × 1); the half and quarter textures are ⌊W·0.5⌋ × ⌊H·0.5⌋ and ⌊W·0.25⌋ × ⌊H·0.25⌋, each
// side at least 1.
struct NebulaTextureSizes {
  NebulaPixelSize full;
  NebulaPixelSize half;
  NebulaPixelSize quarter;
  friend bool operator==(const NebulaTextureSizes&, const NebulaTextureSizes&) = default;
};

// The floored drawable size (W, H) the textures are cached under.
NebulaPixelSize nebulaFlooredSize(double width, double height);
NebulaTextureSizes nebulaTextureSizes(double width, double height);

}  // namespace pandrel::warp
