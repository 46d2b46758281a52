// Where the sync tunnel backdrop puts the warp gallery. The backdrop window surrounds the onboarding
// window (the portal); the gallery's canvas is centred on the portal and reaches at least 60 points
// beyond every edge of the backdrop, wherever the portal sits. Clicks in the portal's bottom band
// (its full width, from its bottom edge up to 130 points) never hit a tile, so they always reach the
// onboarding window's buttons.
#pragma once

namespace pandrel::screens {

struct BackdropRect {
  double x = 0, y = 0, width = 0, height = 0;  // points, origin top left
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
};

struct BackdropCanvasSize {
  double width = 0, height = 0;
};

// A rectangle in the gallery's normalized coordinates (−1...1 across the canvas, y up).
struct BackdropExclusion {
  float minX = 0, minY = 0, maxX = 0, maxY = 0;
};

// CW = max(W, 2·max(mx, W − mx) + 120), CH likewise, for a backdrop of (W, H) and the portal's
// centre (mx, my).
BackdropCanvasSize backdropCanvasSize(double backdropWidth, double backdropHeight, const BackdropRect& portal);

// (−w, −h, w, 260 ÷ CH − h) with w = portal width ÷ CW and h = portal height ÷ CH, in single precision.
BackdropExclusion backdropPortalExclusion(const BackdropRect& portal, BackdropCanvasSize canvas);

}  // namespace pandrel::screens
