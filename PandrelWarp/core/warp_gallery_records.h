// The byte records the warp gallery's shaders read. Every field is a little-endian 32-bit float at a
// fixed offset; three-float vectors take 16-byte slots (std140 and the shading language agree on
// this), so each record is a run of vec4 slots. bytes() gives the record as bound, padding zeroed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pandrel::warp {

// Vertex bytes 1 and fragment bytes 0 of the tile pass: 96 bytes.
struct WarpBubbleUniforms {
  float centerWorld[3] = {0, 0, 0};  // camera space: x, y, depth ahead
  float padding0 = 0;
  float opacity = 0;                 // this layer's final opacity
  float padding1[3] = {0, 0, 0};
  float rightWorld[3] = {0, 0, 0};   // unit right axis times drawn width
  float padding2 = 0;
  float projectionX = 0;             // 1.9626106 ÷ (drawable width ÷ max(1, drawable height))
  float padding3[3] = {0, 0, 0};
  float upWorld[3] = {0, 0, 0};      // unit up axis times drawn height
  float padding4 = 0;
  float projectionY = 0;             // always 1.9626106
  float padding5[3] = {0, 0, 0};

  std::array<std::uint8_t, 96> bytes() const;
};
static_assert(sizeof(WarpBubbleUniforms) == 96);
static_assert(offsetof(WarpBubbleUniforms, opacity) == 16);
static_assert(offsetof(WarpBubbleUniforms, rightWorld) == 32);
static_assert(offsetof(WarpBubbleUniforms, projectionX) == 48);
static_assert(offsetof(WarpBubbleUniforms, upWorld) == 64);
static_assert(offsetof(WarpBubbleUniforms, projectionY) == 80);

// Fragment bytes 1 of the tile pass: 32 bytes.
struct WarpGalleryTileFragmentUniforms {
  float blur = 0;           // blur radius factor
  float aspect = 0;         // body bitmap width ÷ height
  float smear[2] = {0, 0};  // hyperspace motion smear in tile units
  float bloom = 0;          // finale bloom, 0...0.6
  float expand = 1;         // quad enlargement (≥ 1) that leaves room for the smear
  float hazeLodBias = -1;   // mip bias for haze; −1 means none
  float padding = 0;

  std::array<std::uint8_t, 32> bytes() const;
};
static_assert(sizeof(WarpGalleryTileFragmentUniforms) == 32);
static_assert(offsetof(WarpGalleryTileFragmentUniforms, smear) == 8);
static_assert(offsetof(WarpGalleryTileFragmentUniforms, bloom) == 16);
static_assert(offsetof(WarpGalleryTileFragmentUniforms, expand) == 20);
static_assert(offsetof(WarpGalleryTileFragmentUniforms, hazeLodBias) == 24);

// Fragment bytes 0 of the background pass: scene time, 1.0, drawable width and height in pixels.
struct WarpGalleryBackgroundUniforms {
  float sceneTime = 0;
  float one = 1;
  float drawableSize[2] = {0, 0};

  std::array<std::uint8_t, 16> bytes() const;
};
static_assert(sizeof(WarpGalleryBackgroundUniforms) == 16);

// The tile quad, drawn as a triangle strip: four vertices of position (x, y) then texture
// coordinate (u, v), 16 bytes each.
inline constexpr std::array<float, 16> kWarpQuadVertices = {
    -0.5f, -0.5f, 0.0f, 1.0f,  //
    0.5f,  -0.5f, 1.0f, 1.0f,  //
    -0.5f, 0.5f,  0.0f, 0.0f,  //
    0.5f,  0.5f,  1.0f, 0.0f,
};
std::array<std::uint8_t, 64> warpQuadVertexBytes();

}  // namespace pandrel::warp
