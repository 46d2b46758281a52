// Where the Full Disk Access guide panel goes: which window of the settings program it follows and
// the panel's frame beside that window.
//
// Everything here works in one screen space with its origin at the bottom left and y pointing up, so
// that "14 up from the bottom edge" reads as written; the X11 edge (x11_desktop_windows.h) converts
// once between that space and X's top-left one. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pandrel::shell {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  // Empty rectangles (no width or no height) intersect nothing.
  bool intersects(const Rect& other) const;
  Rect insetBy(double amount) const { return {x + amount, y + amount, width - 2 * amount, height - 2 * amount}; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The smallest rectangle holding both.
Rect unionOf(const Rect& a, const Rect& b);

// One monitor: its whole frame and the part windows may use (without panels and docks).
struct Screen {
  Rect frame;
  Rect visibleFrame;
};

// The union of all screens' frames; none without screens.
std::optional<Rect> desktopFrame(const std::vector<Screen>& screens);

// One on-screen window as the window list describes it. Absent fields were missing from the window
// (or unreadable): a missing layer or alpha does not exclude it, missing bounds do.
struct WindowDescription {
  std::optional<std::int64_t> ownerPid;
  std::string ownerName;
  std::optional<int> layer;     // 0 for ordinary application windows
  std::optional<double> alpha;  // 0 (invisible) to 1
  std::optional<Rect> bounds;   // window-list coordinates: origin at the top left, y down
};

// Which program's windows to follow: by process id when the settings program's process is known,
// else by owner name.
struct SettingsOwner {
  std::optional<std::int64_t> pid;
  std::string name;
};

inline constexpr double kFollowerPanelWidth = 520;
inline constexpr double kFollowerPanelHeight = 124;

// Whether `window` is a settings window worth following: owned by `owner`, layer 0, not fully
// transparent, and wider than 520 and taller than 360 (sheets, popovers and small windows are not).
bool isSettingsWindowCandidate(const WindowDescription& window, const SettingsOwner& owner);

// The frame, in bottom-left space, of the largest candidate of `windows` (frontmost first; on equal
// areas the frontmost wins). Window-list bounds flip against `desktop` (y = desktop.maxY - bounds.maxY);
// without a desktop frame they are taken as they are. None when no window qualifies.
std::optional<Rect> settingsWindowFrame(const std::vector<WindowDescription>& windows, const SettingsOwner& owner,
                                        const std::optional<Rect>& desktop);

// The panel's frame over the bottom right of the settings window `settings`: 0.68 of its width
// (360 to 596 wide), 124 high, 8 in from its right edge and 14 up from its bottom edge, kept 8 clear
// of the visible frame of the first screen that intersects it (or of `settings` grown by 40 when
// none does).
Rect panelFrame(const Rect& settings, const std::vector<Screen>& screens);

}  // namespace pandrel::shell
