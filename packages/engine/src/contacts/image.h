// The picture pipeline under the avatars: decoding JPEG and PNG bytes into 8-bit RGB, Lanczos-3
// resampling and baseline JPEG encoding. Every failure is returned as an ImageError; no library error
// ends the process (libjpeg and libpng errors are caught and returned), and decoded pictures are
// capped at kMaxPixels so that a forged header cannot demand gigabytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace engine::contacts::image {

// The most pixels a decoded picture may have (about 40 megapixels).
inline constexpr std::uint64_t kMaxPixels = 40'000'000;

struct ImageError {
  std::string message;
};

// Rows top to bottom, three bytes (R, G, B) per pixel.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

template <typename T>
using ImageResult = std::variant<T, ImageError>;

// Decodes JPEG or PNG, recognised by their signatures; grey is expanded to RGB, alpha dropped without
// blending, 16-bit samples reduced to 8. A truncated picture is an error.
ImageResult<RgbImage> decode_rgb(std::span<const std::uint8_t> bytes);

// Resamples to `width` x `height` with a separable Lanczos-3 kernel, vertical pass first. An empty source
// gives a black picture; a target equal to the source copies the pixels.
RgbImage resample_lanczos3(const RgbImage& source, std::uint32_t width, std::uint32_t height);

// Baseline JPEG at `quality` (1-100). A picture without pixels is an error.
ImageResult<std::vector<std::uint8_t>> encode_jpeg(const RgbImage& image, int quality);

}  // namespace engine::contacts::image
