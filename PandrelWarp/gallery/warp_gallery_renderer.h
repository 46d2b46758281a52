// WarpGalleryRenderer: the warp gallery as a Qt Quick item over the gallery's Qt-free core
// (WarpGalleryRendererState). The core decides every frame: the tile tunnel, the finale, the texture
// cache and the draw list. This item gives it a view (its own size and window, the mouse, the
// window's click-through as its input shape, window_input_shape.h), bitmaps as textures, frames at the rate
// the core asks for on the main queue's clock, and the application's activation changes from the
// platform state; it draws each frame as an optional background node and one textured quad per draw
// entry (warp_gallery_nodes.h).
//
// create() looks the four shader functions up in the library first (background vertex and
// fragment, then tile vertex and fragment) and throws WarpGalleryRendererError when it cannot:
// missingLibrary when the folder does not exist, missingFunction with the first name not found,
// pipelineCreation when a file holds no usable shader. GUI thread only.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QPointer>
#include <QQuickItem>

#include "core/warp_gallery_renderer_state.h"
#include "gallery/warp_gallery_nodes.h"
#include "runtime/cancel_handle.h"
#include "runtime/subscription.h"

namespace pandrel::warp {

class WarpGalleryRenderer : public QQuickItem {
  Q_OBJECT

 public:
  struct Options {
    std::vector<WarpTunnelMessage> messages;
    bool rendersTransparentBackground = false;
    bool acceptsInput = false;
    WarpGalleryProfile profile = WarpGalleryProfile::standard();
    WarpBubbleImagesFunction bubbleImages;
    QString shaderLibrary;                     // empty: the built-in library
    std::shared_ptr<WarpRandomSource> random;  // null: the system's secure source
  };

  // A renderer filling `parent` (which owns it). Throws WarpGalleryRendererError.
  static WarpGalleryRenderer* create(QQuickItem* parent, Options options);
  ~WarpGalleryRenderer() override;

  // The core, for the bridge's calls and for tests.
  WarpGalleryRendererState& state() { return *state_; }
  // The frame the item shows (the core's last one).
  const WarpGalleryFrame& lastFrame() const { return frame_; }
  int framesPerSecond() const { return framesPerSecond_; }
  bool isTicking() const { return frames_.active(); }

  // Runs one frame of the core now and shows it (the frame ticks call this).
  void drawFrame();
  // What the view adapter asks of the item.
  void setPaused(bool paused);
  void setPreferredFramesPerSecond(int framesPerSecond);

 protected:
  QSGNode* updatePaintNode(QSGNode* node, UpdatePaintNodeData*) override;

 private:
  class View;
  WarpGalleryRenderer(QQuickItem* parent, WarpGalleryShaders shaders);
  void scheduleTick();

  WarpGalleryShaders shaders_;
  std::shared_ptr<View> view_;
  std::unique_ptr<WarpGalleryRendererState> state_;
  WarpGalleryFrame frame_;
  bool paused_ = false;
  int framesPerSecond_ = 60;
  runtime::Subscription frames_;
  std::vector<runtime::Subscription> observers_;
};

}  // namespace pandrel::warp
