#include "format.h"
#include "lzfse/lzfse.h"

namespace pandrel::lzfse {

std::vector<std::uint8_t> encode(std::span<const std::uint8_t> input) {
  std::vector<std::uint8_t> out;
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::size_t n = std::min<std::size_t>(input.size() - pos, std::size_t{1} << 20);
    const std::size_t at = out.size();
    out.resize(at + format::kRawHeaderSize);
    format::store_u32(out.data() + at, format::kRawMagic);
    format::store_u32(out.data() + at + 4, static_cast<std::uint32_t>(n));
    out.insert(out.end(), input.begin() + static_cast<std::ptrdiff_t>(pos),
               input.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
  }
  const std::size_t at = out.size();
  out.resize(at + 4);
  format::store_u32(out.data() + at, format::kEndOfStreamMagic);
  return out;
}

}  // namespace pandrel::lzfse
