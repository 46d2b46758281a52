/*
 * Walks the input one sequence at a time, copying well-formed ones and writing one replacement
 * character for each broken one.
 */
#include "engine/utf8.h"

namespace pandrel::engine {

std::string decodeUtf8Lossy(std::span<const std::uint8_t> bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      // The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and
      // values above U+10FFFF (F4).
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < width && i + k < n; ++k) {
      std::uint8_t c = bytes[i + k];
      std::uint8_t lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      if (c < lo || c > hi) break;
    }
    if (k == width) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), width);
    } else {
      out += kReplacement;  // the maximal subpart read so far
    }
    // k is at least 1, so the loop advances, and the byte that broke a sequence is read again as a
    // lead: E2 82 41 gives one U+FFFD, then A.
    i += k;
  }
  return out;
}

}  // namespace pandrel::engine
