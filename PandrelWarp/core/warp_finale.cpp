// The finale: hyperspace (the camera races through the tiles, smear, bloom, a flash point) or
// dissolve (the scene fades while drifting); the callbacks, and the restore of the idle gallery.
#include <algorithm>
#include <cmath>

#include "core/warp_gallery_renderer_state.h"

namespace pandrel::warp {

namespace T = WarpGalleryTuning;

namespace {
// The hyperspace finale ends 0.35 s after the flash point (1.8000001 in single precision).
constexpr float kFinaleEndSeconds = T::finaleFlashPointSeconds + 0.35f;
// Later than the end of the fade at about 1.4 s, so the finish is reported when the scene is
// already invisible.
constexpr float kDissolveEndSeconds = 1.5f;
constexpr double kFinaleRestoreDelaySeconds = 1.6;
}  // namespace

void WarpGalleryRendererState::cancelFinaleRestore() {
  if (finaleRestoreWorkItem_) finaleRestoreWorkItem_->cancel();
  finaleRestoreWorkItem_.reset();
}

// Starts a finale unless one is running. The style is stored before applyFrameRate(), which has to
// see it: hyperspace runs at 120 frames per second, dissolve at 60.
void WarpGalleryRendererState::beginFinale(WarpGalleryFinaleStyle style) {
  if (finaleRuns()) return;
  cancelFinaleRestore();
  f_.finaleStyle = style;
  applyFrameRate();
  f_.finaleElapsed = 0;
  f_.finaleSpeed = T::autoDriftSpeed;
  f_.finaleFadeMultiplier = 1;
  f_.finaleSmearStrength = 0;
  f_.finaleBloom = 0;
  f_.finaleFlashFired = false;
  f_.finaleFinishedFired = false;
  if (style == WarpGalleryFinaleStyle::hyperspace) {
    // Depths are no longer wrapped from here on: fix every tile at its current place in the tunnel.
    for (auto& tile : f_.tiles) {
      // Keeps the tile where it was last drawn. With the camera at 20 and a tile at 3, the depth
      // of −17 wraps to 9.34, so baseZ becomes 29.34.
      tile.baseZ = f_.camZ + warpWrappedDepth(tile.baseZ - f_.camZ);
      tile.wrapIndex = 0;
    }
  }
  // Focus and pan get new targets here, not new values; advanceFinale() eases them back, so the
  // picture does not jump.
  f_.focusedTile.reset();
  f_.isFocusHeld = false;
  f_.scrollVelocity = 0;
  f_.panTargetX = f_.panTargetY = 0;
  if (acceptsInput_ && rendersTransparentBackground_) {
    if (const auto view = view_.lock(); view && view->hasWindow()) view->setIgnoresMouseEvents(true);
  }
}

void WarpGalleryRendererState::deliverOnMain(const std::function<void()>& callback) {
  if (!callback) return;
  // The callback is copied and queued, so it runs after the frame step and not in the middle of
  // it, and reassigning the member later does not change a call already queued.
  mainQueue_->async([callback] { callback(); });
}

void WarpGalleryRendererState::advanceFinale(float dt) {
  f_.focusProgress += (0.0f - f_.focusProgress) * 0.14f;
  f_.panX += (f_.panTargetX - f_.panX) * 0.055f;
  f_.panY += (f_.panTargetY - f_.panY) * 0.055f;
  const float e = f_.finaleElapsed + dt;
  f_.finaleElapsed = e;

  if (f_.finaleStyle == WarpGalleryFinaleStyle::dissolve) {
    f_.camZ += dt * T::autoDriftSpeed;
    // The fade starts at 0.05 s and takes one ramp length.
    f_.finaleFadeMultiplier = 1.0f - warpSmoothstep(warpClamp01((e - 0.05f) / T::finaleRampSeconds));
    recycleWrappedTiles();
    if (e >= kDissolveEndSeconds && !f_.finaleFinishedFired) {
      f_.finaleFinishedFired = true;
      deliverOnMain(onFinaleFinished);
      scheduleFinaleRestore();
    }
    return;
  }

  const float t = std::min(e / T::finaleRampSeconds, 1.0f);
  const float t3 = t * t * t;
  // The cubic ramp keeps the start gentle: halfway through, just an eighth of the speed gain has
  // been applied.
  f_.finaleSpeed = T::autoDriftSpeed + (T::finaleTopSpeed - T::autoDriftSpeed) * t3;
  f_.camZ += dt * f_.finaleSpeed;
  // Smear follows the cubed ramp, beginning when it passes 0.04 and full at 0.5, while bloom
  // follows time and peaks at 1.45 s.
  f_.finaleSmearStrength = warpSmoothstep(warpClamp01((t3 - 0.04f) / 0.46f));
  f_.finaleBloom = warpSmoothstep(warpClamp01((e - 0.725f) / 0.725f)) * T::finaleBloomMax;
  // Tiles the camera has passed go; nothing takes their place.
  std::erase_if(f_.tiles, [&](const WarpGalleryTile& tile) { return tile.baseZ - f_.camZ < 0.451f; });
  // Checked before the finish, so if one long step crosses both times the flash is still queued
  // first.
  if (e >= T::finaleFlashPointSeconds && !f_.finaleFlashFired) {
    f_.finaleFlashFired = true;
    if (const auto view = view_.lock()) view->setPreferredFramesPerSecond(60);
    deliverOnMain(onFinaleFlashPoint);
  }
  if (e >= kFinaleEndSeconds && !f_.finaleFinishedFired) {
    f_.finaleFinishedFired = true;
    f_.tiles.clear();
    f_.finaleFadeMultiplier = 0;
    deliverOnMain(onFinaleFinished);
    scheduleFinaleRestore();
  }
}

void WarpGalleryRendererState::scheduleFinaleRestore() {
  // A weak handle lets the state be destroyed while the timer is pending; the work then finds
  // nothing to restore.
  std::weak_ptr<WarpGalleryRendererState*> weakSelf = self_;
  finaleRestoreWorkItem_ = mainQueue_->after(runtime::durationFromSeconds(kFinaleRestoreDelaySeconds), [weakSelf] {
    const auto self = weakSelf.lock();
    if (self && *self) (*self)->restoreAfterFinale();
  });
}

void WarpGalleryRendererState::restoreAfterFinale() {
  if (!finaleRuns()) return;
  cancelFinaleRestore();
  f_.finaleStyle.reset();
  applyFrameRate();
  f_.finaleSpeed = T::autoDriftSpeed;
  f_.finaleFadeMultiplier = 1;
  f_.finaleSmearStrength = 0;
  f_.finaleBloom = 0;
  const double at = now();
  f_.startTime = at;
  f_.accumulatedPause = 0;
  // If the gallery is paused, the pause must restart at the new start time; the old start would
  // count pause time from before the scene began.
  if (f_.pauseStart) f_.pauseStart = at;
  f_.camZ = 0;
  f_.scrollVelocity = 0;
  beginEntrance();
}

// Restores at once instead of waiting for the timer, and also cuts short a finale still in
// progress.
void WarpGalleryRendererState::restoreFinaleLeftoversIfIdle() {
  if (!finaleRuns()) return;
  cancelFinaleRestore();
  restoreAfterFinale();
}

}  // namespace pandrel::warp
