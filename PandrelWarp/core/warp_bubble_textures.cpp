/*
 * Turns message bitmaps into pairs of textures and keeps them in a map by message id, beside a
 * list of ids in insertion order that decides eviction. New entries come in through asset(), which
 * trims after each insertion; prewarm() calls it ahead of need so that later requests hit the map.
 * The map and the list must change together, since trim() finds its victims through the list.
 */
#include "core/warp_bubble_textures.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace pandrel::warp {

namespace {
constexpr int kPrewarmUploadsPerFrame = 4;
constexpr double kPrewarmBudgetSeconds = 0.0025;
}  // namespace

WarpBitmap::WarpBitmap(int width, int height) : width_(width), height_(height) {
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) {
    throw std::invalid_argument("warp bitmap size out of range: " + std::to_string(width) + " x " +
                                std::to_string(height));
  }
  // Zero bytes are transparent black. At the largest size the buffer takes 2^30 bytes.
  pixels_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
}

WarpBubbleTextureCache::WarpBubbleTextureCache(int cap, WarpBubbleImagesFunction bubbleImages,
                                               std::shared_ptr<WarpTextureFactory> factory)
    : cap_(cap), bubbleImages_(std::move(bubbleImages)), factory_(std::move(factory)) {
  // Tests the member, as the parameter has already been moved from. An empty bitmap function is
  // accepted and makes asset() return none on a miss.
  if (!factory_) throw std::invalid_argument("warp texture cache needs a texture factory");
}

std::optional<WarpBubbleTexture> WarpBubbleTextureCache::makeTexture(const std::shared_ptr<const WarpBitmap>& image) {
  if (!image) return std::nullopt;
  auto texture = factory_->makeTexture(*image);
  if (!texture) return std::nullopt;
  return WarpBubbleTexture{std::move(texture),
                           WarpSize{static_cast<double>(image->width()), static_cast<double>(image->height())}};
}

std::optional<WarpBubbleAsset> WarpBubbleTextureCache::asset(const WarpTunnelMessage& message) {
  if (auto hit = entries_.find(message.id); hit != entries_.end()) return hit->second;
  if (!bubbleImages_) return std::nullopt;
  const std::optional<WarpBubbleImages> images = bubbleImages_(message);
  if (!images) return std::nullopt;
  // Both textures must exist before anything is stored, so a failure leaves the cache as it was
  // and the next call tries again.
  auto body = makeTexture(images->body);
  if (!body) return std::nullopt;
  auto text = makeTexture(images->text);
  if (!text) return std::nullopt;
  WarpBubbleAsset made{std::move(*body), std::move(*text)};
  // Stores a copy, so `made` can still be returned when a cap of 0 makes trim() evict the entry at
  // once.
  entries_.emplace(message.id, made);
  order_.push_back(message.id);
  trim();
  return made;
}

void WarpBubbleTextureCache::trim() {
  std::size_t evicted = 0;
  // A negative cap counts as 0; cast directly, it would become a huge limit.
  while (entries_.size() > static_cast<std::size_t>(std::max(cap_, 0)) && evicted < order_.size()) {
    entries_.erase(order_[evicted]);
    ++evicted;
  }
  order_.erase(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(evicted));
}

int WarpBubbleTextureCache::prewarm(const std::vector<WarpTunnelMessage>& pool, int cursor, int prewarmCap,
                                    const runtime::Clock& clock) {
  const int count = static_cast<int>(pool.size());
  if (count == 0 || prewarmCap < 1) return 0;
  const int budget = std::min(count, prewarmCap);
  const runtime::Instant start = clock.now();
  // Brings any cursor into range: -1 in a pool of 10 starts at 9.
  const int first = ((cursor % count) + count) % count;
  int uploads = 0;
  for (int i = 0;; ++i) {
    // Checked only between messages, so one already started may overrun the budget.
    if (runtime::secondsOf(clock.now() - start) >= kPrewarmBudgetSeconds) break;
    const WarpTunnelMessage& message = pool[static_cast<std::size_t>((first + i) % count)];
    if (!contains(message.id)) {
      (void)asset(message);
      ++uploads;
    }
    if (!(i + 1 < budget && uploads < kPrewarmUploadsPerFrame)) break;
  }
  return uploads;
}

}  // namespace pandrel::warp
