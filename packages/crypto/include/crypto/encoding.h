// Text forms of bytes: lowercase hexadecimal, strict standard base64 (RFC 4648, section 4) and its
// URL-safe variant without padding (section 5).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pandrel::crypto {

// Two lowercase digits per byte, most significant nibble first, no separators.
std::string to_hex(std::span<const std::uint8_t> bytes);

// The bytes of an even-length text of hexadecimal digits (either case); nullopt for anything else.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// Standard base64: alphabet "A-Z a-z 0-9 + /", "=" padding to a multiple of four characters, no line
// breaks. Empty bytes give empty text.
std::string base64_encode(std::span<const std::uint8_t> bytes);

enum class Base64Padding {
  Required,  // the text's length is a multiple of four, padded with "=" as the encoder writes it
  Optional,  // the same, or the same text with its trailing "=" left out
};

// Strict decoding of standard base64. Fails (nullopt) on any character outside the alphabet, white
// space and line breaks included; on "=" anywhere but at the end; on padding that is missing (unless
// optional) or does not complete the last group of four; on a length no encoder produces; and on
// non-zero bits left over in the last character, so every accepted text is the exact encoding of
// its result. Empty text gives empty bytes.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                       Base64Padding padding = Base64Padding::Required);

// URL-safe base64 as links and shared cards carry it: the standard encoding with "+" written "-",
// "/" written "_" and the "=" padding left out. 32 bytes give 43 characters.
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// The reverse: "-" read as "+", "_" as "/", "=" appended up to a multiple of four characters, then
// strict standard decoding (so "+" and "/" are taken too). nullopt for anything that is not such
// text, a length leaving a remainder of 1 when divided by four among them; empty text gives empty
// bytes.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace pandrel::crypto
