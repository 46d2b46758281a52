// Fuzz target for the picture path of contact and group photos: stored-blob classification, JPEG and
// PNG decoding with its pixel cap, and the whole resize-and-encode worker at a small size.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "contacts/avatars.h"
#include "contacts/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace engine::contacts;
  const std::span<const std::uint8_t> bytes(data, size);
  avatars::split_image_blob(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  auto decoded = image::decode_rgb(bytes);
  if (auto* picture = std::get_if<image::RgbImage>(&decoded)) {
    if (picture->pixels.size() != static_cast<std::size_t>(picture->width) * picture->height * 3) __builtin_trap();
  }
  avatars::resize_and_encode_avatar(bytes, 16, 60, false);
  return 0;
}
