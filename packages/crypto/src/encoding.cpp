/*
 * Converts bytes to and from hex, Base64 and URL-safe Base64 text. The decoders return nullopt for
 * malformed text and never a partial result. The URL-safe pair only rewrites characters and
 * padding around the standard pair, so the bit packing and the strictness checks live in
 * base64_encode and base64_decode. The decoding table is built at compile time from the encoder's
 * alphabet, which keeps the two directions in step.
 */
#include "crypto/encoding.h"

#include <algorithm>
#include <array>

namespace pandrel::crypto {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::array<std::int8_t, 256> make_base64_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  // Stopping at 64 leaves out the string's terminating NUL, so byte 0 stays -1 like the others
  // outside the alphabet.
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kBase64Table = make_base64_table();

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    // Tested before the two are combined, since a -1 would still yield some byte. "fF" gives 15
    // and 15: 15 << 4 | 15 = 255.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "foo" packs to 0x666F6F and splits into 25, 38, 61 and 47, "Zm9v". v stays below 2^24, so v
    // >> 18 needs no mask.
    std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Padding padding) {
  // Split off the padding: at most two "=" at the very end.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);

  if (pad > 0 || padding == Base64Padding::Required) {
    if (text.size() % 4 != 0) return std::nullopt;
  }
  // One leftover character cannot carry a whole byte; no encoder writes it.
  std::size_t tail = body.size() % 4;
  if (tail == 1) return std::nullopt;
  // "Zm9v====" gets past this test: two "=" are split off, tail is 2, and 2 + 2 = 4. The "=" left
  // in body then fails the table lookup.
  if (pad > 0 && tail + pad != 4) return std::nullopt;

  std::vector<std::uint8_t> out;
  out.reserve(body.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int v = kBase64Table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;  // white space, "=" inside the text, other alphabets
    // acc holds the bits not yet written and bits counts them. Over four characters the count runs
    // 6, 12 (keep 4), 10 (keep 2), 8 (keep 0).
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // "Zh==" leaves 0001 behind after the byte 0x66; accepting it would give "f" a second spelling
  // beside "Zg==".
  if (acc != 0) return std::nullopt;  // non-zero leftover bits: not an encoder's output
  return out;
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string text = base64_encode(bytes);
  text.erase(std::find(text.begin(), text.end(), '='), text.end());
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard += '=';
  // A length of 4k + 1 was given three "=" above, and base64_decode refuses that, so it needs no
  // test of its own.
  return base64_decode(standard, Base64Padding::Required);
}

}  // namespace pandrel::crypto
