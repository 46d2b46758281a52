// Decoded contact pictures, shared by every avatar view of the process and keyed by the picture's
// bytes, so equal bytes decode once. The bytes come from the Contacts database and are not trusted:
// only JPEG and PNG are read, through the shared-card decoder (sharedcard/shared_card_image_decoder.h)
// with its bounds on pixels and memory, which judges the size from the header before anything is
// allocated; a picture is decoded scaled down to kMaximumDecodedSide. Bytes that do not decode are
// not remembered (a later view tries again). The cache holds at most `byteCap` bytes of decoded pixels, dropping the least
// recently used pictures first.
//
// Safe from any thread: one mutex guards the entries; decoding runs outside it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <utility>

#include <QByteArray>
#include <QImage>

namespace pandrel::screens::stamps {

class ContactAvatarCache {
 public:
  using Decoder = std::function<QImage(const QByteArray&)>;

  static constexpr int kMaximumDecodedSide = 512;
  static constexpr std::size_t kDefaultByteCap = 16 * 1024 * 1024;

  explicit ContactAvatarCache(std::size_t byteCap = kDefaultByteCap, Decoder decoder = decodeContactAvatar);
  ContactAvatarCache(const ContactAvatarCache&) = delete;
  ContactAvatarCache& operator=(const ContactAvatarCache&) = delete;

  // The process's cache, created on first use.
  static ContactAvatarCache& shared();

  // The picture of `bytes`: from the cache, else decoded (and cached when it decodes). A null image
  // for empty bytes (the cache is not touched) and for bytes that are no picture.
  QImage image(const QByteArray& bytes);

  std::size_t entryCount() const;
  std::size_t costInBytes() const;
  // How many times bytes have been handed to the decoder, over the cache's life.
  std::size_t decodeAttempts() const { return decodeAttempts_.load(); }

  // The bounded decode described above; null for anything that is not a JPEG or PNG within the
  // limits.
  static QImage decodeContactAvatar(const QByteArray& bytes);

 private:
  std::size_t byteCap_;
  Decoder decoder_;
  mutable std::mutex mutex_;
  std::list<std::pair<QByteArray, QImage>> entries_;  // most recently used first
  std::size_t cost_ = 0;
  std::atomic<std::size_t> decodeAttempts_ = 0;
};

// The avatar view's state: the bytes its picture was made from and that picture. refresh() decodes
// (through the cache) only when the bytes differ from the last ones, so a view decodes at most once
// per distinct byte array; a view starts with empty bytes and no picture.
class CachedContactAvatarState {
 public:
  explicit CachedContactAvatarState(ContactAvatarCache& cache = ContactAvatarCache::shared()) : cache_(&cache) {}

  void refresh(const QByteArray& avatarData);
  const QImage& avatarImage() const { return avatarImage_; }
  const QByteArray& decodedAvatarData() const { return decodedAvatarData_; }

 private:
  ContactAvatarCache* cache_;
  QByteArray decodedAvatarData_;
  QImage avatarImage_;
};

}  // namespace pandrel::screens::stamps
