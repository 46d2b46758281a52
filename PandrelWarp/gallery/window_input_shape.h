// Whether clicks pass through a window to whatever lies below it, switched at any time without
// re-creating the window. On X11 (the xcb platform) the window gets an empty input shape (SHAPE
// extension), or its default one back; on other platforms Qt::WindowTransparentForInput is set.
// A window whose native window does not exist yet is created first. GUI thread only.
#pragma once

class QWindow;

namespace pandrel::warp {

void setWindowIgnoresMouseEvents(QWindow& window, bool ignores);
// What setWindowIgnoresMouseEvents() last set (false before any call).
bool windowIgnoresMouseEvents(const QWindow& window);

}  // namespace pandrel::warp
