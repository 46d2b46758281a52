/*
 * Builds the uniform records for the static and final passes and serialises them to the byte
 * layout the shader reads. A table gives each static step its shader function, input, output and
 * blur index, and the record builder takes its target size from that entry.
 */
#include "core/nebula_uniforms.h"

#include <bit>
#include <cstring>

namespace pandrel::warp {

namespace {

void putWord(std::array<std::uint8_t, 48>& out, std::size_t offset, std::uint32_t word) {
  // Shifting puts the low byte first whatever the host's byte order: 1.0f, or 0x3F800000, becomes
  // 00 00 80 3F.
  for (int i = 0; i < 4; ++i) out[offset + i] = static_cast<std::uint8_t>(word >> (8 * i));
}
void putFloat(std::array<std::uint8_t, 48>& out, std::size_t offset, float value) {
  putWord(out, offset, std::bit_cast<std::uint32_t>(value));
}
void putInt(std::array<std::uint8_t, 48>& out, std::size_t offset, std::int32_t value) {
  putWord(out, offset, static_cast<std::uint32_t>(value));
}

}  // namespace

std::array<std::uint8_t, 48> NebulaUniforms::bytes() const {
  // Zero-filling covers bytes 4 to 7 and 44 to 47, the padding that no call below writes.
  std::array<std::uint8_t, 48> out{};
  putFloat(out, 0, phase);
  putFloat(out, 8, targetSize[0]);
  putFloat(out, 12, targetSize[1]);
  putFloat(out, 16, viewSize[0]);
  putFloat(out, 20, viewSize[1]);
  putFloat(out, 24, center[0]);
  putFloat(out, 28, center[1]);
  putInt(out, 32, blurStep);
  putInt(out, 36, reserved);
  putFloat(out, 40, progress);
  return out;
}

// The steps form a chain, fullA to fullB to quarterA to quarterB to halfA to halfB, so each must
// run after the one before it. No step reads the texture it writes.
NebulaStaticStepInfo nebulaStaticStepInfo(NebulaStaticStep step) {
  switch (step) {
    case NebulaStaticStep::background:
      return {"nebulaBackgroundFragment", std::nullopt, NebulaTexture::fullA, -1};
    case NebulaStaticStep::conicShape:
      return {"nebulaConicShapeFragment", NebulaTexture::fullA, NebulaTexture::fullB, -1};
    case NebulaStaticStep::blur0:
      return {"nebulaBlurFragment", NebulaTexture::fullB, NebulaTexture::quarterA, 0};
    case NebulaStaticStep::blur1:
      return {"nebulaBlurFragment", NebulaTexture::quarterA, NebulaTexture::quarterB, 1};
    case NebulaStaticStep::blur2:
      return {"nebulaBlurFragment", NebulaTexture::quarterB, NebulaTexture::halfA, 2};
    case NebulaStaticStep::blur3:
      return {"nebulaBlurFragment", NebulaTexture::halfA, NebulaTexture::halfB, 3};
  }
  return {"nebulaBackgroundFragment", std::nullopt, NebulaTexture::fullA, -1};
}

NebulaPixelSize nebulaTextureSize(const NebulaTextureSizes& sizes, NebulaTexture texture) {
  switch (texture) {
    case NebulaTexture::fullA:
    case NebulaTexture::fullB:
      return sizes.full;
    case NebulaTexture::halfA:
    case NebulaTexture::halfB:
      return sizes.half;
    case NebulaTexture::quarterA:
    case NebulaTexture::quarterB:
      return sizes.quarter;
  }
  return sizes.full;
}

NebulaUniforms nebulaStaticUniforms(NebulaStaticStep step, double drawableWidth, double drawableHeight,
                                    const NebulaTextureSizes& sizes, float progress) {
  const NebulaStaticStepInfo info = nebulaStaticStepInfo(step);
  NebulaUniforms u;
  // Time 0 makes the phase 0 for any finite progress, so static layers don't depend on the clock.
  u.phase = nebulaPhase(0, progress);
  // A blur index of 0 or more marks a pass whose target is smaller than the view. For a 101 × 51
  // drawable, `blur0` gets a target of 25 × 12 while `viewSize` stays 101 × 51.
  if (info.blurStep >= 0) {
    const NebulaPixelSize out = nebulaTextureSize(sizes, info.output);
    u.targetSize[0] = static_cast<float>(out.width);
    u.targetSize[1] = static_cast<float>(out.height);
  } else {
    // The unfloored drawable size is used here, so a width of 100.5 stays 100.5 although the
    // texture is 100 wide.
    u.targetSize[0] = static_cast<float>(drawableWidth);
    u.targetSize[1] = static_cast<float>(drawableHeight);
  }
  u.viewSize[0] = static_cast<float>(drawableWidth);
  u.viewSize[1] = static_cast<float>(drawableHeight);
  u.blurStep = info.blurStep;
  u.reserved = -1;
  u.progress = progress;
  return u;
}

NebulaUniforms nebulaFinalUniforms(double t, double drawableWidth, double drawableHeight, float progress) {
  NebulaUniforms u;
  u.phase = nebulaPhase(t, progress);
  u.targetSize[0] = u.viewSize[0] = static_cast<float>(drawableWidth);
  u.targetSize[1] = u.viewSize[1] = static_cast<float>(drawableHeight);
  u.blurStep = -1;
  u.reserved = -1;
  u.progress = progress;
  return u;
}

float nebulaPhase(double t, float progress) {
  constexpr float kSpeedMultiplier = 6.8f;
  // The speed runs from 6.8 per second at progress 0 to 13.6 at progress 1. The factor scales the
  // whole of t, so at t = 10 that change moves the phase from 68 to 136.
  const float scale = (progress * progress + 1.0f) * kSpeedMultiplier;
  return scale * static_cast<float>(t);
}

}  // namespace pandrel::warp
