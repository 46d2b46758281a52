/*
 * Joins the gallery's core to Qt Quick in both directions. Each tick runs drawFrame(), which
 * copies the core's frame into frame_ and requests an update; updatePaintNode() later turns that
 * copy into scene-graph nodes. The core in turn reaches the item through View, which passes on
 * pausing and frame-rate changes. Construction has two stages: the constructor leaves state_ null,
 * and create() fills it before ticking starts, because drawFrame() dereferences it unchecked.
 */
#include "gallery/warp_gallery_renderer.h"

#include <chrono>

#include <QCursor>
#include <QQuickWindow>

#include "core/frame_pacer.h"
#include "core/platform_state.h"
#include "core/warp_gallery_renderer_error.h"
#include "gallery/warp_gallery_shader_library.h"
#include "gallery/window_input_shape.h"
#include "runtime/main_queue.h"
#include "runtime/notification_center.h"

namespace pandrel::warp {

namespace {

WarpGalleryShaders loadShaders(const QString& folder) {
  using Kind = WarpGalleryRendererError::Kind;
  const WarpGalleryShaderLibrary library(folder.isEmpty() ? WarpGalleryShaderLibrary::defaultFolder() : folder);
  if (!library.exists()) throw WarpGalleryRendererError(Kind::missingLibrary);
  const auto load = [&library](const char* name) {
    auto shader = library.function(QString::fromLatin1(name));
    if (!shader) throw WarpGalleryRendererError(Kind::missingFunction, name);
    return *shader;
  };
  // Pipeline order: the background's functions, then the tile's.
  WarpGalleryShaders shaders;
  shaders.backgroundVertex = load("warpGalleryBackgroundVertex");
  shaders.backgroundFragment = load("warpGalleryBackgroundFragment");
  shaders.tileVertex = load("warpGalleryTileVertex");
  shaders.tileFragment = load("warpGalleryTileFragment");
  // A file that opens but does not deserialize comes back as an invalid QShader, not as nullopt,
  // so validity needs its own pass. As it follows all four lookups, a missing function is reported
  // ahead of an unusable one.
  for (const QShader* shader :
       {&shaders.backgroundVertex, &shaders.backgroundFragment, &shaders.tileVertex, &shaders.tileFragment}) {
    if (!shader->isValid()) throw WarpGalleryRendererError(Kind::pipelineCreation);
  }
  return shaders;
}

}  // namespace

// The core's view: this item and its window. Screen points are Qt's global coordinates (y down);
// the item's own coordinates have their origin at the bottom left, y upward, as the core expects.
class WarpGalleryRenderer::View final : public WarpGalleryView {
 public:
  explicit View(WarpGalleryRenderer* item) : item_(item) {}

  bool hasWindow() const override { return item_ && item_->window(); }
  bool isWindowVisible() const override {
    QQuickWindow* w = window();
    return w && w->isVisible() && w->visibility() != QWindow::Minimized;
  }
  bool isWindowExposed() const override { return platformState().isWindowExposed(window()); }
  WarpSize boundsSize() const override { return item_ ? WarpSize{item_->width(), item_->height()} : WarpSize{}; }
  WarpSize drawableSize() const override {
    if (!item_) return {};
    // Without a window the ratio falls back to 1; with a ratio of 2, a 720 × 488 item gives 1440 ×
    // 976.
    const qreal ratio = item_->window() ? item_->window()->effectiveDevicePixelRatio() : 1.0;
    return {item_->width() * ratio, item_->height() * ratio};
  }
  WarpPoint mouseLocation() const override {
    const QPoint at = QCursor::pos();
    return {static_cast<double>(at.x()), static_cast<double>(at.y())};
  }
  WarpPoint convertFromScreen(WarpPoint screenPoint) const override {
    if (!item_) return screenPoint;
    const QPointF local = item_->mapFromGlobal(QPointF(screenPoint.x, screenPoint.y));
    // Qt's local y runs downward, so it is subtracted from the height: in an item 488 high, local
    // y 100 becomes 388.
    return {local.x(), item_->height() - local.y()};
  }
  bool ignoresMouseEvents() const override {
    QQuickWindow* w = window();
    return w && windowIgnoresMouseEvents(*w);
  }
  void setIgnoresMouseEvents(bool ignores) override {
    if (QQuickWindow* w = window()) setWindowIgnoresMouseEvents(*w, ignores);
  }
  void setPreferredFramesPerSecond(int framesPerSecond) override {
    if (item_) item_->setPreferredFramesPerSecond(framesPerSecond);
  }
  void setPaused(bool paused) override {
    if (item_) item_->setPaused(paused);
  }

 private:
  QQuickWindow* window() const { return item_ ? item_->window() : nullptr; }
  // The core shares ownership of the view, so the view can outlive the item; the pointer then
  // reads null and the methods that need the item fall back to defaults.
  QPointer<WarpGalleryRenderer> item_;
};

WarpGalleryRenderer* WarpGalleryRenderer::create(QQuickItem* parent, Options options) {
  // Loading comes before the allocation, so a throw leaves no half-built item attached to the
  // parent.
  WarpGalleryShaders shaders = loadShaders(options.shaderLibrary);
  auto* renderer = new WarpGalleryRenderer(parent, std::move(shaders));
  renderer->state_ = std::make_unique<WarpGalleryRendererState>(
      renderer->view_, options.messages, options.rendersTransparentBackground, options.acceptsInput, options.profile,
      std::move(options.bubbleImages), std::make_shared<WarpGalleryQtTextureFactory>(), runtime::mainQueuePtr(),
      std::move(options.random));

  auto& center = runtime::NotificationCenter::defaultCenter();
  runtime::Queue* main = &runtime::mainQueue();
  // The callbacks capture the raw pointer, which holds because the destructor drops observers_
  // before the item goes.
  renderer->observers_.push_back(center.addObserver(
      kApplicationDidResignActiveNotification,
      [renderer](const runtime::Notification&) { renderer->state_->handleResignActive(); }, main));
  renderer->observers_.push_back(center.addObserver(
      kApplicationDidBecomeActiveNotification,
      [renderer](const runtime::Notification&) { renderer->state_->handleBecomeActive(); }, main));
  // setPaused(false) starts nothing while state_ is null, so the first tick is scheduled here
  // unless a pause was requested meanwhile.
  if (!renderer->paused_) renderer->scheduleTick();
  return renderer;
}

WarpGalleryRenderer::WarpGalleryRenderer(QQuickItem* parent, WarpGalleryShaders shaders)
    : QQuickItem(parent), shaders_(std::move(shaders)), view_(std::make_shared<View>(this)) {
  // Qt Quick calls updatePaintNode() only for items with this flag.
  setFlag(ItemHasContents, true);
  if (parent) {
    setSize(parent->size());
    connect(parent, &QQuickItem::widthChanged, this, [this, parent] { setWidth(parent->width()); });
    connect(parent, &QQuickItem::heightChanged, this, [this, parent] { setHeight(parent->height()); });
  }
}

WarpGalleryRenderer::~WarpGalleryRenderer() {
  // Ticks and observers both use state_, so they are dropped before it is destroyed.
  frames_.cancel();
  observers_.clear();
  state_.reset();
}

void WarpGalleryRenderer::setPaused(bool paused) {
  paused_ = paused;
  if (paused) {
    frames_.cancel();
  } else if (!frames_.active() && state_) {
    // Reached only when nothing is ticking, so a repeated setPaused(false) keeps the running
    // subscription.
    scheduleTick();
  }
}

void WarpGalleryRenderer::setPreferredFramesPerSecond(int framesPerSecond) {
  if (framesPerSecond <= 0 || framesPerSecond == framesPerSecond_) return;
  framesPerSecond_ = framesPerSecond;
  // While paused only the number is stored; the next scheduleTick() picks it up.
  if (frames_.active()) scheduleTick();
}

void WarpGalleryRenderer::scheduleTick() {
  // On the program's shared beat: while the gallery shows, the window renders at its rate.
  frames_ = FramePacer::shared().add(framesPerSecond_, [this] { drawFrame(); });
}

void WarpGalleryRenderer::drawFrame() {
  const WarpGalleryFrame& frame = state_->frame();
  // A skipped frame (hidden or covered window) keeps what is on screen.
  if (!frame.drawn) return;
  // Copied because the nodes are synced later, from frame_ and not from the core.
  frame_ = frame;
  update();
}

QSGNode* WarpGalleryRenderer::updatePaintNode(QSGNode* node, UpdatePaintNodeData*) {
  auto* root = static_cast<WarpGalleryRootNode*>(node);
  if (!window() || width() <= 0 || height() <= 0) {
    // Qt must get null back once the node is deleted, or it would keep a dangling pointer; a later
    // call with a usable size builds a new root.
    delete root;
    return nullptr;
  }
  if (!root) root = new WarpGalleryRootNode(shaders_);
  root->sync(frame_, size(), *window());
  return root;
}

}  // namespace pandrel::warp
