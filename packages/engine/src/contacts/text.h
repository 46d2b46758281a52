// Unicode text helpers shared by the contacts readers: trimming by the White_Space property and full
// lower-casing. Inputs are UTF-8; invalid sequences pass through unchanged where they are not touched.
#pragma once

#include <string>
#include <string_view>

namespace engine::contacts::text {

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without White_Space code points at its start.
std::string_view trim_start(std::string_view s);
// `s` without White_Space code points at both ends.
std::string_view trim(std::string_view s);

// Full Unicode lower-case mapping (root locale, so "İ" becomes "i̇" and "ẞ" becomes "ß").
std::string to_lower_full(std::string_view s);

// `bytes` as text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

// Whether `bytes` is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace engine::contacts::text
