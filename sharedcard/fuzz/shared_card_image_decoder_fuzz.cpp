// Feeds arbitrary bytes to the card decoder (JPEG with EXIF, PNG), with a small bound so that every
// path through the scaler runs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shared_card_image_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const int bound = size > 0 ? 1 + data[size - 1] % 64 : 64;
  if (auto image = pandrel::sharedcard::SharedCardImageDecoder::decode(bytes, bound)) {
    if (image->rgba.size() != std::size_t(image->width) * image->height * 4) __builtin_trap();
    if (image->width > bound || image->height > bound) __builtin_trap();
  }
  return 0;
}
