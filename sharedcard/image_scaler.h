#pragma once

// A streaming box-filter downscaler: RGBA rows of the source go in top to bottom, one at a time,
// and each lands in the output pixels it covers, so only the output image is held. Every output
// pixel is the average of the source pixels that map onto it. The output is never larger than the
// source. Not thread-safe; one instance per decode.

#include <cstdint>
#include <vector>

#include "shared_card_image_decoder.h"

namespace pandrel::sharedcard {

class ImageScaler {
 public:
  // The output size of a `width` x `height` source whose longest side is brought down to at most
  // `maxPixelSize` (at least 1 pixel per side, never enlarged).
  static void fittedSize(int width, int height, int maxPixelSize, int& outWidth, int& outHeight);

  ImageScaler(int sourceWidth, int sourceHeight, int outWidth, int outHeight);

  // Adds the next source row (sourceWidth RGBA pixels).
  void addRow(const std::uint8_t* rgba);
  // True once every source row has been added.
  bool complete() const { return row_ == sourceHeight_; }
  // The output; call once, after the last row.
  SharedCardImage finish();

 private:
  void flush();

  int sourceWidth_, sourceHeight_;
  SharedCardImage out_;
  std::vector<int> column_;           // output column of each source column
  std::vector<std::uint32_t> sums_;   // channel sums of the output row being built
  std::vector<std::uint32_t> counts_; // source pixels in each of its output pixels
  int row_ = 0;
  int outRow_ = 0;
};

// Turns an image upright by its EXIF orientation (1-8; anything else leaves it as it is).
SharedCardImage oriented(SharedCardImage image, int orientation);

// The orientation tag (1-8) of an EXIF block as held in a JPEG APP1 segment ("Exif\0\0" then a
// TIFF header), or 1 when there is none or the block is malformed.
int exifOrientation(const std::uint8_t* data, std::size_t size);

}  // namespace pandrel::sharedcard
