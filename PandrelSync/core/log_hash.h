// Log-safe short hashes of identifiers, lowercase hexadecimal, and elapsed whole milliseconds.
// Pure functions over immutable constants: safe from any thread, and none of them fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/clock.h"

namespace pandrel {

// The text without the Unicode white space and line breaks at either end (space separators, tab,
// line and paragraph separators, the control line breaks), trimmed scalar by scalar.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

namespace LogHash {

// The number of hexadecimal digits in a log hash.
inline constexpr std::size_t length = 16;

// The first 16 lowercase hexadecimal digits of the SHA-256 digest of the text's UTF-8 bytes (the
// first 8 bytes of the digest). Never empty, also for the empty text.
std::string hash(std::string_view text);

// nullopt for a missing text or one made only of Unicode white space and line breaks; otherwise the
// log hash of the text with that white space trimmed from both ends.
std::optional<std::string> hashNonempty(const std::optional<std::string_view>& text);

// Whether the text has the form of a log hash: exactly 16 characters from "0123456789abcdef".
bool isHash(std::string_view text);

}  // namespace LogHash

namespace LowercaseHex {

// Two lowercase hexadecimal digits per byte, high nibble first; the empty text for no bytes.
std::string string(std::span<const std::uint8_t> bytes);
std::string string(std::string_view bytes);

// The 64-digit lowercase hexadecimal SHA-256 digest of the data.
std::string sha256(std::span<const std::uint8_t> data);
std::string sha256(std::string_view data);

}  // namespace LowercaseHex

namespace ElapsedMilliseconds {

// Milliseconds from `start` to `now` (wall-clock dates), truncated toward zero; 0 when `now` is
// earlier than `start`.
std::uint64_t since(runtime::Date start, runtime::Date now);

// Milliseconds between two clock readings in floating-point seconds on the same time base, rounded
// to the nearest whole millisecond with halves away from zero; 0 when `end` is earlier than `start`
// or either is not a number; the largest count for a difference too large to count.
std::uint64_t between(double start, double end);

}  // namespace ElapsedMilliseconds

}  // namespace pandrel
