/*
 * Picks the settings window to follow and computes the panel's place over it. Window-list bounds
 * pass through the candidate filter and the flip against the desktop's top edge, and the resulting
 * bottom-left frame is what panelFrame() expects. The functions keep no state, so callers
 * recompute from fresh window and screen lists.
 */
#include "follower_panel_geometry.h"

#include <algorithm>

namespace pandrel::shell {

bool Rect::intersects(const Rect& other) const {
  if (width <= 0 || height <= 0 || other.width <= 0 || other.height <= 0) return false;
  // Strict comparisons: rectangles that only share an edge, such as screens meeting at x = 1440,
  // do not intersect.
  return minX() < other.maxX() && other.minX() < maxX() && minY() < other.maxY() && other.minY() < maxY();
}

Rect unionOf(const Rect& a, const Rect& b) {
  const double minX = std::min(a.minX(), b.minX());
  const double minY = std::min(a.minY(), b.minY());
  return {minX, minY, std::max(a.maxX(), b.maxX()) - minX, std::max(a.maxY(), b.maxY()) - minY};
}

std::optional<Rect> desktopFrame(const std::vector<Screen>& screens) {
  std::optional<Rect> result;
  // Seeded with the first screen, not an empty Rect, which would drag the origin into the union.
  for (const Screen& screen : screens) result = result ? unionOf(*result, screen.frame) : screen.frame;
  return result;
}

bool isSettingsWindowCandidate(const WindowDescription& window, const SettingsOwner& owner) {
  // A window without an owner pid never matches a known pid, even if its name does.
  const bool ownerMatches = owner.pid ? window.ownerPid == owner.pid : window.ownerName == owner.name;
  if (!ownerMatches) return false;
  if (window.layer && *window.layer != 0) return false;
  if (window.alpha && !(*window.alpha > 0)) return false;
  if (!window.bounds) return false;
  return window.bounds->width > 520 && window.bounds->height > 360;
}

std::optional<Rect> settingsWindowFrame(const std::vector<WindowDescription>& windows, const SettingsOwner& owner,
                                        const std::optional<Rect>& desktop) {
  std::optional<Rect> best;
  for (const WindowDescription& window : windows) {
    if (!isSettingsWindowCandidate(window, owner)) continue;
    Rect frame = *window.bounds;
    // With a desktop top of 900, a window at y 20 and 600 high lands at 900 - 620 = 280.
    if (desktop) frame.y = desktop->maxY() - window.bounds->maxY();
    // Strictly larger only: on a tie the earlier (frontmost) window stays.
    if (!best || frame.width * frame.height > best->width * best->height) best = frame;
  }
  return best;
}

Rect panelFrame(const Rect& settings, const std::vector<Screen>& screens) {
  // A width of 800 gives 544; 500 gives 340, raised to 360.
  const double width = std::clamp(0.68 * settings.width, 360.0, 596.0);
  const double height = kFollowerPanelHeight;
  Rect area = settings.insetBy(-40);
  for (const Screen& screen : screens) {
    if (screen.frame.intersects(settings)) {
      area = screen.visibleFrame;
      break;
    }
  }
  // Raise first, then lower: when the area is too small for both margins, the upper bound wins.
  double x = settings.maxX() - width - 8;
  x = std::max(x, area.minX() + 8);
  // In a 500-wide area at 0, a 544-wide panel is first raised to 8, then lowered to 500 - 544 - 8
  // = -52.
  x = std::min(x, area.maxX() - width - 8);
  double y = settings.minY() + 14;
  y = std::max(y, area.minY() + 8);
  y = std::min(y, area.maxY() - height - 8);
  return {x, y, width, height};
}

}  // namespace pandrel::shell
