/*
 * Checks the avatar cache through an injected decoder that counts its calls and then does the real
 * decode, which lets a test tell a cache hit from a repeated decode. Pictures are solid colours
 * encoded in memory; bad input is seeded noise or a real JPEG cut short or patched. Tests that
 * count decodes build their own cache instead of using the shared one, so no count carries over
 * from another test.
 */
#include "stamps/contact_avatar_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include <QBuffer>

#include "picture_bomb_test_support.h"

namespace pandrel::screens::stamps {
namespace {

QByteArray encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(image.save(&buffer, format));
  return bytes;
}

QByteArray picture(QColor colour, int side = 48, const char* format = "PNG") {
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(colour);
  return encoded(image, format);
}

// A JPEG whose frame header claims `width` × `height` pixels.
QByteArray jpegClaiming(int width, int height) {
  QByteArray bytes = picture(Qt::red, 16, "JPEG");
  // Looks for the baseline frame marker, FF C0; the length is given explicitly so the search uses
  // exactly these two bytes.
  const qsizetype frame = bytes.indexOf(QByteArray("\xFF\xC0", 2));
  EXPECT_GT(frame, 0);
  // After the two marker bytes come a two-byte length and one byte of precision, so height starts
  // at offset 5 and width at 7, high byte first. A side of 50000 is 0xC350 and is written as C3,
  // 50. The compressed data stays that of a 16 x 16 picture.
  bytes[frame + 5] = static_cast<char>(height >> 8);
  bytes[frame + 6] = static_cast<char>(height & 0xFF);
  bytes[frame + 7] = static_cast<char>(width >> 8);
  bytes[frame + 8] = static_cast<char>(width & 0xFF);
  return bytes;
}

// A cache with a decode counter. The decoder captures this, so the object must stay where it was
// built; the cache member cannot be copied, which rules out copying or moving the whole.
struct CountingCache {
  explicit CountingCache(std::size_t byteCap = ContactAvatarCache::kDefaultByteCap)
      : cache(byteCap, [this](const QByteArray& bytes) {
          ++decodes;
          return ContactAvatarCache::decodeContactAvatar(bytes);
        }) {}
  // Declared before the cache so that it is initialised before the decoder that increments it
  // exists.
  int decodes = 0;
  ContactAvatarCache cache;
};

TEST(ContactAvatarCache, EqualBytesDecodeOnceAcrossViews) {
  CountingCache counting;
  const QByteArray bytes = picture(Qt::blue);
  CachedContactAvatarState first(counting.cache);
  CachedContactAvatarState second(counting.cache);
  first.refresh(bytes);
  // Stopped by the view's own comparison, before the cache is asked; the second view's refresh is
  // the one that tests the cache.
  first.refresh(bytes);              // a re-render
  second.refresh(QByteArray(bytes));  // equal bytes, another array
  EXPECT_EQ(counting.decodes, 1);
  ASSERT_FALSE(second.avatarImage().isNull());
  EXPECT_EQ(second.avatarImage().pixelColor(24, 24), QColor(Qt::blue));

  first.refresh({});  // from a picture to none: the disc
  EXPECT_TRUE(first.avatarImage().isNull());
}

TEST(ContactAvatarCache, EmptyBytesNeverTouchTheCache) {
  CountingCache counting;
  CachedContactAvatarState view(counting.cache);
  view.refresh({});
  EXPECT_TRUE(view.avatarImage().isNull());
  EXPECT_TRUE(counting.cache.image({}).isNull());
  EXPECT_EQ(counting.decodes, 0);
  EXPECT_EQ(counting.cache.entryCount(), 0u);
}

TEST(ContactAvatarCache, BadBytesGiveTheDiscAndAreTriedAgainByANewView) {
  // A fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 random(7);
  QByteArray noise(4096, '\0');
  for (char& byte : noise) byte = static_cast<char>(random());
  const QByteArray jpeg = picture(Qt::green, 64, "JPEG");
  struct Case {
    const char* name;
    QByteArray bytes;
  };
  const Case cases[] = {
      {"random bytes", noise},
      {"truncated JPEG", jpeg.left(jpeg.size() / 3)},
      {"JPEG header only", jpeg.left(20)},
      {"header claiming 50000 x 50000", jpegClaiming(50000, 50000)},
      {"header claiming 0 x 0", jpegClaiming(0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingCache counting;
    CachedContactAvatarState view(counting.cache);
    view.refresh(c.bytes);
    EXPECT_TRUE(view.avatarImage().isNull());
    EXPECT_EQ(counting.cache.entryCount(), 0u);
    // A second view is needed because the first remembers the bytes it tried and would return
    // early. Failed decodes leave no entry, so this one reaches the decoder again and the count
    // becomes 2.
    CachedContactAvatarState another(counting.cache);
    another.refresh(c.bytes);
    EXPECT_EQ(counting.decodes, 2);
  }
}

// Pictures come from outside: JPEG and PNG only, within the shared-card decoder's bounds, so no other
// format's reader runs on them and a few hundred bytes cannot ask for minutes or gigabytes.
TEST(ContactAvatarCache, OnlyJpegAndPngWithinTheirBoundsDecode) {
  // These two show that the helper's pictures do decode, so the rejections below come from the
  // format or the size.
  EXPECT_FALSE(ContactAvatarCache::decodeContactAvatar(picture(Qt::red, 48, "PNG")).isNull());
  EXPECT_FALSE(ContactAvatarCache::decodeContactAvatar(picture(Qt::red, 48, "JPEG")).isNull());
  const std::string bomb = sharedcard::test_pictures::progressiveJpeg(7000, 7000);
  struct Case {
    const char* name;
    QByteArray bytes;
  };
  // The GIF bytes contain zeros, so their length is passed; without it the array would end at the
  // first zero.
  const Case cases[] = {
      {"SVG", QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"48\" height=\"48\">"
                         "<rect width=\"48\" height=\"48\" fill=\"red\"/></svg>")},
      {"GIF", QByteArray("GIF89a\x01\0\x01\0\x80\0\0\0\0\0\xff\xff\xff,\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0;", 35)},
      {"BMP", picture(Qt::red, 48, "BMP")},
      {"progressive JPEG of 7000 x 7000 in 300 bytes", QByteArray(bomb.data(), static_cast<qsizetype>(bomb.size()))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The time limit catches a decoder that returns null only after doing the expensive work.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ContactAvatarCache::decodeContactAvatar(c.bytes).isNull());
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 2.0);
  }
}

TEST(ContactAvatarCache, LargePicturesDecodeScaledDown) {
  const QImage image = ContactAvatarCache::decodeContactAvatar(picture(Qt::white, 2000, "JPEG"));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.width(), ContactAvatarCache::kMaximumDecodedSide);
}

TEST(ContactAvatarCache, TheByteCapDropsTheLeastRecentlyUsedPicture) {
  // RGB32 takes 4 bytes a pixel, as does the cache's premultiplied format, so one picture costs 48
  // x 48 x 4 = 9216 bytes and the cap of two is 18432.
  const std::size_t onePicture = QImage(48, 48, QImage::Format_RGB32).sizeInBytes();
  CountingCache counting(2 * onePicture);
  const QByteArray red = picture(Qt::red), green = picture(Qt::green), blue = picture(Qt::blue);
  counting.cache.image(red);
  counting.cache.image(green);
  counting.cache.image(red);  // red is now the most recent
  // Blue brings the cost to 27648, over the cap, so the entry at the back goes. Had the second
  // request for red not moved it to the front, red would be dropped instead.
  counting.cache.image(blue);  // drops green
  EXPECT_EQ(counting.cache.entryCount(), 2u);
  EXPECT_LE(counting.cache.costInBytes(), 2 * onePicture);
  EXPECT_EQ(counting.decodes, 3);
  // Red is still held, so the count stays at 3; green was dropped and needs a fourth decode.
  counting.cache.image(red);
  EXPECT_EQ(counting.decodes, 3);
  counting.cache.image(green);
  EXPECT_EQ(counting.decodes, 4);
}

}  // namespace
}  // namespace pandrel::screens::stamps
