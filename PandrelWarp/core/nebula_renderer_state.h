// The nebula renderer's decisions, apart from drawing: which textures exist at which size, when the
// static layers must be drawn again, the animated time and transition of each frame, and the pause
// bookkeeping. The Qt renderer owns one and turns its frame plans into scene-graph passes. Not
// thread-safe: main thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/nebula_textures.h"
#include "core/nebula_timeline.h"
#include "core/nebula_uniforms.h"

namespace pandrel::warp {

// What one frame draws.
struct NebulaFramePlan {
  // Set when the static layers must be drawn (first frame, or first frame after a size change);
  // `staticUniforms` then holds their records in kNebulaStaticSteps order.
  bool prepareStaticLayers = false;
  std::array<NebulaUniforms, 6> staticUniforms{};
  // The nebula pass (into the view, or into full texture A when the dark mask is on).
  NebulaUniforms final;
  bool showsDarkMask = false;
  NebulaTextureSizes textures;
};

class NebulaRendererState {
 public:
  static constexpr int kTargetFPS = 30;

  NebulaRendererState(double now, std::uint64_t randomDraw, bool showsDarkMask, float transitionProgress);

  // Given a drawable size: when its floored size (each side at least 1) differs from the cached one,
  // caches it, marks the static layers unprepared and sizes the six textures. Returns whether it did.
  bool rebuildTexturesIfNeeded(double width, double height);

  // The pause bookkeeping for a run condition; returns the view's paused flag (not `run`).
  bool updatePauseState(bool run, double now);

  // One frame that runs (the caller checked the run condition): rebuilds textures for the drawable
  // size, advances the transition, and plans the static layers (once per size) and the final pass.
  NebulaFramePlan frame(double now, double drawableWidth, double drawableHeight);

  void reseed(double now, std::uint64_t randomDraw) { timeline_.reseed(now, randomDraw); }

  NebulaTimeline& timeline() { return timeline_; }
  const NebulaTimeline& timeline() const { return timeline_; }
  bool showsDarkMask = false;
  bool animationRequested = true;
  const std::optional<NebulaTextureSizes>& textures() const { return textures_; }
  NebulaPixelSize cachedDrawableSize() const { return cachedDrawableSize_; }
  bool hasPreparedStaticLayers() const { return hasPreparedStaticLayers_; }

 private:
  NebulaTimeline timeline_;
  std::optional<NebulaTextureSizes> textures_;
  NebulaPixelSize cachedDrawableSize_{0, 0};
  bool hasPreparedStaticLayers_ = false;
};

}  // namespace pandrel::warp
