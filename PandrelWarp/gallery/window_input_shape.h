// Whether clicks pass through a window to whatever lies below it, switched at any time without
// re-creating the window. On X11 (the xcb platform) the window gets an empty input shape (SHAPE
// extension), or its default one back; on other platforms Qt::WindowTransparentForInput is set.
// A window whose native window does not exist yet is created first. GUI thread only.
#pragma once

class QRegion;
class QWindow;

namespace pandrel::warp {

void setWindowIgnoresMouseEvents(QWindow& window, bool ignores);
// What setWindowIgnoresMouseEvents() last set (false before any call).
bool windowIgnoresMouseEvents(const QWindow& window);
// Clicks reach the window only inside `region` (in the window's own coordinates, device-independent
// pixels) and pass through it everywhere else. On X11 the window's input shape becomes the region;
// on other platforms the whole window takes clicks. GUI thread only.
void setWindowInputRegion(QWindow& window, const QRegion& region);

}  // namespace pandrel::warp
