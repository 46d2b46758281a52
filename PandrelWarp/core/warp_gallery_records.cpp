/*
 * Serialises the gallery's shader records and the quad's vertices into byte arrays. Each
 * conversion starts from a zeroed array and places floats at literal offsets through two small
 * helpers, so padding stays zero whatever the structs' own padding fields hold. Bytes are produced
 * by shifting, so the result is the same on hosts of either byte order.
 */
#include "core/warp_gallery_records.h"

#include <bit>

namespace pandrel::warp {

namespace {

template <std::size_t N>
void putFloat(std::array<std::uint8_t, N>& out, std::size_t offset, float value) {
  // The bit pattern is taken unchanged and its low byte goes first: 1.0f is 0x3F800000 and is
  // stored as 00 00 80 3F.
  const auto word = std::bit_cast<std::uint32_t>(value);
  for (std::size_t i = 0; i < 4; ++i) out[offset + i] = static_cast<std::uint8_t>(word >> (8 * i));
}

template <std::size_t N>
void putVector(std::array<std::uint8_t, N>& out, std::size_t offset, const float (&v)[3]) {
  for (std::size_t i = 0; i < 3; ++i) putFloat(out, offset + 4 * i, v[i]);
}

}  // namespace

std::array<std::uint8_t, 96> WarpBubbleUniforms::bytes() const {
  std::array<std::uint8_t, 96> out{};
  // These offsets repeat the ones asserted in the header, so moving a field means changing both
  // places.
  putVector(out, 0, centerWorld);
  putFloat(out, 16, opacity);
  putVector(out, 32, rightWorld);
  putFloat(out, 48, projectionX);
  putVector(out, 64, upWorld);
  putFloat(out, 80, projectionY);
  return out;
}

std::array<std::uint8_t, 32> WarpGalleryTileFragmentUniforms::bytes() const {
  std::array<std::uint8_t, 32> out{};
  putFloat(out, 0, blur);
  putFloat(out, 4, aspect);
  putFloat(out, 8, smear[0]);
  putFloat(out, 12, smear[1]);
  putFloat(out, 16, bloom);
  putFloat(out, 20, expand);
  putFloat(out, 24, hazeLodBias);
  return out;
}

std::array<std::uint8_t, 16> WarpGalleryBackgroundUniforms::bytes() const {
  std::array<std::uint8_t, 16> out{};
  putFloat(out, 0, sceneTime);
  putFloat(out, 4, one);
  putFloat(out, 8, drawableSize[0]);
  putFloat(out, 12, drawableSize[1]);
  return out;
}

std::array<std::uint8_t, 64> warpQuadVertexBytes() {
  std::array<std::uint8_t, 64> out{};
  for (std::size_t i = 0; i < kWarpQuadVertices.size(); ++i) putFloat(out, 4 * i, kWarpQuadVertices[i]);
  return out;
}

}  // namespace pandrel::warp
