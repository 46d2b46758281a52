// Turns the tiles of a frame into the sorted draw list: per visible tile a body entry and, when the
// tile is tall enough on screen, a text entry, with their shader records; far to near.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/warp_gallery_profile.h"
#include "core/warp_gallery_tile.h"

namespace pandrel::warp {

// One over the tangent of 27 degrees: the focal factor of a 54-degree vertical field of view.
inline constexpr float kWarpFocalFactor = 1.9626106f;

struct WarpDrawListInputs {
  std::span<const WarpGalleryTile> tiles;
  float camZ = 0, panX = 0, panY = 0;
  std::optional<int> focusedTile;
  float focusProgress = 0;
  float fieldTime = 0;
  float currentSceneFade = 0;
  WarpGalleryProfile::BlurQuality blurQuality = WarpGalleryProfile::BlurQuality::bokehDisc;
  WarpGalleryProfile::Framing framing = WarpGalleryProfile::Framing::standard();
  float drawableWidth = 0, drawableHeight = 0;  // pixels
  // Hyperspace finale: depths are not wrapped and near tiles are dropped; the three values below
  // are 0 outside it.
  bool hyperspace = false;
  float smearScale = 0;  // finaleSpeed × 0.055
  float smearStrength = 0;
  float bloom = 0;
};

// Rebuilds `out` (cleared, room for two entries a tile reserved, no allocation per tile).
void buildWarpDrawList(const WarpDrawListInputs& in, std::vector<WarpGalleryDrawState>& out);

}  // namespace pandrel::warp
