// Real pictures for fixtures: JPEG and PNG files of any size and colour layout, encoded with libjpeg and
// libpng, and a JPEG header reader for checking what the engine produced.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace pandrel::fixtures {

enum class PngLayout { Gray, GrayAlpha, Rgb, Rgba, Palette, Rgb16 };

// A smooth colour gradient with a diagonal stripe; `seed` shifts the colours so that pictures of the
// same size differ. Quality is libjpeg's 1-100 scale.
std::vector<std::uint8_t> make_jpeg(int width, int height, std::uint32_t seed = 0, int quality = 90,
                                    bool grayscale = false);
std::vector<std::uint8_t> make_png(int width, int height, PngLayout layout = PngLayout::Rgb, std::uint32_t seed = 0);

struct ImageSize {
  int width = 0;
  int height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The frame size of a JPEG, or nothing when the bytes do not start a readable JPEG.
std::optional<ImageSize> jpeg_size(const std::vector<std::uint8_t>& bytes);

// The fully decoded RGB pixels of a JPEG (rows top to bottom), or nothing when it does not decode.
std::optional<std::vector<std::uint8_t>> decode_jpeg_rgb(const std::vector<std::uint8_t>& bytes, ImageSize* size);

}  // namespace pandrel::fixtures
