// Pointer input: hit testing, clicks that focus a tile, scrolling along the tunnel, the pan that
// follows the mouse, and click-through of a transparent window.
#include <algorithm>
#include <cmath>

#include "core/warp_gallery_renderer_state.h"

namespace pandrel::warp {

// hitTestTile and trackPointer both divide by the returned bounds, so a result promises a window
// and a width and height above zero. The hasWindow check comes first because the view may be asked
// for a screen conversion only while it has a window.
std::optional<WarpGalleryRendererState::ViewPoint> WarpGalleryRendererState::viewPoint(const WarpGalleryView& view,
                                                                                      WarpPoint screenPoint) const {
  if (!view.hasWindow()) return std::nullopt;
  const WarpSize bounds = view.boundsSize();
  // Written as a negated comparison so that a NaN size is refused along with zero and negative
  // ones.
  if (!(static_cast<float>(bounds.width) > 0.0f) || !(static_cast<float>(bounds.height) > 0.0f)) return std::nullopt;
  return ViewPoint{view.convertFromScreen(screenPoint), bounds};
}

// Projects each tile's upright body rectangle into −1...1 view coordinates and keeps the nearest
// one that contains the point. The result is an index into f_.tiles, so it holds only until that
// list is rebuilt. Tilt and roll do not enter the test.
std::optional<int> WarpGalleryRendererState::hitTestTile(WarpPoint screenPoint) const {
  const auto view = view_.lock();
  if (!view || !view->hasWindow() || !view->isWindowVisible()) return std::nullopt;
  const auto at = viewPoint(*view, screenPoint);
  if (!at) return std::nullopt;
  const float nxPoint = static_cast<float>(2.0 * at->point.x / at->bounds.width - 1.0);
  const float nyPoint = static_cast<float>(2.0 * at->point.y / at->bounds.height - 1.0);
  // The portal area hides whatever lies behind it from the pointer, edges included.
  if (portalExclusion && portalExclusion->minX <= nxPoint && nxPoint <= portalExclusion->maxX &&
      portalExclusion->minY <= nyPoint && nyPoint <= portalExclusion->maxY) {
    return std::nullopt;
  }

  const WarpSize drawable = view->drawableSize();
  const float projectionX =
      kWarpFocalFactor / (static_cast<float>(drawable.width) / std::max(1.0f, static_cast<float>(drawable.height)));
  const float projectionY = kWarpFocalFactor;
  const auto& framing = profile_.framing;

  std::optional<int> best;
  float bestDepth = 0;
  for (std::size_t i = 0; i < f_.tiles.size(); ++i) {
    const WarpGalleryTile& tile = f_.tiles[i];
    const float d = warpWrappedDepth(tile.baseZ - f_.camZ);
    // The product of distance fade, scene fade and birth fade; a tile at 0.15 or less is too faint
    // to click.
    const float visibility = WarpGalleryField::depthOpacity(d) * f_.currentSceneFade *
                             warpSmoothstep(warpClamp01((f_.fieldTime - tile.bornAtFieldTime) / 1.1f));
    if (!(visibility > 0.15f)) continue;
    const float r = static_cast<float>(tile.asset.body.textureSize.width / tile.asset.body.textureSize.height);
    const float cx = tile.nx * framing.spreadX - f_.panX;
    const float cy = tile.ny * framing.spreadY - f_.panY;
    const bool insideX = std::fabs(nxPoint - cx * projectionX / d) <= r * tile.worldHeight * 0.5f * projectionX / d;
    const bool insideY = std::fabs(nyPoint - cy * projectionY / d) <= tile.worldHeight * 0.5f * projectionY / d;
    if (!insideX || !insideY) continue;
    // The strict comparison keeps the earlier tile when two lie at the same depth.
    if (!best || d < bestDepth) {
      best = static_cast<int>(i);
      bestDepth = d;
    }
  }
  return best;
}

// Returns true only when a tile takes the focus. A click while a focus is held releases it without
// a hit test and returns false. During the ease-out after that, a click on another tile moves the
// focus there and focusProgress carries on from its current value.
bool WarpGalleryRendererState::handleClick(WarpPoint screenPoint) {
  if (finaleRuns()) return false;
  if (f_.isFocusHeld) {
    // Released; the focused tile stays until the focus has eased out.
    f_.isFocusHeld = false;
    f_.lastFrameTime = now();
    return false;
  }
  const std::optional<int> hit = hitTestTile(screenPoint);
  if (!hit) return false;
  f_.focusedTile = hit;
  f_.isFocusHeld = true;
  f_.lastFrameTime = now();
  return true;
}

void WarpGalleryRendererState::applyScroll(float deltaY) {
  const auto view = view_.lock();
  if (!view || !view->hasWindow() || !view->isWindowVisible()) return;
  if (finaleRuns() || f_.motionPolicy.prefersReducedMotion) return;
  // A delta of 100 adds 1.1; a delta of 1000 would add 11 and is cut to 6.5.
  f_.scrollVelocity = std::clamp(f_.scrollVelocity + deltaY * 0.011f, -6.5f, 6.5f);
  // advanceSimulation holds the automatic drift back after this moment and ramps it up again over
  // 2.6 s.
  f_.lastScrollTimestamp = now();
}

void WarpGalleryRendererState::trackPointer() {
  const auto view = view_.lock();
  if (!view) return;
  const auto at = viewPoint(*view, view->mouseLocation());
  if (!at) return;
  const double u = at->point.x / at->bounds.width;
  const double v = at->point.y / at->bounds.height;
  // In a view 800 wide, x = 600 gives u = 0.75 and a target of 0.2 × 0.5 = 0.1. The clamp keeps a
  // mouse outside the view from pushing the pan past 0.2.
  f_.panTargetX = 0.2f * static_cast<float>(std::clamp(2.0 * u - 1.0, -1.0, 1.0));
  f_.panTargetY = -0.2f * static_cast<float>(std::clamp(1.0 - 2.0 * v, -1.0, 1.0));
}

// Writes the same targets as trackPointer, so the later call wins. The input is not clamped and
// its y has the opposite sense: a positive y gives a negative target.
void WarpGalleryRendererState::setPointer(std::optional<WarpPoint> normalized) {
  if (f_.motionPolicy.prefersReducedMotion || !normalized) {
    f_.panTargetX = f_.panTargetY = 0;
    return;
  }
  f_.panTargetX = static_cast<float>(normalized->x) * 0.2f;
  f_.panTargetY = static_cast<float>(normalized->y) * -0.2f;
}

void WarpGalleryRendererState::updateClickThrough() {
  const auto view = view_.lock();
  if (!view || !view->hasWindow()) return;
  // A finale lets clicks through wherever the mouse is, so no hit test is needed.
  if (finaleRuns()) {
    if (!view->ignoresMouseEvents()) view->setIgnoresMouseEvents(true);
    return;
  }
  const bool ignore = !hitTestTile(view->mouseLocation()).has_value();
  // The setter is called only on a change, so a resting mouse causes no window updates.
  if (view->ignoresMouseEvents() != ignore) view->setIgnoresMouseEvents(ignore);
}

}  // namespace pandrel::warp
