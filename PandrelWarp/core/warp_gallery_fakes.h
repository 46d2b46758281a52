// Stand-ins for the warp gallery's platform edges, for tests and headless runs: a texture factory
// that records what it was asked to make, and a view with settable answers that records what the
// gallery set on it. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/warp_bubble_textures.h"
#include "core/warp_gallery_view.h"

namespace pandrel::warp {

// A texture made by the recording factory: the serial number of the request and the bitmap's size.
class RecordedWarpTexture final : public WarpTexture {
 public:
  RecordedWarpTexture(std::uint64_t serial, int width, int height) : serial(serial), width(width), height(height) {}
  const std::uint64_t serial;
  const int width;
  const int height;
};

class RecordingWarpTextureFactory final : public WarpTextureFactory {
 public:
  struct Request {
    const WarpBitmap* image;  // identity only; may be gone by the time a test looks
    int width;
    int height;
    bool succeeded;
  };

  std::shared_ptr<const WarpTexture> makeTexture(const WarpBitmap& image) override;

  // Decides per bitmap whether the upload fails (none: every upload succeeds).
  std::function<bool(const WarpBitmap&)> fails;
  // Runs on every request, before it is answered (tests move a virtual clock here).
  std::function<void()> onRequest;
  std::vector<Request> requests;
};

class FakeWarpGalleryView final : public WarpGalleryView {
 public:
  bool windowExists = true;
  bool windowVisible = true;
  bool windowExposed = true;
  WarpSize bounds{800, 600};
  WarpSize drawable{1600, 1200};
  // Where the view's bottom-left corner lies on screen; screen and view share the y-upward axis.
  WarpPoint originOnScreen{100, 50};
  WarpPoint mouse{0, 0};  // screen coordinates

  bool ignoresMouse = false;
  int ignoresMouseChanges = 0;  // calls of setIgnoresMouseEvents that changed nothing count too
  int preferredFramesPerSecond = 60;
  bool paused = false;

  // Puts the mouse at a point given in the view's own coordinates.
  void moveMouseInView(WarpPoint viewPoint) { mouse = {viewPoint.x + originOnScreen.x, viewPoint.y + originOnScreen.y}; }
  // The screen point of normalized view coordinates (−1...1, y upward).
  WarpPoint screenPointOfNormalized(double nx, double ny) const {
    return {(nx + 1) * 0.5 * bounds.width + originOnScreen.x, (ny + 1) * 0.5 * bounds.height + originOnScreen.y};
  }

  bool hasWindow() const override { return windowExists; }
  bool isWindowVisible() const override { return windowVisible; }
  bool isWindowExposed() const override { return windowExposed; }
  WarpSize boundsSize() const override { return bounds; }
  WarpSize drawableSize() const override { return drawable; }
  WarpPoint mouseLocation() const override { return mouse; }
  WarpPoint convertFromScreen(WarpPoint p) const override { return {p.x - originOnScreen.x, p.y - originOnScreen.y}; }
  bool ignoresMouseEvents() const override { return ignoresMouse; }
  void setIgnoresMouseEvents(bool ignores) override {
    ignoresMouse = ignores;
    ++ignoresMouseChanges;
  }
  void setPreferredFramesPerSecond(int fps) override { preferredFramesPerSecond = fps; }
  void setPaused(bool value) override { paused = value; }
};

}  // namespace pandrel::warp
