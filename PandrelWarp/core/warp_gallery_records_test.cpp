// Tuning, the visibility by depth, the standard profile, the shader records' bytes and the
// renderer's error texts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/warp_draw_list.h"
#include "core/warp_gallery_profile.h"
#include "core/warp_gallery_records.h"
#include "core/warp_gallery_renderer_error.h"
#include "core/warp_gallery_test_support.h"

namespace pandrel::warp {
namespace {

// Rebuilds a float from four bytes, low byte first, with shifts instead of a memory copy, so the
// check does not depend on the host's byte order.
template <std::size_t N>
float floatAt(const std::array<std::uint8_t, N>& bytes, std::size_t offset) {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4; ++i) word |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
  return std::bit_cast<float>(word);
}

TEST(WarpGalleryTuningTest, SinglePrecisionLengths) {
  EXPECT_EQ(WarpGalleryTuning::tunnelLength, 8.780001f);
  // In single precision this sum rounds to the float just above 1.8f, so exact equality needs the
  // literal 1.8000001f.
  EXPECT_EQ(WarpGalleryTuning::finaleFlashPointSeconds + 0.35f, 1.8000001f);
}

TEST(WarpGalleryFieldTest, DepthOpacityEasesInAndOutAtTheTunnelEnds) {
  struct Case {
    float depth;
    float expected;
  };
  // The values of 0.5 sit halfway along each ramp: (0.92 − 0.82) ÷ 0.2 = 0.5 and (8.9 − 9.6) ÷
  // −1.4 = 0.5, and smoothstep gives 0.25 × 2 = 0.5. NaN fails the comparisons in the clamp and so
  // ends as 0.
  const Case cases[] = {
      {0.5f, 0},   {0.82f, 0}, {0.92f, 0.5f}, {1.02f, 1}, {4.0f, 1},
      {8.2f, 1},   {8.9f, 0.5f}, {9.6f, 0},   {12.0f, 0}, {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(WarpGalleryField::depthOpacity(c.depth), c.expected, 2e-5) << c.depth;
  }
}

TEST(WarpGalleryFieldTest, WrappedDepthStaysInsideTheTunnel) {
  // Covers the near end itself, both sides of the tunnel and several turns away. For −30 the
  // shifted depth is −30.82, floor(−30.82 ÷ 8.78) is −4, and −30.82 + 35.12 + 0.82 gives 5.12.
  const float cases[] = {0.82f, 0.5f, 9.7f, -30.0f, 4.0f, 100.0f};
  for (float raw : cases) {
    const float d = warpWrappedDepth(raw);
    EXPECT_GE(d, 0.82f) << raw;
    // The slack allows for rounding when the near depth is added back.
    EXPECT_LT(d, 9.6f + 1e-5f) << raw;
    // Folding may move a depth only by whole tunnel lengths, so this quotient must be close to an
    // integer; for −30 it is 35.12 ÷ 8.78 = 4.
    const float turns = (d - raw) / 8.780001f;  // whole tunnel lengths apart
    EXPECT_NEAR(turns, std::round(turns), 1e-3) << raw;
  }
  EXPECT_EQ(warpWrapIndex(0.82f), 0);
  // Just before the near end the quotient is slightly negative; floor makes it −1, where a plain
  // cast to int would give 0 and miss the wrap.
  EXPECT_EQ(warpWrapIndex(0.81f), -1);
  EXPECT_EQ(warpWrapIndex(9.61f), 1);
  // NaN fails both range comparisons and takes the early return, so it is never cast to int.
  EXPECT_EQ(warpWrapIndex(std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST(WarpGalleryProfileTest, Standard) {
  const auto p = WarpGalleryProfile::standard();
  EXPECT_EQ(p.slotCount, 44);
  EXPECT_EQ(p.textureCacheCap, 160);
  EXPECT_EQ(p.prewarmCap, 96);
  EXPECT_EQ(p.blurQuality, WarpGalleryProfile::BlurQuality::bokehDisc);
  const WarpGalleryProfile::Framing expected{1.92f, 1.376f, 0.25f, 0.145f, 0.315f, 0.16f, 0.05f};
  EXPECT_EQ(p.framing, expected);
}

TEST(WarpGalleryRecordsTest, TileRecordsAtTheirOffsets) {
  // A tile drawn at centre (0.3, −0.2) and depth 4: spreads of 1 put the disc place on the centre.
  WarpGalleryTile tile = testing::stagedTile(0.3f, -0.2f, 4.0f);
  WarpDrawListInputs in;
  in.tiles = std::span<const WarpGalleryTile>(&tile, 1);
  in.currentSceneFade = 0.75f;
  in.framing.spreadX = 1;
  in.framing.spreadY = 1;
  in.drawableWidth = 1600;
  in.drawableHeight = 1000;
  std::vector<WarpGalleryDrawState> list;
  buildWarpDrawList(in, list);
  // Stops the test here on an empty list, because front() on an empty vector is undefined.
  ASSERT_FALSE(list.empty());
  const WarpGalleryDrawState& body = list.front();
  ASSERT_EQ(body.layerOrder, 0);

  const auto u = body.uniforms.bytes();
  EXPECT_EQ(floatAt(u, 0), 0.3f);
  EXPECT_EQ(floatAt(u, 4), -0.2f);
  EXPECT_EQ(floatAt(u, 8), 4.0f);
  // Depth 4 lies between 1.02 and 8.2, where the depth visibility is 1, so the scene fade of 0.75
  // arrives unreduced.
  EXPECT_EQ(floatAt(u, 16), 0.75f);
  EXPECT_EQ(floatAt(u, 16), body.uniforms.opacity);
  EXPECT_EQ(floatAt(u, 32), body.uniforms.rightWorld[0]);
  // The drawable is 1600 by 1000, an aspect of 1.6. Only the horizontal factor is divided by it,
  // which keeps shapes from stretching on a wide drawable.
  EXPECT_EQ(floatAt(u, 48), 1.9626106f / 1.6f);
  // Offset 72 is the third float of the vector that starts at 64: 64 + 4 × 2.
  EXPECT_EQ(floatAt(u, 72), body.uniforms.upWorld[2]);
  EXPECT_EQ(floatAt(u, 80), 1.9626106f);
  // The record holds 24 floats and 12 of them carry fields; these are the other 12, which must
  // stay zero.
  for (std::size_t pad : {12u, 20u, 24u, 28u, 44u, 52u, 56u, 60u, 76u, 84u, 88u, 92u}) EXPECT_EQ(floatAt(u, pad), 0) << pad;

  WarpGalleryTileFragmentUniforms fragment;
  fragment.blur = 0.01f;
  fragment.aspect = 2.4f;
  fragment.smear[0] = 0.5f;
  fragment.smear[1] = -0.25f;
  fragment.bloom = 0.6f;
  fragment.expand = 2.0f;
  fragment.hazeLodBias = 1.5f;
  const auto fb = fragment.bytes();
  // The values all differ, so two swapped fields would fail. The last one is the padding that
  // bytes() never writes.
  const float expected[] = {0.01f, 2.4f, 0.5f, -0.25f, 0.6f, 2.0f, 1.5f, 0};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(floatAt(fb, 4 * i), expected[i]) << i;
  EXPECT_EQ(floatAt(body.fragment.bytes(), 24), -1.0f);  // depth 4: no haze
}

TEST(WarpGalleryRecordsTest, BackgroundAndQuadBytes) {
  WarpGalleryBackgroundUniforms background;
  background.sceneTime = 2.5f;
  background.drawableSize[0] = 1440;
  background.drawableSize[1] = 900;
  const auto b = background.bytes();
  EXPECT_EQ(floatAt(b, 0), 2.5f);
  // This field was not set above, so the 1 comes from its default.
  EXPECT_EQ(floatAt(b, 4), 1.0f);
  EXPECT_EQ(floatAt(b, 8), 1440.0f);
  EXPECT_EQ(floatAt(b, 12), 900.0f);

  const auto q = warpQuadVertexBytes();
  // v runs against y: the vertices at y = −0.5 have v = 1 and those at y = 0.5 have v = 0.
  const float expected[16] = {-0.5f, -0.5f, 0, 1, 0.5f, -0.5f, 1, 1, -0.5f, 0.5f, 0, 0, 0.5f, 0.5f, 1, 0};
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(floatAt(q, 4 * i), expected[i]) << i;
}

TEST(WarpGalleryRendererErrorTest, Descriptions) {
  using Kind = WarpGalleryRendererError::Kind;
  struct Case {
    Kind kind;
    const char* name;
    const char* description;
  };
  const Case cases[] = {
      {Kind::missingFunction, "warpGalleryTileVertex", "Missing warp gallery Metal function: warpGalleryTileVertex."},
      {Kind::missingDevice, "", "Could not access a Metal device for the warp gallery."},
      {Kind::missingLibrary, "", "Could not load the Metal shader library for the warp gallery."},
      {Kind::pipelineCreation, "", "Failed to create the warp gallery render pipelines."},
      {Kind::bufferCreation, "", "Failed to create the warp gallery vertex buffer."},
      {Kind::samplerCreation, "", "Failed to create the warp gallery sampler state."},
  };
  for (const auto& c : cases) {
    const WarpGalleryRendererError error(c.kind, c.name);
    EXPECT_EQ(error.description(), c.description);
    // what() returns a C string, so the characters have to be compared, not the pointers.
    EXPECT_STREQ(error.what(), c.description);
  }
}

TEST(WarpTunnelMessageTest, NonBlankKeepsOrderAndText) {
  auto messages = testing::numberedMessages(3);
  messages[0].text = " \t\n";
  messages[1].text = "  word  ";
  // Unicode spaces count as blank too, so this message is dropped like the one holding only ASCII
  // whitespace.
  messages[2].text = "\u3000\u00a0";  // ideographic and no-break spaces only
  messages.push_back(testing::numberedMessages(4)[3]);
  const auto kept = WarpTunnelMessage::nonBlank(messages);
  ASSERT_EQ(kept.size(), 2u);
  // Filtering does not trim: the spaces around the word are kept.
  EXPECT_EQ(kept[0].text, "  word  ");
  EXPECT_EQ(kept[1].id, "m3");
  EXPECT_TRUE(WarpTunnelMessage::nonBlank({}).empty());
  // A group built from nullopt must stay distinct from the direct chat.
  EXPECT_NE(WarpTunnelChat::group(std::nullopt), WarpTunnelChat::direct());
}

}  // namespace
}  // namespace pandrel::warp
