#include "core/byte_count_text.h"

#include <array>

namespace pandrel::core {

std::string fileStyleByteCount(std::int64_t bytes) {
  const bool negative = bytes < 0;
  // The magnitude of INT64_MIN fits an unsigned 64-bit value.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
  const std::string sign = negative ? "-" : "";
  // Nothing at all is spelled out, in the smallest unit the style shows beyond single bytes.
  if (magnitude == 0) return "Zero KB";
  if (magnitude < 1000) return sign + std::to_string(magnitude) + (magnitude == 1 ? " byte" : " bytes");

  static constexpr std::array<const char*, 6> kUnits = {"KB", "MB", "GB", "TB", "PB", "EB"};
  static constexpr std::array<int, 6> kDecimals = {0, 1, 2, 2, 2, 2};
  unsigned __int128 unitSize = 1000;
  std::size_t unit = 0;
  while (unit + 1 < kUnits.size() && magnitude >= unitSize * 1000) {
    unitSize *= 1000;
    ++unit;
  }
  for (;;) {
    unsigned __int128 scale = 1;
    for (int i = 0; i < kDecimals[unit]; ++i) scale *= 10;
    // Rounded half up, in hundredths (or tenths, or units) of the unit.
    const unsigned __int128 scaled = (static_cast<unsigned __int128>(magnitude) * scale + unitSize / 2) / unitSize;
    if (scaled >= 1000 * scale && unit + 1 < kUnits.size()) {
      unitSize *= 1000;
      ++unit;
      continue;
    }
    std::uint64_t whole = static_cast<std::uint64_t>(scaled / scale);
    std::uint64_t fraction = static_cast<std::uint64_t>(scaled % scale);
    std::string text = sign + std::to_string(whole);
    if (fraction != 0) {
      std::string digits = std::to_string(fraction);
      digits.insert(0, static_cast<std::size_t>(kDecimals[unit]) - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      text += "." + digits;
    }
    return text + " " + kUnits[unit];
  }
}

}  // namespace pandrel::core
