/*
 * Finds a decoded picture by comparing its bytes with the stored keys, and on a miss decodes with
 * the mutex released, then locks again to store the result. List order is recency order and cost_
 * is the sum of the entries' pixel sizes, so code that adds or drops an entry must adjust both. A
 * view's state sits in front and skips the cache while its bytes are unchanged.
 */
#include "stamps/contact_avatar_cache.h"

#include <algorithm>

#include "shared_card_image_decoder.h"

namespace pandrel::screens::stamps {

ContactAvatarCache::ContactAvatarCache(std::size_t byteCap, Decoder decoder)
    : byteCap_(byteCap), decoder_(std::move(decoder)) {}

ContactAvatarCache& ContactAvatarCache::shared() {
  static ContactAvatarCache cache;
  return cache;
}

QImage ContactAvatarCache::image(const QByteArray& bytes) {
  if (bytes.isEmpty()) return {};
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == bytes; });
    if (found != entries_.end()) {
      // Splicing relinks the node without copying it, and the iterator stays valid for the return
      // below.
      entries_.splice(entries_.begin(), entries_, found);
      return found->second;
    }
  }
  ++decodeAttempts_;
  QImage image = decoder_(bytes);
  if (image.isNull()) return image;
  // Only pixels are counted, not the key's bytes: 512 x 512 at 4 bytes each is 1 MiB, so sixteen
  // such pictures fill the default cap.
  const auto cost = static_cast<std::size_t>(image.sizeInBytes());
  std::lock_guard lock(mutex_);
  if (cost > byteCap_) return image;  // too large to keep: served, not cached
  // Another thread may have decoded the same bytes meanwhile: keep one entry.
  auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == bytes; });
  if (found != entries_.end()) return found->second;
  entries_.emplace_front(bytes, image);
  cost_ += cost;
  // The new entry is at the front and fits the cap alone, so the loop ends before reaching it.
  while (cost_ > byteCap_) {
    cost_ -= static_cast<std::size_t>(entries_.back().second.sizeInBytes());
    entries_.pop_back();
  }
  return image;
}

std::size_t ContactAvatarCache::entryCount() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ContactAvatarCache::costInBytes() const {
  std::lock_guard lock(mutex_);
  return cost_;
}

QImage ContactAvatarCache::decodeContactAvatar(const QByteArray& bytes) {
  if (bytes.isEmpty()) return {};
  const std::optional<sharedcard::SharedCardImage> decoded = sharedcard::SharedCardImageDecoder::decode(
      std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), kMaximumDecodedSide);
  if (!decoded) return {};
  const QImage pixels(decoded->rgba.data(), decoded->width, decoded->height, decoded->width * 4,
                      QImage::Format_RGBA8888);
  return pixels.convertToFormat(QImage::Format_ARGB32_Premultiplied);  // a copy that owns its pixels
}

void CachedContactAvatarState::refresh(const QByteArray& avatarData) {
  if (avatarData == decodedAvatarData_) return;
  // Stored before the outcome is known, so this view does not retry bytes that fail to decode.
  decodedAvatarData_ = avatarData;
  avatarImage_ = cache_->image(avatarData);
}

}  // namespace pandrel::screens::stamps
