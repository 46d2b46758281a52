// What the warp gallery needs of the view that shows it and of that view's window. The Qt renderer
// implements it over its item and window; tests and headless runs use a fake. The gallery holds it
// weakly: once the view is gone, window updates and input do nothing. Main thread only.
#pragma once

#include "core/warp_geometry.h"

namespace pandrel::warp {

class WarpGalleryView {
 public:
  virtual ~WarpGalleryView() = default;

  // Whether the view sits in a window; the window questions below are asked only when it does.
  virtual bool hasWindow() const = 0;
  // The window is shown (not hidden or minimised).
  virtual bool isWindowVisible() const = 0;
  // Some of the window is exposed on screen (not fully covered).
  virtual bool isWindowExposed() const = 0;
  // The view's size in its own units and its drawable size in pixels.
  virtual WarpSize boundsSize() const = 0;
  virtual WarpSize drawableSize() const = 0;
  // The mouse location in global screen coordinates, and a screen point in the view's own
  // coordinates (origin bottom-left, y upward).
  virtual WarpPoint mouseLocation() const = 0;
  virtual WarpPoint convertFromScreen(WarpPoint screenPoint) const = 0;
  // Whether the window lets mouse events through to what lies behind it.
  virtual bool ignoresMouseEvents() const = 0;
  virtual void setIgnoresMouseEvents(bool ignores) = 0;
  virtual void setPreferredFramesPerSecond(int framesPerSecond) = 0;
  virtual void setPaused(bool paused) = 0;
};

}  // namespace pandrel::warp
