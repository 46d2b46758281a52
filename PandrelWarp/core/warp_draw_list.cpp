/*
 * Turns the gallery's tiles into draw records sorted from far to near. Factors common to the frame
 * come first; then each tile gets its depth and opacity, which may drop it, followed by its size,
 * smear, orientation and blur. A tile yields a body record and, when it appears large enough, a
 * text record sharing its placement. The output vector is cleared and refilled, so a caller can
 * reuse its storage.
 */
#include "core/warp_draw_list.h"

#include <algorithm>
#include <cmath>

namespace pandrel::warp {

namespace T = WarpGalleryTuning;

void buildWarpDrawList(const WarpDrawListInputs& in, std::vector<WarpGalleryDrawState>& out) {
  out.clear();
  out.reserve(in.tiles.size() * 2);

  const float W = in.drawableWidth;
  const float H = in.drawableHeight;
  const float aspect = W / std::max(1.0f, H);
  const float projectionX = kWarpFocalFactor / aspect;
  const float projectionY = kWarpFocalFactor;

  const float fp = in.focusProgress;
  // At full focus the other tiles keep 0.38 of their opacity, while the focused one is 1.5 times
  // as large with 0.4 of its tilt.
  const float othersDimming = 1.0f - 0.62f * fp;
  const float focusedScale = 1.0f + 0.5f * fp;
  const float focusedTilt = 1.0f - 0.6f * fp;
  const float othersExtraBlur = 0.05f * fp;
  const float focusedBlurFactor = 1.0f - fp;
  const bool mipOnly = in.blurQuality == WarpGalleryProfile::BlurQuality::mipOnly;
  const bool farHazeAllowed = fp <= 0.0f || mipOnly;
  const auto& framing = in.framing;

  for (std::size_t i = 0; i < in.tiles.size(); ++i) {
    const WarpGalleryTile& tile = in.tiles[i];
    float d = tile.baseZ - in.camZ;
    if (in.hyperspace) {
      // Depths are not wrapped here, so tiles at or behind the camera are dropped; this also keeps
      // the divisions by d away from zero.
      if (d <= 0.02f) continue;
    } else {
      d = warpWrappedDepth(d);
    }
    // The focus is an index into in.tiles, so it holds only for that exact order.
    const bool focused = in.focusedTile && *in.focusedTile == static_cast<int>(i);

    const float birth = warpSmoothstep(warpClamp01((in.fieldTime - tile.bornAtFieldTime) / 1.1f));
    float alpha = WarpGalleryField::depthOpacity(d) * in.currentSceneFade * birth * tile.fade;
    if (!focused) alpha *= othersDimming;
    // Written as a negation so that a NaN opacity is dropped too.
    if (!(alpha > 0.004f)) continue;

    const float k = focused ? focusedScale : 1.0f;
    const float r = static_cast<float>(tile.asset.body.textureSize.width / tile.asset.body.textureSize.height);
    const float w = tile.worldHeight * r * k;
    const float h = tile.worldHeight * k;
    const float cx = tile.nx * framing.spreadX - in.panX;
    const float cy = tile.ny * framing.spreadY - in.panY;

    float smearX = 0, smearY = 0, expand = 1;
    if (in.smearStrength > 0.001f) {
      const float q = in.smearScale / d;
      float vx = cx * q / w;
      float vy = -cy * q / h;
      // vx is a fraction of the width and vy of the height; multiplying vx by r measures both in
      // tile heights. Scaling both by one factor caps the length at 2.4 and keeps the direction.
      const float length = std::sqrt((vx * r) * (vx * r) + vy * vy);
      if (length > 2.4f) {
        vx *= 2.4f / length;
        vy *= 2.4f / length;
      }
      smearX = vx * in.smearStrength;
      smearY = vy * in.smearStrength;
      // Leaves room for the smear on both sides: a larger component of 0.3 gives 1.6 times the
      // size.
      expand = 1.0f + 2.0f * std::max(std::fabs(smearX), std::fabs(smearY));
    }

    const float t = focused ? focusedTilt : 1.0f;
    const float yaw = framing.tiltStrength * tile.nx * tile.yawBias * t;
    const float pitch = -tile.ny * framing.tiltStrength * tile.pitchBias * t;
    const float roll = tile.rollBias * framing.rollStrength * t;
    const float cy_ = std::cos(yaw), sy = std::sin(yaw);
    const float cp = std::cos(pitch), sp = std::sin(pitch);
    const float cr = std::cos(roll), sr = std::sin(roll);
    // A and B are perpendicular unit vectors from yaw and pitch; roll then turns them within their
    // own plane. With all angles 0, right is (1, 0, 0) and up is (0, 1, 0).
    const float A[3] = {cy_, 0.0f, -sy};
    const float B[3] = {sy * sp, cp, cy_ * sp};
    float right[3], up[3];
    for (int a = 0; a < 3; ++a) {
      right[a] = A[a] * cr + B[a] * sr;
      up[a] = B[a] * cr - A[a] * sr;
    }

    float blur = 0;
    if (d < T::nearBlurStart) {
      blur = std::min(0.075f, (T::nearBlurStart - d) * 0.22f);
    } else if (d > T::farBlurStart) {
      blur = std::min(0.075f, (d - T::farBlurStart) * 0.012f);
    }
    // Added after the cap of 0.075, so an unfocused tile can reach 0.125.
    blur = focused ? blur * focusedBlurFactor : blur + othersExtraBlur;

    const float p = h * kWarpFocalFactor / d;
    // Height in pixels, as the projected range of 2 spans H: p = 0.5 at H = 1000 gives 250.
    const float P = p * H * 0.5f;

    // Stays at -1 when no haze is computed; computed values are never negative. With P = 200 and
    // blur = 0.04, log2(16) - 0.5 gives 3.5.
    float haze = -1.0f;
    if ((d > T::farBlurStart && farHazeAllowed) || (d <= T::farBlurStart && mipOnly)) {
      haze = std::max(0.0f, std::log2(std::max(1.0f, P * 2.0f * blur)) - 0.5f);
    }

    // Moves only the sorting key towards 0.02 as focus grows, while the tile is still placed at d:
    // d = 3 at half focus sorts as 1.51.
    const float sortDepth = focused ? d + (0.02f - d) * fp : d;

    WarpGalleryDrawState body;
    body.texture = tile.asset.body.texture;
    auto& u = body.uniforms;
    u.centerWorld[0] = cx;
    u.centerWorld[1] = cy;
    u.centerWorld[2] = d;
    u.opacity = alpha;
    for (int a = 0; a < 3; ++a) {
      u.rightWorld[a] = right[a] * (w * expand);
      u.upWorld[a] = up[a] * (h * expand);
    }
    u.projectionX = projectionX;
    u.projectionY = projectionY;
    auto& f = body.fragment;
    f.blur = blur;
    f.aspect = r;
    f.smear[0] = smearX;
    f.smear[1] = smearY;
    f.bloom = in.bloom;
    f.expand = expand;
    f.hazeLodBias = haze;
    body.depth = sortDepth;
    body.layerOrder = 0;

    // Text fades in as p goes from 0.026 to 0.05; smaller tiles get no text record.
    const float g = warpSmoothstep(warpClamp01((p - 0.026f) / 0.024f));
    if (g > 0.02f) {
      // Must be copied before `body` is moved into the list.
      WarpGalleryDrawState text = body;
      text.texture = tile.asset.text.texture;
      text.uniforms.opacity = alpha * g;
      text.layerOrder = 1;
      out.push_back(std::move(body));
      out.push_back(std::move(text));
    } else {
      out.push_back(std::move(body));
    }
  }

  std::sort(out.begin(), out.end(), [](const WarpGalleryDrawState& a, const WarpGalleryDrawState& b) {
    if (a.depth != b.depth) return a.depth > b.depth;
    // A tile's two records share one depth, so this tie-break puts the text after its body.
    return a.layerOrder < b.layerOrder;
  });
}

}  // namespace pandrel::warp
