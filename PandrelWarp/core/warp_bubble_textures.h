// The two bitmaps of a message tile, the textures made from them, and the renderer's bounded cache
// of those textures keyed by message id, with the prewarming that prepares them ahead of need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/warp_geometry.h"
#include "core/warp_tunnel_message.h"
#include "runtime/clock.h"

namespace pandrel::warp {

// An 8-bit RGBA image with premultiplied alpha, rows top to bottom, 4 × width bytes per row.
// Sizes run from 1 to 16384 pixels a side; the constructor throws std::invalid_argument otherwise.
class WarpBitmap {
 public:
  static constexpr int kMaxSide = 16384;
  WarpBitmap(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t bytesPerRow() const { return static_cast<std::size_t>(width_) * 4; }
  std::vector<std::uint8_t>& pixels() { return pixels_; }
  const std::vector<std::uint8_t>& pixels() const { return pixels_; }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> pixels_;
};

// The bubble body and the text overlay of one message, drawn by the bubble canvas layout.
struct WarpBubbleImages {
  std::shared_ptr<const WarpBitmap> body;
  std::shared_ptr<const WarpBitmap> text;
};

// The owner's bitmap function: the images of a message, or none when it cannot be shown now. Called
// on the main thread, possibly several times a frame.
using WarpBubbleImagesFunction = std::function<std::optional<WarpBubbleImages>(const WarpTunnelMessage&)>;

// A GPU texture; the renderer's factory says what it really is.
class WarpTexture {
 public:
  virtual ~WarpTexture() = default;
};

// Makes sampled textures from bitmaps: pixel values taken as they are (no sRGB decoding), first row
// at the top, read-only in shaders, with a full mip chain generated. Main thread only.
class WarpTextureFactory {
 public:
  virtual ~WarpTextureFactory() = default;
  // Null when the texture cannot be made; the reason is not reported.
  virtual std::shared_ptr<const WarpTexture> makeTexture(const WarpBitmap& image) = 0;
};

struct WarpBubbleTexture {
  std::shared_ptr<const WarpTexture> texture;
  WarpSize textureSize;  // pixel size of the bitmap it was made from
};

// A cache entry. Tiles keep their own copies, so a texture lives while a tile or the cache holds it.
struct WarpBubbleAsset {
  WarpBubbleTexture body;
  WarpBubbleTexture text;
};

// At most `cap` messages' textures, evicted first in, first out by insertion (a hit does not
// refresh an entry). The bitmap function and the factory must outlive the cache. Main thread only.
class WarpBubbleTextureCache {
 public:
  WarpBubbleTextureCache(int cap, WarpBubbleImagesFunction bubbleImages, std::shared_ptr<WarpTextureFactory> factory);

  // The cached asset of the message, or a new one made from its images and stored (then trimmed).
  // None, with nothing cached, when the bitmap function gives none or either texture fails.
  std::optional<WarpBubbleAsset> asset(const WarpTunnelMessage& message);

  // Prepares textures for the messages the selection will consider first: from pool position
  // `cursor` on, at most min(pool size, prewarmCap) messages looked at, at most four made (failures
  // count), and nothing started once 2.5 ms have passed on `clock`. Returns the number made or tried.
  int prewarm(const std::vector<WarpTunnelMessage>& pool, int cursor, int prewarmCap, const runtime::Clock& clock);

  bool contains(const std::string& id) const { return entries_.count(id) != 0; }
  std::size_t size() const { return entries_.size(); }
  const std::vector<std::string>& cacheOrder() const { return order_; }

 private:
  std::optional<WarpBubbleTexture> makeTexture(const std::shared_ptr<const WarpBitmap>& image);
  void trim();

  int cap_;
  WarpBubbleImagesFunction bubbleImages_;
  std::shared_ptr<WarpTextureFactory> factory_;
  std::unordered_map<std::string, WarpBubbleAsset> entries_;
  std::vector<std::string> order_;
};

}  // namespace pandrel::warp
