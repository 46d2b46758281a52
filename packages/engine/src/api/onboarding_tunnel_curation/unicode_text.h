// The Unicode text services of deck curation, over UTF-8: code points, the White_Space property,
// general categories, full lower-casing, extended grapheme clusters and UAX #29 words (ICU).
//
// Input must be UTF-8; an ill-formed sequence is read as U+FFFD. The segmentation functions keep one
// break iterator of each kind per thread, so they are safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace engine::api::onboarding_tunnel_curation::unicode {

// Decodes the code point at `pos` and advances `pos` past it.
char32_t next_code_point(std::string_view text, std::size_t& pos);

bool is_white_space(char32_t c);
// An ASCII digit or a character of general category Nd.
bool is_digit(char32_t c);
// An ASCII digit or a character of general category Nd, Nl or No.
bool is_numeric(char32_t c);
// The Alphabetic property or a numeric character.
bool is_alphanumeric(char32_t c);
// General category groups L*, M*, N*; and the single categories Lu, Lt, Ll.
bool is_letter_mark_or_number(char32_t c);
bool is_upper_or_title_case_letter(char32_t c);
bool is_lower_case_letter(char32_t c);

bool contains_digit(std::string_view text);

// Full Unicode lower-casing (root locale, context-sensitive final sigma included).
std::string to_lower(std::string_view text);

// `text` with leading and trailing White_Space removed.
std::string_view trim_white_space(std::string_view text);

// The number of extended grapheme clusters.
std::size_t grapheme_count(std::string_view text);
// The prefix holding the first `n` extended grapheme clusters (the whole text when it has fewer).
std::string_view first_graphemes(std::string_view text, std::size_t n);
// The prefix holding the first `n` Unicode scalar values.
std::string_view first_scalars(std::string_view text, std::size_t n);

// The UAX #29 words of `text` that contain at least one alphanumeric character, in order. The views
// point into `text`.
std::vector<std::string_view> words(std::string_view text);

}  // namespace engine::api::onboarding_tunnel_curation::unicode
