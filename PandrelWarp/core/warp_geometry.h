// Points and sizes shared by the warp gallery's view interface and its textures.
#pragma once

namespace pandrel::warp {

struct WarpPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const WarpPoint&, const WarpPoint&) = default;
};

struct WarpSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const WarpSize&, const WarpSize&) = default;
};

}  // namespace pandrel::warp
