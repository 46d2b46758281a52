// The draw list: which tiles are drawn, their opacity, text fade, focus, blur, haze and order.
#include <gtest/gtest.h>

#include <cmath>

#include "core/warp_draw_list.h"
#include "core/warp_gallery_test_support.h"

namespace pandrel::warp {
namespace {

using testing::stagedTile;

// The span in the result points into the caller's vector, so that vector must stay alive and
// unresized until the list is built. The scene fade is set to 1 because its default of 0 would
// hide the scene.
WarpDrawListInputs inputsFor(const std::vector<WarpGalleryTile>& tiles) {
  WarpDrawListInputs in;
  in.tiles = tiles;
  in.currentSceneFade = 1;
  in.drawableWidth = 1600;
  in.drawableHeight = 1000;
  return in;
}

std::vector<WarpGalleryDrawState> build(const WarpDrawListInputs& in) {
  std::vector<WarpGalleryDrawState> list;
  buildWarpDrawList(in, list);
  return list;
}

// Matches on the world-space depth in centerWorld, not on the sort key `depth`, since focus moves
// the sort key while the tile's world position stays put. The pointer refers into `list` and is
// null when no entry matches.
const WarpGalleryDrawState* entry(const std::vector<WarpGalleryDrawState>& list, float depth, int layer) {
  for (const auto& e : list) {
    if (std::fabs(e.uniforms.centerWorld[2] - depth) < 1e-4f && e.layerOrder == layer) return &e;
  }
  return nullptr;
}

float length(const float (&v)[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

TEST(WarpDrawListTest, NearEndAndNewbornTilesAreSkipped) {
  std::vector<WarpGalleryTile> tiles = {stagedTile(0.4f, 0.3f, 0.82f)};
  EXPECT_TRUE(build(inputsFor(tiles)).empty());

  tiles = {stagedTile(0.4f, 0.3f, 4.0f)};
  tiles[0].bornAtFieldTime = 10.0f;
  auto in = inputsFor(tiles);
  in.fieldTime = 10.0f;
  EXPECT_TRUE(build(in).empty());
  // At age zero the tile is left out altogether rather than listed with zero opacity; 0.55 s after
  // its birth it has reached half opacity.
  in.fieldTime = 10.55f;
  const auto list = build(in);
  ASSERT_FALSE(list.empty());
  EXPECT_NEAR(list[0].uniforms.opacity, 0.5f, 1e-4);
}

TEST(WarpDrawListTest, HyperspaceDrawsUnwrappedAndDropsTheNearest) {
  // Without wrapping, 0.01 is too near and 12.0 too far, which leaves the middle tile. With
  // wrapping, 12.0 comes back one tunnel length of 8.78 nearer.
  const std::vector<WarpGalleryTile> tiles = {stagedTile(0.4f, 0.3f, 0.01f), stagedTile(0.4f, 0.3f, 12.0f),
                                              stagedTile(0.4f, 0.3f, 5.0f)};
  auto in = inputsFor(tiles);
  in.hyperspace = true;
  auto list = build(in);
  ASSERT_EQ(list.size(), 2u);  // only the tile at 5.0, body and text
  EXPECT_EQ(list[0].uniforms.centerWorld[2], 5.0f);

  in.hyperspace = false;  // wrapped, 12.0 lands at 3.22 and is drawn
  list = build(in);
  EXPECT_NE(entry(list, warpWrappedDepth(12.0f), 0), nullptr);
}

TEST(WarpDrawListTest, TextFadesWithProjectedHeight) {
  struct Case {
    float worldHeight, depth;
    bool hasText;
    float textFade;
  };
  // With the 1.9626 focal factor and 1000 pixels of drawable height, these tiles project to about
  // 24.5, 15.8 and 10.9 pixels: text nearly full, text faint, and no text entry at all.
  const Case cases[] = {{0.2f, 8.0f, true, 0.996f}, {0.145f, 9.0f, true, 0.139f}, {0.1f, 9.0f, false, 0}};
  for (const auto& c : cases) {
    const std::vector<WarpGalleryTile> tiles = {stagedTile(0.4f, 0.3f, c.depth, c.worldHeight)};
    const auto list = build(inputsFor(tiles));
    const auto* body = entry(list, c.depth, 0);
    ASSERT_NE(body, nullptr);
    const auto* text = entry(list, c.depth, 1);
    EXPECT_EQ(text != nullptr, c.hasText) << c.worldHeight;
    if (text) {
      // Dividing by the body's opacity cancels the fades that body and text share, so the text
      // fade is checked alone.
      EXPECT_NEAR(text->uniforms.opacity / body->uniforms.opacity, c.textFade, 1e-3) << c.worldHeight;
      EXPECT_EQ(text->texture, tiles[0].asset.text.texture);
    }
    EXPECT_EQ(body->texture, tiles[0].asset.body.texture);
  }
}

TEST(WarpDrawListTest, FullFocusEnlargesStraightensAndFrontsTheFocusedTile) {
  const std::vector<WarpGalleryTile> tiles = {stagedTile(0.5f, -0.6f, 7.0f), stagedTile(-0.3f, 0.4f, 5.0f),
                                              stagedTile(0.2f, 0.8f, 1.0f)};
  // Both lists name tile 0 as focused and differ just in progress, so any difference between them
  // comes from the focus amount.
  auto rest = inputsFor(tiles);
  rest.focusedTile = 0;
  rest.focusProgress = 0;
  auto focused = rest;
  focused.focusProgress = 1;
  const auto restList = build(rest);
  const auto list = build(focused);

  // The focused tile: drawn as if 1.5 times taller with 0.4 of its tilt and roll.
  std::vector<WarpGalleryTile> scaled = {tiles[0]};
  scaled[0].worldHeight *= 1.5f;
  auto reference = inputsFor(scaled);
  reference.framing.tiltStrength *= 0.4f;
  reference.framing.rollStrength *= 0.4f;
  const auto expected = build(reference);
  const auto* f = entry(list, 7.0f, 0);
  const auto* e = entry(expected, 7.0f, 0);
  ASSERT_TRUE(f && e);
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(f->uniforms.rightWorld[a], e->uniforms.rightWorld[a], 1e-6) << a;
    EXPECT_NEAR(f->uniforms.upWorld[a], e->uniforms.upWorld[a], 1e-6) << a;
  }
  // Tilt and roll turn the up vector without changing its length, so this checks the enlargement
  // separately from the straightening.
  EXPECT_NEAR(length(f->uniforms.upWorld), 0.3f, 1e-6);
  EXPECT_EQ(f->fragment.blur, 0.0f);  // far blur at 7 is gone
  // Focus brings the tile to the front through the sort key: it drops to 0.02 although centerWorld
  // still says 7.0, which is why entry() can find the tile by its old depth.
  EXPECT_NEAR(f->depth, 0.02f, 1e-6);
  EXPECT_EQ(list.back().depth, f->depth);  // drawn last: in front

  for (float depth : {5.0f, 1.0f}) {
    const auto* dimmed = entry(list, depth, 0);
    const auto* normal = entry(restList, depth, 0);
    ASSERT_TRUE(dimmed && normal);
    // Unfocused tiles are dimmed to 0.38 of their own opacity, and the focus blur is added to what
    // they already have: the tile at 1.0 goes from 0.033 to 0.083.
    EXPECT_NEAR(dimmed->uniforms.opacity, normal->uniforms.opacity * 0.38f, 1e-6) << depth;
    EXPECT_NEAR(dimmed->fragment.blur, normal->fragment.blur + 0.05f, 1e-6) << depth;
  }
  EXPECT_NEAR(entry(restList, 1.0f, 0)->fragment.blur, 0.033f, 1e-6);  // near blur (1.15 − 1) × 0.22
}

TEST(WarpDrawListTest, HazeAtDepthSixFollowsTheBlurQuality) {
  const std::vector<WarpGalleryTile> tiles = {stagedTile(0.4f, 0.3f, 6.0f)};
  auto in = inputsFor(tiles);
  auto list = build(in);
  // Depth 6.0 lies before 6.2, where far blur begins, so there is no blur and the bias of −1 means
  // haze is off. The mip-only quality has no such off state here and gives 0.
  EXPECT_EQ(list[0].fragment.blur, 0.0f);
  EXPECT_EQ(list[0].fragment.hazeLodBias, -1.0f);
  in.blurQuality = WarpGalleryProfile::BlurQuality::mipOnly;
  list = build(in);
  EXPECT_EQ(list[0].fragment.hazeLodBias, 0.0f);

  // Far haze grows with the blur in pixels, and is off while a tile is focused (disc blur).
  const std::vector<WarpGalleryTile> far = {stagedTile(0.4f, 0.3f, 9.0f, 0.3f)};
  auto farIn = inputsFor(far);
  farIn.drawableHeight = 4000;
  // P is the tile's height in pixels, about 130.8. The blur is 2.8 × 0.012 = 0.0336 of that
  // height, so the blur's diameter is about 8.8 pixels and the expected bias is log2(8.8) − 0.5,
  // about 2.64.
  const float P = 0.3f * 1.9626106f / 9.0f * 4000 * 0.5f;
  const float blur = (9.0f - 6.2f) * 0.012f;
  EXPECT_NEAR(build(farIn)[0].fragment.hazeLodBias, std::log2(P * 2 * blur) - 0.5f, 1e-4);
  // Index 5 does not exist in this one-tile list, so no tile is the focused one, yet the focus
  // progress still turns the haze off.
  farIn.focusedTile = 5;
  farIn.focusProgress = 0.5f;
  EXPECT_EQ(build(farIn)[0].fragment.hazeLodBias, -1.0f);
}

TEST(WarpDrawListTest, OrderIsFarToNearWithBodyBeforeTextAtOneDepth) {
  std::vector<WarpGalleryTile> tiles = {stagedTile(0.4f, 0.3f, 3.0f), stagedTile(-0.4f, 0.3f, 6.0f),
                                        stagedTile(0.4f, -0.3f, 3.0f), stagedTile(0.1f, 0.9f, 2.0f)};
  const auto list = build(inputsFor(tiles));
  ASSERT_EQ(list.size(), 8u);
  for (std::size_t i = 1; i < list.size(); ++i) {
    // Equal layers are allowed at one depth because two tiles can share it; what must not happen
    // is a text entry coming before a body at that depth.
    EXPECT_TRUE(list[i - 1].depth > list[i].depth ||
                (list[i - 1].depth == list[i].depth && list[i - 1].layerOrder <= list[i].layerOrder))
        << i;
  }
  EXPECT_EQ(list[0].layerOrder, 0);
  EXPECT_EQ(list[1].layerOrder, 1);
  EXPECT_EQ(list[2].layerOrder, 0);  // the two tiles at 3.0: both bodies, then both texts
  EXPECT_EQ(list[3].layerOrder, 0);
  EXPECT_EQ(list[4].layerOrder, 1);
  EXPECT_GE(list.capacity(), 8u);
}

TEST(WarpDrawListTest, HyperspaceSmearStretchesTheQuadAwayFromTheCentre) {
  const std::vector<WarpGalleryTile> tiles = {stagedTile(0.8f, 0.0f, 2.0f), stagedTile(0.0f, 0.0f, 3.0f)};
  auto in = inputsFor(tiles);
  in.hyperspace = true;
  // 7.4 is the finale's top speed, so the smear scale is 0.407, the largest the ramp reaches.
  in.smearScale = 7.4f * 0.055f;
  in.smearStrength = 1.0f;
  in.bloom = 0.6f;
  const auto list = build(in);
  const auto* side = entry(list, 2.0f, 0);
  const auto* centre = entry(list, 3.0f, 0);
  ASSERT_TRUE(side && centre);
  EXPECT_GT(side->fragment.smear[0], 0.0f);
  // The tile lies on the horizontal axis through the centre, so its outward direction has no
  // vertical part.
  EXPECT_EQ(side->fragment.smear[1], 0.0f);
  EXPECT_LE(std::fabs(side->fragment.smear[0]) * side->fragment.aspect, 2.4f + 1e-5f);  // clamped length
  // Smear is measured in quad widths, and multiplying by the aspect turns it into heights for the
  // clamp above. The quad grows by the smear on both sides: a smear of 0.5 would give an expand of
  // 2.
  EXPECT_EQ(side->fragment.expand, 1 + 2 * std::fabs(side->fragment.smear[0]));
  EXPECT_NEAR(length(side->uniforms.rightWorld), 0.2f * 2.4f * side->fragment.expand, 1e-5);
  // A tile exactly at the centre has no outward direction, so it must stay unsmeared and
  // unexpanded even at full strength.
  EXPECT_EQ(centre->fragment.expand, 1.0f);
  EXPECT_EQ(side->fragment.bloom, 0.6f);
}

}  // namespace
}  // namespace pandrel::warp
