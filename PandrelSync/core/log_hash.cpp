/*
 * Shortens text to digests fit for log lines and turns clock readings into whole milliseconds. For
 * optional text, the path runs from trimming, which decodes UTF-8 scalar by scalar, through
 * SHA-256 and lowercase hex to a fixed-length prefix. Trimming returns a view into the caller's
 * text, so that text must outlive the result. Nothing is kept between calls.
 */
#include "core/log_hash.h"

#include <cmath>
#include <limits>

#include "crypto/sha256.h"

namespace pandrel {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Decodes one UTF-8 scalar starting at text[i]; returns its length (1 for a malformed byte, whose
// value is then reported as U+FFFD so it never counts as white space).
std::size_t decodeAt(std::string_view text, std::size_t i, char32_t& out) {
  // The caller must ensure i < text.size(), as the first byte is read without a check.
  const auto b0 = static_cast<unsigned char>(text[i]);
  // Gives the six payload bits of a continuation byte, or -1 past the end or for a byte not of the
  // form 10xxxxxx. Payloads are 0 to 63, so -1 can't be mistaken for one.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= text.size()) return -1;
    const auto b = static_cast<unsigned char>(text[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    const int c1 = cont(1);
    if (c1 >= 0) {
      // The bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, the no-break space.
      out = (char32_t(b0 & 0x1F) << 6) | char32_t(c1);
      return 2;
    }
  } else if ((b0 & 0xF0) == 0xE0) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      out = (char32_t(b0 & 0x0F) << 12) | (char32_t(c1) << 6) | char32_t(c2);
      return 3;
    }
  } else if ((b0 & 0xF8) == 0xF0) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      out = (char32_t(b0 & 0x07) << 18) | (char32_t(c1) << 12) | (char32_t(c2) << 6) | char32_t(c3);
      return 4;
    }
  }
  // Advancing by one byte keeps the callers' loops moving and lets decoding resume at the very
  // next byte.
  out = 0xFFFD;
  return 1;
}

// Unicode white space and line breaks: the space separators (Zs), tab, and the line and paragraph
// separators and control line breaks.
bool isWhitespaceOrNewline(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    const std::size_t n = decodeAt(text, begin, c);
    if (!isWhitespaceOrNewline(c)) break;
    begin += n;
  }
  // The end is found by scanning forward, moving it only past scalars that aren't white space. For
  // "a b " it goes to 1, then 3, and the last space leaves it there. If everything was white
  // space, begin equals the size and the view is empty.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    char32_t c;
    const std::size_t n = decodeAt(text, i, c);
    i += n;
    if (!isWhitespaceOrNewline(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

namespace LowercaseHex {

std::string string(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string string(std::string_view bytes) {
  return string(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256(std::span<const std::uint8_t> data) {
  const auto digest = crypto::sha256(data);
  return string(std::span<const std::uint8_t>(digest));
}

std::string sha256(std::string_view data) {
  const auto digest = crypto::sha256(data);
  return string(std::span<const std::uint8_t>(digest));
}

}  // namespace LowercaseHex

namespace LogHash {

std::string hash(std::string_view text) { return LowercaseHex::sha256(text).substr(0, length); }

std::optional<std::string> hashNonempty(const std::optional<std::string_view>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trimWhitespaceAndNewlines(*text);
  if (trimmed.empty()) return std::nullopt;
  return hash(trimmed);
}

bool isHash(std::string_view text) {
  if (text.size() != length) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace LogHash

namespace ElapsedMilliseconds {

std::uint64_t since(runtime::Date start, runtime::Date now) {
  // Without this guard a negative count would wrap to a huge unsigned value.
  if (now <= start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();  // truncates
  return static_cast<std::uint64_t>(ms);
}

std::uint64_t between(double start, double end) {
  const double difference = end - start;
  // The test is written in the negative because comparisons with NaN are false; two equal
  // infinities also subtract to NaN and end here.
  if (!(difference > 0)) return 0;  // negative, zero or not a number
  const double rounded = std::round(difference * 1000.0);
  // The bound is 2 to the 64th, the first value that doesn't fit. Converting it, or infinity, to
  // an integer would be undefined behaviour.
  if (!(rounded < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

}  // namespace ElapsedMilliseconds

}  // namespace pandrel
