// One tile in flight and one draw command of a frame.
#pragma once

#include <memory>

#include "core/warp_bubble_textures.h"
#include "core/warp_gallery_records.h"
#include "core/warp_tunnel_message.h"

namespace pandrel::warp {

struct WarpGalleryTile {
  float nx = 0, ny = 0;       // place on the unit disc; times spreadX / spreadY when drawn
  float baseZ = 0;            // world depth fixed at creation; depth ahead = baseZ − camZ, wrapped
  float worldHeight = 0;      // height at scale 1
  float yawBias = 0, pitchBias = 0;  // 0.4...1.0, factors on the tilt
  float rollBias = 0;         // −1...1, factor on the roll
  int wrapIndex = 0;          // wraps around the tunnel so far
  WarpTunnelMessage message;
  WarpBubbleAsset asset;
  float bornAtFieldTime = 0;  // drives the 1.1 s birth fade
  float fade = 1;             // extra opacity factor, never changed
};

struct WarpGalleryDrawState {
  std::shared_ptr<const WarpTexture> texture;
  WarpBubbleUniforms uniforms;
  WarpGalleryTileFragmentUniforms fragment;
  float depth = 0;     // sort key: far to near
  int layerOrder = 0;  // 0 body, 1 text overlay
};

}  // namespace pandrel::warp
