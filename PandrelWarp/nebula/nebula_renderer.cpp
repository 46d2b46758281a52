/*
 * Drives an animated Qt Quick item: construct() loads the shaders and creates state_, after which
 * the frame beat, notifications and window events decide when a new frame plan is computed.
 * updatePauseState() starts the beat or pauses it; each beat asks for a polish, and updatePolish()
 * turns the state into plan_ and tells the registered passes. Setters that run before construction
 * only store their value, which construct() then hands to the state. When construction fails,
 * state_ stays empty and the methods that need it return early.
 */
#include "nebula/nebula_renderer.h"

#include <algorithm>

#include <QEvent>
#include <QQuickWindow>

#include "core/frame_pacer.h"
#include "core/log.h"
#include "core/platform_state.h"
#include "nebula/nebula_pass.h"
#include "nebula/nebula_shader_library.h"
#include "runtime/main_queue.h"
#include "runtime/notification_center.h"

namespace pandrel::warp {

namespace {

struct PipelineFunction {
  NebulaPipeline pipeline;
  const char* fragment;
};
// Pipeline order of construction: background, conic, blur, nebula, dark shape.
constexpr PipelineFunction kPipelines[] = {
    {NebulaPipeline::background, "nebulaBackgroundFragment"},
    {NebulaPipeline::conicShape, "nebulaConicShapeFragment"},
    {NebulaPipeline::blur, "nebulaBlurFragment"},
    {NebulaPipeline::nebula, "nebulaMainFragment"},
    {NebulaPipeline::darkShape, "nebulaDarkEllipseFragment"},
};
constexpr const char* kVertexFunction = "nebulaVertex";

}  // namespace

NebulaRenderer::NebulaRenderer(QQuickItem* parent) : QQuickItem(parent), shaderLibrary_(NebulaShaderLibrary::defaultFolder()) {}

// The beat's callback holds a bare this, so it is cancelled first. The window can outlive the
// item, so the event filter has to go too.
NebulaRenderer::~NebulaRenderer() {
  frames_.cancel();
  if (observedWindow_) observedWindow_->removeEventFilter(this);
  for (NebulaPass* pass : passes_) pass->rendererGone();
}

// Every time given to state_ comes from here, so start, pause and transition times can be compared
// with one another.
double NebulaRenderer::now() const {
  return runtime::secondsOf(runtime::mainQueue().clock().now().time_since_epoch());
}

// Construction waits for this point because QML has by then assigned the initial properties, the
// shader folder among them.
void NebulaRenderer::componentComplete() {
  QQuickItem::componentComplete();
  construct();
}

void NebulaRenderer::construct() {
  const NebulaShaderLibrary library(shaderLibrary_);
  try {
    // Checked before the functions, or a missing folder would be reported as a missing
    // nebulaVertex.
    if (!library.exists()) throw VedArovizRendererError(VedArovizRendererError::Kind::missingLibrary);
    for (const auto& [pipeline, fragmentName] : kPipelines) {
      const auto vertex = library.function(QString::fromLatin1(kVertexFunction));
      if (!vertex) throw VedArovizRendererError(VedArovizRendererError::Kind::missingFunction, kVertexFunction);
      const auto fragment = library.function(QString::fromLatin1(fragmentName));
      if (!fragment) throw VedArovizRendererError(VedArovizRendererError::Kind::missingFunction, fragmentName);
      // A file that does not hold a usable shader cannot make a pipeline.
      if (!vertex->isValid() || !fragment->isValid()) {
        // The error names the fragment whichever of the two shaders is invalid, since the fragment
        // is what tells the pipelines apart.
        throw VedArovizRendererError(VedArovizRendererError::Kind::pipelineCreation, fragmentName);
      }
      vertex_ = *vertex;
      fragments_[pipeline] = *fragment;
    }
  } catch (const VedArovizRendererError& error) {
    error_ = error;
    // Drops what earlier rounds stored: with an unusable blur shader, the background and conic
    // fragments are already in the map.
    fragments_.clear();
    PandrelLog::logger(PandrelLogCategory::app)
        .error("nebula_renderer_unavailable reason=%{public}s", std::string(error.reason()));
    Q_EMIT availableChanged();
    return;
  }

  // The progress goes in as it stands, so an initial 1.5 is not clamped.
  state_.emplace(now(), NebulaTimeline::systemRandomDraw(), showsDarkMask_, static_cast<float>(transitionProgress_));
  state_->animationRequested = isAnimating_;

  auto& center = runtime::NotificationCenter::defaultCenter();
  runtime::Queue* main = &runtime::mainQueue();
  const auto pauseUpdate = [this](const runtime::Notification&) { updatePauseState(); };
  observers_.push_back(center.addObserver(kApplicationDidResignActiveNotification, pauseUpdate, main));
  observers_.push_back(center.addObserver(kApplicationDidBecomeActiveNotification, pauseUpdate, main));
  observers_.push_back(center.addObserver(
      kNebulaReseedNotification, [this](const runtime::Notification&) { reseedWith(NebulaTimeline::systemRandomDraw()); },
      main));

  observeWindow(window());
  Q_EMIT availableChanged();
  updatePauseState();
  // One more look once the window has settled (shown, exposed).
  main->async([self = QPointer<NebulaRenderer>(this)] {
    if (self) self->updatePauseState();
  });
}

void NebulaRenderer::setIsAnimating(bool animating) {
  if (animating == isAnimating_) return;
  isAnimating_ = animating;
  Q_EMIT isAnimatingChanged();
  if (!state_) return;
  state_->animationRequested = animating;
  updatePauseState();
}

void NebulaRenderer::setShowsDarkMask(bool shows) {
  if (shows == showsDarkMask_) return;
  showsDarkMask_ = shows;
  Q_EMIT showsDarkMaskChanged();
  if (!state_) return;
  state_->showsDarkMask = shows;
  polish();
  update();
}

void NebulaRenderer::setTransitionProgress(double progress) {
  if (progress == transitionProgress_) return;
  transitionProgress_ = progress;
  Q_EMIT transitionProgressChanged();
  if (!state_) return;
  // No polish is requested here: the transition moves on with the frames that the beat brings.
  state_->timeline().requestTransition(static_cast<float>(progress), now());
}

void NebulaRenderer::setShaderLibrary(const QString& folder) {
  if (folder == shaderLibrary_) return;
  // The library is read once, when the item is made.
  shaderLibrary_ = folder;
  Q_EMIT shaderLibraryChanged();
}

void NebulaRenderer::reseedWith(std::uint64_t randomDraw) {
  if (!state_) return;
  state_->reseed(now(), randomDraw);
  polish();
}

bool NebulaRenderer::shouldRender() const {
  if (!state_ || !state_->animationRequested) return false;
  const PlatformState& platform = platformState();
  QQuickWindow* w = window();
  return platform.isApplicationActive() && w != nullptr && w->isVisible() && platform.isWindowExposed(w);
}

// Can be called at any time and repeatedly: the run condition is worked out afresh, and the
// active() check keeps a second beat from being added.
void NebulaRenderer::updatePauseState() {
  if (!state_) return;
  const bool run = shouldRender();
  const bool paused = state_->updatePauseState(run, now());
  if (paused) {
    frames_.cancel();
  } else if (!frames_.active()) {
    // Asks for the first frame at once instead of waiting for the next beat, up to 33 ms away at
    // 30 frames a second.
    polish();
    // On the program's shared beat, so that the nebula's frames are the window's frames.
    frames_ = FramePacer::shared().add(NebulaRendererState::kTargetFPS, [this] {
      if (!shouldRender()) {
        updatePauseState();
        return;
      }
      polish();
      // The passes that draw every frame are marked now, on the beat, not first in updatePolish: an
      // item marked while the window polishes makes the window render a second frame right after.
      for (NebulaPass* pass : passes_) pass->planChanged(false);
    });
  }
}

void NebulaRenderer::updatePolish() {
  if (!state_) return;
  // A polish requested earlier can arrive after the window was hidden; no frame is computed then.
  if (!shouldRender()) {
    updatePauseState();
    return;
  }
  // The state works in device pixels: an item of 720 by 488 at ratio 2 gives 1440 by 976.
  const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  const auto before = state_->textures();
  plan_ = state_->frame(now(), width() * ratio, height() * ratio);
  hasPlan_ = true;
  // Sizes are announced before the layers are invalidated, so that a handler redrawing the layers
  // already reads the new sizes.
  if (before != state_->textures()) Q_EMIT textureSizesChanged();
  if (plan_.prepareStaticLayers) Q_EMIT staticLayersInvalidated();
  for (NebulaPass* pass : passes_) pass->planChanged(plan_.prepareStaticLayers);
}

void NebulaRenderer::registerPass(NebulaPass* pass) {
  if (std::find(passes_.begin(), passes_.end(), pass) == passes_.end()) passes_.push_back(pass);
}

void NebulaRenderer::unregisterPass(NebulaPass* pass) { std::erase(passes_, pass); }

void NebulaRenderer::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if (change == ItemSceneChange) {
    observeWindow(value.window);
    updatePauseState();
  } else if (change == ItemVisibleHasChanged) {
    updatePauseState();
  }
}

void NebulaRenderer::observeWindow(QQuickWindow* w) {
  if (observedWindow_ == w) return;
  if (observedWindow_) observedWindow_->removeEventFilter(this);
  observedWindow_ = w;
  if (observedWindow_) observedWindow_->installEventFilter(this);
}

bool NebulaRenderer::eventFilter(QObject* watched, QEvent* event) {
  // The window's own showing, hiding and exposure changes: only this item's window counts.
  if (watched == observedWindow_) {
    switch (event->type()) {
      case QEvent::Expose:
      case QEvent::Show:
      case QEvent::Hide:
        // A filter sees the event before the window handles it, so the check is queued to read the
        // window's state afterwards.
        runtime::mainQueue().async([self = QPointer<NebulaRenderer>(this)] {
          if (self) self->updatePauseState();
        });
        break;
      default:
        break;
    }
  }
  return QQuickItem::eventFilter(watched, event);
}

// Gives 1 by 1 until the first frame has set the texture sizes, so bindings never see an empty
// size from a missing state.
QSize NebulaRenderer::toQSize(NebulaPixelSize NebulaTextureSizes::*member) const {
  if (!state_ || !state_->textures()) return QSize(1, 1);
  const NebulaPixelSize size = (*state_->textures()).*member;
  return QSize(size.width, size.height);
}

}  // namespace pandrel::warp
