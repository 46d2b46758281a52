// The QR code image: what it encodes reads back byte for byte at level H, its pixels are the modules
// enlarged by nearest sampling, the transparent colours, and the inputs that give no image.
#include "qr_code_image.h"

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qr_code_decoder_test_support.h"

namespace pandrel::shell {
namespace {

const std::string kPairingLink = "pandrel://pair?c=AB12&t=tok&s=secret";
// Mixes two-byte and three-byte UTF-8 sequences, so a character-set conversion on either side
// would change the bytes read back.
const std::string kAccented = "Zoë's crème brûlée, à la façon de Ñuñoa — ça marche ✓";

TEST(QRCodeImage, DecodesToTheExactBytesAtLevelH) {
  // Both backgrounds must read back alike: the decoder paints the image onto white first, which
  // turns clear modules into light ones.
  for (const std::string& text : {kPairingLink, kAccented}) {
    for (const bool transparent : {false, true}) {
      SCOPED_TRACE(text + (transparent ? " (transparent)" : ""));
      const auto image = makeQRCodeImage(text, transparent, 12);
      ASSERT_TRUE(image.has_value());
      const auto decoded = testing::decodeQRCode(*image);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->bytes, text);
      EXPECT_EQ(decoded->ecLevel, "H");
    }
  }
}

// Scale 1 returns the module image itself, so pixel coordinates here are module coordinates. The
// 36-byte link needs version 5 at level H: 37 modules plus 2 on either side give side 41, and 41 -
// 4 - 17 = 20 is divisible by 4.
TEST(QRCodeImage, HasAQuietZoneOfLightModulesAroundTheFinderPatterns) {
  const auto modules = makeQRCodeImage(kPairingLink, false, 1);
  ASSERT_TRUE(modules.has_value());
  const int side = modules->width();
  EXPECT_EQ(modules->height(), side);
  // Version v has 17 + 4v modules a side.
  EXPECT_EQ((side - 2 * kQRCodeQuietZoneModules - 17) % 4, 0);
  // One pass along the side covers the top, left, bottom and right margins together; the corners
  // are simply checked more than once.
  for (int i = 0; i < side; ++i) {
    for (int margin = 0; margin < kQRCodeQuietZoneModules; ++margin) {
      EXPECT_EQ(modules->pixel(i, margin), qRgb(255, 255, 255));
      EXPECT_EQ(modules->pixel(margin, i), qRgb(255, 255, 255));
      EXPECT_EQ(modules->pixel(i, side - 1 - margin), qRgb(255, 255, 255));
      EXPECT_EQ(modules->pixel(side - 1 - margin, i), qRgb(255, 255, 255));
    }
  }
  // The three finder patterns' outer corners sit just inside the quiet zone.
  const int q = kQRCodeQuietZoneModules;
  // The bottom-right corner is left out because a QR code has no finder pattern there, so its
  // colour depends on the content.
  EXPECT_EQ(modules->pixel(q, q), qRgb(0, 0, 0));
  EXPECT_EQ(modules->pixel(side - 1 - q, q), qRgb(0, 0, 0));
  EXPECT_EQ(modules->pixel(q, side - 1 - q), qRgb(0, 0, 0));
}

TEST(QRCodeImage, ScaleEnlargesEveryModuleByNearestPixel) {
  for (const bool transparent : {false, true}) {
    const auto modules = makeQRCodeImage(kPairingLink, transparent, 1);
    const auto scaled = makeQRCodeImage(kPairingLink, transparent, 12);
    ASSERT_TRUE(modules && scaled);
    ASSERT_EQ(scaled->size(), modules->size() * 12);
    EXPECT_EQ(scaled->format(), modules->format());
    int mismatches = 0;
    for (int y = 0; y < scaled->height(); ++y) {
      // Integer division names the module under a pixel: x = 11 samples at 11.5 / 12 and stays in
      // module 0, x = 12 samples at 12.5 / 12 and falls in module 1. Mismatches are counted so
      // that a broken image gives one failure, not one for each of its 492 × 492 pixels.
      for (int x = 0; x < scaled->width(); ++x) mismatches += scaled->pixel(x, y) != modules->pixel(x / 12, y / 12);
    }
    EXPECT_EQ(mismatches, 0);
  }
  // A fractional scale rounds the side and still shows only the two colours.
  const auto modules = makeQRCodeImage(kPairingLink, false, 1);
  const auto fractional = makeQRCodeImage(kPairingLink, false, 2.5);
  ASSERT_TRUE(modules && fractional);
  // Side 41 at 2.5 is 102.5, which both this check and the code round away from zero to 103.
  EXPECT_EQ(fractional->width(), std::lround(modules->width() * 2.5));
  for (int y = 0; y < fractional->height(); ++y) {
    for (int x = 0; x < fractional->width(); ++x) {
      const QRgb pixel = fractional->pixel(x, y);
      ASSERT_TRUE(pixel == qRgb(0, 0, 0) || pixel == qRgb(255, 255, 255)) << x << "," << y;
    }
  }
}

TEST(QRCodeImage, TransparentModeMakesLightModulesClearAndDarkOnesOpaqueBlack) {
  const auto opaque = makeQRCodeImage(kAccented, false, 3);
  const auto transparent = makeQRCodeImage(kAccented, true, 3);
  ASSERT_TRUE(opaque && transparent);
  ASSERT_EQ(opaque->size(), transparent->size());
  EXPECT_FALSE(opaque->hasAlphaChannel());
  EXPECT_TRUE(transparent->hasAlphaChannel());
  // The opaque image decides which pixels are dark; the counts prove that both branches below were
  // really reached.
  int dark = 0;
  int light = 0;
  for (int y = 0; y < opaque->height(); ++y) {
    for (int x = 0; x < opaque->width(); ++x) {
      const QRgb pixel = transparent->pixel(x, y);
      if (opaque->pixel(x, y) == qRgb(0, 0, 0)) {
        ++dark;
        ASSERT_EQ(pixel, qRgba(0, 0, 0, 255)) << x << "," << y;
      } else {
        ++light;
        ASSERT_EQ(qAlpha(pixel), 0) << x << "," << y;
      }
    }
  }
  EXPECT_GT(dark, 0);
  EXPECT_GT(light, dark);
}

TEST(QRCodeImage, GivesNoImageForAnEmptyTextBeyondLevelHCapacityOrForAnUnusableScale) {
  // 1273 bytes is what a version-40 code holds in 8-bit mode at level H.
  EXPECT_TRUE(makeQRCodeImage(std::string(1273, 'a'), false, 1).has_value());
  EXPECT_FALSE(makeQRCodeImage(std::string(1274, 'a'), false, 1).has_value());
  // Only 637 characters, yet one byte over the limit: capacity is counted in bytes.
  std::string accented;
  for (int i = 0; i < 637; ++i) accented += "é";  // 1274 bytes in UTF-8
  EXPECT_FALSE(makeQRCodeImage(accented, true, 12).has_value());

  // The first four scales are refused before anything is encoded. The last two fail on the rounded
  // side: 41 × 0.001 rounds to 0, and 41 × 1e6 is far above 8192.
  for (const double scale : {0.0, -12.0, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(), 0.001, 1e6}) {
    EXPECT_FALSE(makeQRCodeImage(kPairingLink, false, scale).has_value()) << scale;
  }
  EXPECT_FALSE(makeQRCodeImage("", false, 1).has_value());
}

TEST(QRCodeImage, ThreadsMakingImagesAtOnceGetTheSameImages) {
  const auto expected = makeQRCodeImage(kAccented, false, 12);
  ASSERT_TRUE(expected.has_value());
  std::vector<std::thread> threads;
  // One slot per thread, sized before any thread starts, so the threads write without a lock. The
  // elements are int because vector<bool> packs its flags into shared words, and neighbouring
  // writes would race.
  std::vector<int> equal(4, 0);
  for (std::size_t t = 0; t < equal.size(); ++t) {
    // `t` is captured by value, since the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 8; ++round) {
        const auto image = makeQRCodeImage(kAccented, false, 12);
        // A missing image counts as unequal; the expectations wait until after the join.
        equal[t] += image && *image == *expected;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const int count : equal) EXPECT_EQ(count, 8);
}

}  // namespace
}  // namespace pandrel::shell
