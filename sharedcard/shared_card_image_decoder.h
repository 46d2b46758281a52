#pragma once

// Turns a card's bytes (JPEG or PNG) into a bounded thumbnail: the picture turned upright by its
// EXIF orientation, its longest side at most `maxPixelSize` pixels, never enlarged.
//
// The full-size picture is never held in memory: a JPEG is decoded at the smallest scale libjpeg
// offers that still covers the thumbnail, a PNG row by row, and each row goes straight into the
// scaler. Bytes that are no image, a truncated file, or a declared size beyond what any card can
// be (either side over 65535 pixels, or more than `maxSourcePixels` in all) give none; the size is
// judged from the header, before the decoders allocate or inflate anything, so a few bytes cannot
// ask for gigabytes or minutes. libjpeg's own memory is bounded too (a progressive JPEG whose
// coefficients would need more than 128 MiB is refused). Stateless; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pandrel::sharedcard {

// 8-bit RGBA pixels, rows top to bottom, no padding, alpha not premultiplied.
struct SharedCardImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes

  // The pixel at (x, y) as 0xRRGGBBAA.
  std::uint32_t pixel(int x, int y) const;
};

namespace SharedCardImageDecoder {

inline constexpr int maxPixelSize = 4096;
// The largest picture decoded at all, in pixels (width times height): 50 megapixels.
inline constexpr std::uint64_t maxSourcePixels = 50'000'000;

std::optional<SharedCardImage> decode(std::string_view bytes, int maxPixelSize = SharedCardImageDecoder::maxPixelSize);

}  // namespace SharedCardImageDecoder

}  // namespace pandrel::sharedcard
