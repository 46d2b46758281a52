/*
 * Plans each frame from the drawable size and the timeline. A new floored size replaces the
 * texture sizes and makes the next frame plan the static passes again, while the final pass is
 * planned every time.
 */
#include "core/nebula_renderer_state.h"

namespace pandrel::warp {

NebulaRendererState::NebulaRendererState(double now, std::uint64_t randomDraw, bool showsDarkMask,
                                         float transitionProgress)
    : showsDarkMask(showsDarkMask), timeline_(now, randomDraw, transitionProgress) {}

bool NebulaRendererState::rebuildTexturesIfNeeded(double width, double height) {
  const NebulaPixelSize floored = nebulaFlooredSize(width, height);
  // 100.2 and 100.9 both floor to 100 and keep the textures. The cache starts at 0 × 0 and floored
  // sides are at least 1, so the first call fills `textures_`.
  if (floored == cachedDrawableSize_) return false;
  cachedDrawableSize_ = floored;
  hasPreparedStaticLayers_ = false;
  textures_ = nebulaTextureSizes(width, height);
  return true;
}

bool NebulaRendererState::updatePauseState(bool run, double now) {
  timeline_.updatePause(run, now);
  return !run;
}

NebulaFramePlan NebulaRendererState::frame(double now, double drawableWidth, double drawableHeight) {
  rebuildTexturesIfNeeded(drawableWidth, drawableHeight);
  timeline_.advanceTransition(now);
  NebulaFramePlan plan;
  plan.textures = *textures_;
  plan.showsDarkMask = showsDarkMask;
  const float p = timeline_.transitionProgress();
  if (!hasPreparedStaticLayers_) {
    plan.prepareStaticLayers = true;
    for (std::size_t i = 0; i < kNebulaStaticSteps.size(); ++i) {
      plan.staticUniforms[i] = nebulaStaticUniforms(kNebulaStaticSteps[i], drawableWidth, drawableHeight, *textures_, p);
    }
    // Set as soon as the passes are planned, so the caller must draw this plan.
    hasPreparedStaticLayers_ = true;
  }
  plan.final = nebulaFinalUniforms(timeline_.time(now), drawableWidth, drawableHeight, p);
  return plan;
}

}  // namespace pandrel::warp
