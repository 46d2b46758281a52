/*
 * Computes the canvas and the portal's exclusion band purely from the arguments, with no stored
 * state.
 */
#include "backdrop/sync_tunnel_backdrop_layout.h"

#include <algorithm>

namespace pandrel::screens {

BackdropCanvasSize backdropCanvasSize(double backdropWidth, double backdropHeight, const BackdropRect& portal) {
  const double mx = portal.midX();
  const double my = portal.midY();
  return {std::max(backdropWidth, 2 * std::max(mx, backdropWidth - mx) + 120),
          std::max(backdropHeight, 2 * std::max(my, backdropHeight - my) + 120)};
}

BackdropExclusion backdropPortalExclusion(const BackdropRect& portal, BackdropCanvasSize canvas) {
  if (canvas.width <= 0 || canvas.height <= 0) return {};
  const float w = static_cast<float>(portal.width / canvas.width);
  const float h = static_cast<float>(portal.height / canvas.height);
  // The axis spans two units, so 260 over the height means 130 points; a 720 × 488 portal in a
  // 1120 × 820 canvas gets a maxY of about −0.28.
  return {-w, -h, w, static_cast<float>(260 / canvas.height) - h};
}

}  // namespace pandrel::screens
