// Construction, the frame loop, pausing, reduced motion and the frame rate. The tile field, the
// finale and pointer input are in warp_tile_field.cpp, warp_finale.cpp and warp_pointer_input.cpp.
#include "core/warp_gallery_renderer_state.h"

#include <algorithm>
#include <stdexcept>

namespace pandrel::warp {

WarpGalleryRendererState::WarpGalleryRendererState(std::weak_ptr<WarpGalleryView> view,
                                                   const std::vector<WarpTunnelMessage>& messages,
                                                   bool rendersTransparentBackground, bool acceptsInput,
                                                   WarpGalleryProfile profile, WarpBubbleImagesFunction bubbleImages,
                                                   std::shared_ptr<WarpTextureFactory> textureFactory,
                                                   std::shared_ptr<runtime::Queue> mainQueue,
                                                   std::shared_ptr<WarpRandomSource> random)
    : view_(std::move(view)),
      rendersTransparentBackground_(rendersTransparentBackground),
      acceptsInput_(acceptsInput),
      profile_(profile),
      mainQueue_(std::move(mainQueue)),
      random_(random ? std::move(random) : std::make_shared<SecureWarpRandomSource>()),
      textureCache_(profile.textureCacheCap, std::move(bubbleImages), std::move(textureFactory)),
      self_(std::make_shared<WarpGalleryRendererState*>(this)) {
  // Has to come before now(), which dereferences the queue.
  if (!mainQueue_) throw std::invalid_argument("warp gallery needs a main queue");
  const double start = now();
  // Both times start equal, so the first frame's dt covers only the time since construction.
  f_.startTime = start;
  f_.lastFrameTime = start;
  f_.messagePool = WarpTunnelMessage::nonBlank(messages);
  // Makes room for two draw states per slot. A negative slot count is raised to 0 first, since the
  // cast would turn it into a huge size.
  frame_.drawList.reserve(static_cast<std::size_t>(std::max(profile_.slotCount, 0)) * 2);
  beginEntrance();
}

// Clears the shared pointer first, so queued work that still holds it finds null instead of a
// destroyed object, then cancels a pending finale restore.
WarpGalleryRendererState::~WarpGalleryRendererState() {
  *self_ = nullptr;
  cancelFinaleRestore();
}

double WarpGalleryRendererState::now() const {
  return runtime::secondsOf(mainQueue_->clock().now().time_since_epoch());
}

// A pause is subtracted once setAnimating has added it on resume: started at 100 with one finished
// pause of 3 s, a clock of 110 gives 7. The subtraction is done in double and narrowed last, so a
// large clock value does not cost precision.
float WarpGalleryRendererState::sceneTime(double now) const {
  return static_cast<float>(now - f_.startTime - f_.accumulatedPause);
}

const WarpGalleryFrame& WarpGalleryRendererState::frame() {
  frame_.drawn = false;
  frame_.drawsBackground = false;
  // clear() keeps the capacity, so the same storage serves every frame.
  frame_.drawList.clear();
  const auto view = view_.lock();

  // Only a view that has a window can be skipped; with no view or no window the frame goes on.
  if (view && view->hasWindow() && (!view->isWindowVisible() || !view->isWindowExposed())) {
    // Keeps the hidden time out of the next dt. Scene time is not held back and runs on.
    f_.lastFrameTime = now();
    return frame_;
  }
  if (!finaleRuns()) prewarmTextures();

  const double frameNow = now();
  // A stall of 0.5 s moves the scene by only 1/30 s, and a clock that steps back gives 0 instead
  // of a negative step.
  const float dt = std::clamp(static_cast<float>(frameNow - f_.lastFrameTime), 0.0f, static_cast<float>(1.0 / 30.0));
  f_.lastFrameTime = frameNow;

  if (acceptsInput_) {
    // Reduced motion turns off pointer tracking only; click-through below still needs its update
    // each frame.
    if (!f_.motionPolicy.prefersReducedMotion) trackPointer();
    if (rendersTransparentBackground_) updateClickThrough();
  }
  advanceSimulation(dt, frameNow);
  // Computed after the simulation step, so it uses the finale multiplier as that step left it. The
  // entrance part is 0.5 at 0.55 s of scene time (0.55 ÷ 1.1 = 0.5) and full from 1.1 s.
  f_.currentSceneFade =
      warpSmoothstep(std::clamp(sceneTime(frameNow) / 1.1f, 0.0f, 1.0f)) * f_.finaleFadeMultiplier;

  frame_.drawn = true;
  const WarpSize drawable = view ? view->drawableSize() : WarpSize{};
  if (!rendersTransparentBackground_) {
    frame_.drawsBackground = true;
    frame_.background.sceneTime = sceneTime(frameNow);
    frame_.background.one = 1.0f;
    frame_.background.drawableSize[0] = static_cast<float>(drawable.width);
    frame_.background.drawableSize[1] = static_cast<float>(drawable.height);
  }
  // A zero side leaves the draw list empty, though the frame still counts as drawn and keeps its
  // background pass.
  if (drawable.width > 0 && drawable.height > 0) {
    const bool hyperspace = f_.finaleStyle == WarpGalleryFinaleStyle::hyperspace;
    WarpDrawListInputs in;
    in.tiles = f_.tiles;
    in.camZ = f_.camZ;
    in.panX = f_.panX;
    in.panY = f_.panY;
    in.focusedTile = f_.focusedTile;
    in.focusProgress = f_.focusProgress;
    in.fieldTime = f_.fieldTime;
    in.currentSceneFade = f_.currentSceneFade;
    in.blurQuality = profile_.blurQuality;
    in.framing = profile_.framing;
    in.drawableWidth = static_cast<float>(drawable.width);
    in.drawableHeight = static_cast<float>(drawable.height);
    in.hyperspace = hyperspace;
    // Otherwise these inputs keep their defaults. At a finale speed of 7.4 the smear scale is 7.4
    // × 0.055 = 0.407.
    if (hyperspace) {
      in.smearScale = f_.finaleSpeed * 0.055f;
      in.smearStrength = f_.finaleSmearStrength;
      in.bloom = f_.finaleBloom;
    }
    buildWarpDrawList(in, frame_.drawList);
  }
  return frame_;
}

void WarpGalleryRendererState::prewarmTextures() {
  textureCache_.prewarm(f_.messagePool, f_.nextMessageCursor, profile_.prewarmCap, mainQueue_->clock());
}

// Repeated calls are harmless: a second pause keeps the first start time, and a second resume
// finds no start and adds nothing. The time bookkeeping runs even when the view is gone.
void WarpGalleryRendererState::setAnimating(bool animating) {
  const auto view = view_.lock();
  if (view) view->setPaused(!animating);
  const double at = now();
  if (animating) {
    if (f_.pauseStart) {
      f_.accumulatedPause += at - *f_.pauseStart;
      f_.pauseStart.reset();
    }
    // Without this the first frame after a resume would see the whole pause as elapsed time and
    // take the largest step.
    f_.lastFrameTime = at;
  } else {
    // No frames run during a pause, so click-through would stay as last set; a transparent window
    // therefore lets the mouse through until frames resume.
    if (acceptsInput_ && rendersTransparentBackground_ && view && view->hasWindow()) view->setIgnoresMouseEvents(true);
    if (!f_.pauseStart) f_.pauseStart = at;
  }
}

void WarpGalleryRendererState::setPrefersReducedMotion(bool prefersReducedMotion) {
  if (f_.motionPolicy.prefersReducedMotion == prefersReducedMotion) return;
  f_.motionPolicy.prefersReducedMotion = prefersReducedMotion;
  if (prefersReducedMotion) {
    // Ends motion already under way. Pan and its target are zeroed together, so no difference is
    // left between them.
    f_.scrollVelocity = 0;
    f_.panX = f_.panY = 0;
    f_.panTargetX = f_.panTargetY = 0;
  }
  // Reads the policy, so it must follow the assignment above.
  applyFrameRate();
}

void WarpGalleryRendererState::applyFrameRate() {
  const auto view = view_.lock();
  if (!view) return;
  int fps = f_.motionPolicy.prefersReducedMotion ? 30 : 60;
  if (f_.finaleStyle == WarpGalleryFinaleStyle::hyperspace) fps = 120;
  view->setPreferredFramesPerSecond(fps);
}

}  // namespace pandrel::warp
