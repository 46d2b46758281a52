// The nebula's one fragment record: every pass of the nebula reads these 48 bytes, laid out
// little-endian with natural alignment, in the shader's uniform block right after the scene graph's
// matrix and opacity. Also the builders of the record for each pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/nebula_textures.h"

namespace pandrel::warp {

struct NebulaUniforms {
  float phase = 0;               // animated time value; 0 in the static passes
  std::uint32_t padding0 = 0;    // not read
  float targetSize[2] = {0, 0};  // pixels of the pass's render target
  float viewSize[2] = {0, 0};    // the view's drawable size, in every pass
  float center[2] = {0.5f, 0.5f};
  std::int32_t blurStep = -1;  // 0..3 in the blur passes, -1 elsewhere
  std::int32_t reserved = -1;
  float progress = 0;  // the current transition progress
  std::uint32_t padding1 = 0;

  // The record as the shader reads it (padding written as 0).
  std::array<std::uint8_t, 48> bytes() const;
};

static_assert(sizeof(NebulaUniforms) == 48);
static_assert(offsetof(NebulaUniforms, targetSize) == 8);
static_assert(offsetof(NebulaUniforms, viewSize) == 16);
static_assert(offsetof(NebulaUniforms, center) == 24);
static_assert(offsetof(NebulaUniforms, blurStep) == 32);
static_assert(offsetof(NebulaUniforms, reserved) == 36);
static_assert(offsetof(NebulaUniforms, progress) == 40);

// The offscreen passes that draw what does not move, in drawing order. Each writes one texture that
// the next one reads; `blur3` leaves the blurred scene in half texture B for every frame to sample.
enum class NebulaStaticStep : std::uint8_t { background, conicShape, blur0, blur1, blur2, blur3 };
inline constexpr std::array<NebulaStaticStep, 6> kNebulaStaticSteps = {
    NebulaStaticStep::background, NebulaStaticStep::conicShape, NebulaStaticStep::blur0,
    NebulaStaticStep::blur1,      NebulaStaticStep::blur2,      NebulaStaticStep::blur3};

// The six intermediate textures.
enum class NebulaTexture : std::uint8_t { fullA, fullB, halfA, halfB, quarterA, quarterB };

struct NebulaStaticStepInfo {
  const char* fragmentFunction;
  std::optional<NebulaTexture> input;  // none for the background
  NebulaTexture output;
  std::int32_t blurStep;
};
NebulaStaticStepInfo nebulaStaticStepInfo(NebulaStaticStep step);

// The pixel size of one intermediate texture.
NebulaPixelSize nebulaTextureSize(const NebulaTextureSizes& sizes, NebulaTexture texture);

// The record of a static pass at drawable size (width, height) with the textures of that size:
// phase 0, target the drawable size (background, conic shape) or the output texture (blur steps).
NebulaUniforms nebulaStaticUniforms(NebulaStaticStep step, double drawableWidth, double drawableHeight,
                                    const NebulaTextureSizes& sizes, float progress);

// The record of the final pass (and of the nebula pass that feeds the dark mask): phase from the
// animated time t, target and view the drawable size.
NebulaUniforms nebulaFinalUniforms(double t, double drawableWidth, double drawableHeight, float progress);

// phase = ((p·p + 1)·6.8)·t in 32-bit floats, t converted to a 32-bit float first.
float nebulaPhase(double t, float progress);

}  // namespace pandrel::warp
