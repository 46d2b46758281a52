/*
 * Averages RGBA rows down to a smaller image, turns images upright and reads the EXIF orientation.
 * The constructor fixes which output column each source column feeds. addRow then adds pixels into
 * sums_ and counts_ for one output row at a time, and flush divides them into out_ when the next
 * output row starts. finish writes the last row and moves out_ away, so the scaler is spent
 * afterwards. oriented and exifOrientation use none of this state.
 */
#include "image_scaler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pandrel::sharedcard {

// Packs red into the top byte and alpha into the lowest, so bytes 1, 2, 3, 4 give 0x01020304. The
// caller keeps x and y inside the image.
std::uint32_t SharedCardImage::pixel(int x, int y) const {
  const std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * width + x) * 4];
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void ImageScaler::fittedSize(int width, int height, int maxPixelSize, int& outWidth, int& outHeight) {
  const int longest = std::max(width, height);
  const int limit = std::max(maxPixelSize, 1);
  if (longest <= limit) {
    outWidth = width;
    outHeight = height;
    return;
  }
  // 5000 x 2500 with a limit of 4096 gives scale 0.8192 and so 4096 x 2048. The clamp keeps a thin
  // side alive: 10000 x 1 with a limit of 64 would round its height to 0, and gets 1.
  const double scale = double(limit) / longest;
  outWidth = std::clamp(int(std::lround(width * scale)), 1, limit);
  outHeight = std::clamp(int(std::lround(height * scale)), 1, limit);
}

ImageScaler::ImageScaler(int sourceWidth, int sourceHeight, int outWidth, int outHeight)
    : sourceWidth_(sourceWidth), sourceHeight_(sourceHeight) {
  out_.width = outWidth;
  out_.height = outHeight;
  out_.rgba.assign(static_cast<std::size_t>(outWidth) * outHeight * 4, 0);
  column_.resize(sourceWidth);
  // Spreads the source columns evenly: 5 columns onto 2 give 0, 0, 0, 1, 1. The product is taken
  // in 64 bits because it can exceed an int.
  for (int x = 0; x < sourceWidth; ++x) column_[x] = int(std::int64_t(x) * outWidth / sourceWidth);
  sums_.assign(static_cast<std::size_t>(outWidth) * 4, 0);
  counts_.assign(outWidth, 0);
}

void ImageScaler::addRow(const std::uint8_t* rgba) {
  if (row_ >= sourceHeight_) return;
  const int target = int(std::int64_t(row_) * out_.height / sourceHeight_);
  // Must come before outRow_ changes, since flush writes to the row outRow_ names and clears the
  // sums for the next one.
  if (target != outRow_) flush();
  outRow_ = target;
  for (int x = 0; x < sourceWidth_; ++x) {
    std::uint32_t* sum = &sums_[static_cast<std::size_t>(column_[x]) * 4];
    for (int c = 0; c < 4; ++c) sum[c] += rgba[x * 4 + c];
    ++counts_[column_[x]];
  }
  ++row_;
}

void ImageScaler::flush() {
  std::uint8_t* dst = &out_.rgba[static_cast<std::size_t>(outRow_) * out_.width * 4];
  for (int x = 0; x < out_.width; ++x) {
    const std::uint32_t n = counts_[x];
    // Adding n / 2 rounds to nearest: a sum of 5 over 2 pixels gives 3, not 2. An output column
    // without source pixels becomes 0.
    for (int c = 0; c < 4; ++c) dst[x * 4 + c] = n ? std::uint8_t((sums_[x * 4 + c] + n / 2) / n) : 0;
  }
  std::fill(sums_.begin(), sums_.end(), 0);
  std::fill(counts_.begin(), counts_.end(), 0);
}

SharedCardImage ImageScaler::finish() {
  // addRow flushes only when a later output row begins, so the last one is still waiting here.
  // With no rows added the output stays all zero.
  if (row_ > 0) flush();
  return std::move(out_);
}

SharedCardImage oriented(SharedCardImage image, int orientation) {
  if (orientation < 2 || orientation > 8) return image;
  const int w = image.width, h = image.height;
  // Orientations 5 to 8 exchange the axes, so width and height trade places.
  const bool swaps = orientation >= 5;
  SharedCardImage out;
  out.width = swaps ? h : w;
  out.height = swaps ? w : h;
  out.rgba.resize(image.rgba.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // (dx, dy) is where source pixel (x, y) lands. For orientation 6 and a 3 x 2 source, (0, 0)
      // goes to (1, 0), the top right of the 2 x 3 output.
      int dx = x, dy = y;
      switch (orientation) {
        case 2: dx = w - 1 - x; break;                    // mirrored
        case 3: dx = w - 1 - x; dy = h - 1 - y; break;    // turned half way
        case 4: dy = h - 1 - y; break;                    // mirrored upside down
        case 5: dx = y; dy = x; break;                    // transposed
        case 6: dx = h - 1 - y; dy = x; break;            // turned a quarter clockwise
        case 7: dx = h - 1 - y; dy = w - 1 - x; break;    // transversed
        case 8: dx = y; dy = w - 1 - x; break;            // turned a quarter anticlockwise
      }
      std::memcpy(&out.rgba[(static_cast<std::size_t>(dy) * out.width + dx) * 4],
                  &image.rgba[(static_cast<std::size_t>(y) * w + x) * 4], 4);
    }
  }
  return out;
}

int exifOrientation(const std::uint8_t* data, std::size_t size) {
  // 14 bytes are the 6-byte signature plus the 8-byte TIFF header, which covers the fixed reads up
  // to u32(4).
  if (size < 14 || std::memcmp(data, "Exif\0\0", 6) != 0) return 1;
  const std::uint8_t* tiff = data + 6;
  const std::size_t length = size - 6;
  bool little;
  if (tiff[0] == 'I' && tiff[1] == 'I') little = true;
  else if (tiff[0] == 'M' && tiff[1] == 'M') little = false;
  else return 1;
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    return little ? (tiff[at] | (tiff[at + 1] << 8)) : ((tiff[at] << 8) | tiff[at + 1]);
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? (u16(at) | (u16(at + 2) << 16)) : ((u16(at) << 16) | u16(at + 2));
  };
  if (u16(2) != 42) return 1;
  const std::uint32_t ifd = u32(4);
  // The first test keeps length - ifd from wrapping around; the second leaves room for the entry
  // count.
  if (ifd > length || length - ifd < 2) return 1;
  const std::uint32_t entries = u16(ifd);
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t entry = ifd + 2 + std::size_t(i) * 12;
    if (entry + 12 > length) return 1;
    if (u16(entry) != 0x0112) continue;
    // SHORT, one value, held in the entry itself.
    if (u16(entry + 2) != 3 || u32(entry + 4) != 1) return 1;
    // A SHORT fills the first two of the four value bytes in either byte order, so u16 is right
    // here and u32 would not be.
    const std::uint32_t value = u16(entry + 8);
    return value >= 1 && value <= 8 ? int(value) : 1;
  }
  return 1;
}

}  // namespace pandrel::sharedcard
