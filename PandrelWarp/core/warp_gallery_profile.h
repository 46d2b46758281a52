// What every part of the warp gallery shares: its tuning constants (32-bit floats), the visibility
// of a tile by depth, the profile with its framing, the motion policy and the finale kinds.
#pragma once

namespace pandrel::warp {

namespace WarpGalleryTuning {
inline constexpr float nearDepth = 0.82f;        // the near end of the tunnel (world units ahead)
inline constexpr float farDepth = 9.6f;          // the far end
inline constexpr float autoDriftSpeed = 0.72f;   // camera speed, world units per second
inline constexpr float nearBlurStart = 1.15f;    // nearer than this a tile is blurred
inline constexpr float farBlurStart = 6.2f;      // farther than this a tile is blurred
inline constexpr float fadeInDistance = 1.4f;    // fade-in span after the far end
inline constexpr float fadeOutDistance = 0.2f;   // fade-out span before the near end
inline constexpr float finaleTopSpeed = 7.4f;
inline constexpr float finaleRampSeconds = 1.35f;
inline constexpr float finaleFlashPointSeconds = 1.45f;
inline constexpr float finaleBloomMax = 0.6f;
// farDepth − nearDepth in single precision (8.780001).
inline constexpr float tunnelLength = farDepth - nearDepth;
}  // namespace WarpGalleryTuning

namespace WarpGalleryField {
// A tile's visibility at `depth`: 0 at and before the near end and at and beyond the far end, 1 from
// 1.02 to 8.2, smoothstep ramps between. NaN gives 0.
float depthOpacity(float depth);
}  // namespace WarpGalleryField

// t·t·(3 − 2t), and clamping to 0...1 with NaN taken as 0.
inline float warpSmoothstep(float t) { return t * t * (3.0f - 2.0f * t); }
inline float warpClamp01(float t) { return t > 0.0f ? (t < 1.0f ? t : 1.0f) : 0.0f; }

// The tunnel depth of a raw depth (baseZ − camZ): folded into nearDepth ≤ d < farDepth.
float warpWrappedDepth(float rawDepth);
// How many times a tile at raw depth `rawDepth` has wrapped: floor((rawDepth − 0.82) ÷ 8.78).
int warpWrapIndex(float rawDepth);

struct WarpGalleryProfile {
  enum class BlurQuality { bokehDisc, mipOnly };

  struct Framing {
    float spreadX;           // world offset at the rim of the placement disc, horizontally
    float spreadY;           // and vertically
    float centerHoleRadius;  // fraction of the disc kept empty around the axis
    float worldHeightMin;
    float worldHeightMax;
    float tiltStrength;  // yaw and pitch (radians) per unit of disc offset
    float rollStrength;  // largest roll (radians)

    static Framing standard() { return {1.92f, 1.376f, 0.25f, 0.145f, 0.315f, 0.16f, 0.05f}; }
    friend bool operator==(const Framing&, const Framing&) = default;
  };

  int slotCount;         // most tiles in flight
  int textureCacheCap;   // most messages with cached textures
  int prewarmCap;        // how far ahead of the cursor textures are prepared
  BlurQuality blurQuality;
  Framing framing;

  static WarpGalleryProfile standard() { return {44, 160, 96, BlurQuality::bokehDisc, Framing::standard()}; }
  friend bool operator==(const WarpGalleryProfile&, const WarpGalleryProfile&) = default;
};

struct WarpGalleryMotionPolicy {
  bool prefersReducedMotion = false;
  friend bool operator==(const WarpGalleryMotionPolicy&, const WarpGalleryMotionPolicy&) = default;
};

// `hyperspace`: the camera accelerates through the tiles and a flash follows; `dissolve`: the scene
// fades out while drifting.
enum class WarpGalleryFinaleStyle { hyperspace, dissolve };

}  // namespace pandrel::warp
