/*
 * Turns message texts into word counts and the counts into a ranked list. count_words decodes
 * UTF-8, gathers lower-cased word characters in a buffer and hands it to record_word at each
 * separator and at the end of the text. record_word filters the word and adds to the caller's map,
 * so counts build up over many calls. rank_words comes last, because it empties that map.
 */
#include "api/metrics/words.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "api/metrics/stop_words.h"

namespace engine::api::metrics {
namespace {

bool is_word_character(UChar32 c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'';
  }
  // U+2019, the curly apostrophe, is punctuation in Unicode, so the tests below would reject it
  // and split "don’t" in two.
  if (c == 0x2019) return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, error);
  if (!error) out.append(buf, static_cast<size_t>(n));
}

// The full lower-case mapping of one character on its own (no context rules).
void append_lower(std::string& out, UChar32 c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  // A character above U+FFFF takes two UTF-16 units, hence the room for two. The result can also
  // be longer than the source: U+0130 becomes "i" plus a combining dot.
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, c);
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || len > 8) {
    append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < len;) {
    UChar32 lc;
    U16_NEXT(dst, i, len, lc);
    append_utf8(out, lc);
  }
}

bool has_alphabetic(std::string_view word) {
  const auto* s = reinterpret_cast<const uint8_t*>(word.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(word.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT yields a negative value for ill-formed bytes but still advances i, so the loop ends.
    if (c < 0) continue;
    if (c < 0x80 ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') : u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  }
  return false;
}

}  // namespace

void record_word(std::string_view word, WordCounts& counts) {
  // The size is in bytes: "go" has 2 and is dropped, "éé" has 4 and stays, and a single CJK
  // character of 3 bytes stays too.
  if (word.size() < 3) return;
  if (word.size() >= 4 && word.substr(0, 4) == "http") return;
  if (word.substr(0, 3) == "www") return;
  if (!has_alphabetic(word)) return;
  if (is_stop_word(word)) return;
  auto it = counts.find(std::string(word));
  if (it == counts.end()) counts.emplace(std::string(word), 1);
  else it->second += 1;
}

void count_words(std::string_view text, WordCounts& counts) {
  std::string buffer;
  buffer.reserve(24);
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // Ill-formed bytes make c negative and so end a word, like any other separator.
    if (c >= 0 && is_word_character(c)) {
      append_lower(buffer, c);
    } else if (!buffer.empty()) {
      record_word(buffer, counts);
      buffer.clear();
    }
  }
  if (!buffer.empty()) record_word(buffer, counts);
}

RankedWords rank_words(WordCounts&& counts, std::uint64_t tokenised_messages, std::uint32_t limit) {
  RankedWords ranked;
  ranked.tokenised_messages = tokenised_messages;
  // Taken before the map is cleared and the list is cut, so it counts every distinct word whatever
  // the limit.
  ranked.unique_words = counts.size();
  std::vector<WordFrequency> all;
  all.reserve(counts.size());
  for (auto& [word, count] : counts) all.push_back(WordFrequency{word, count});
  counts.clear();
  // Words are unique map keys, so the tie-break leaves no two entries equal and the result does
  // not depend on hash order.
  auto before = [](const WordFrequency& a, const WordFrequency& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.word < b.word;  // std::string compares bytes as unsigned char
  };
  // Capping at the list size keeps the middle iterator in range: limit 100 with 6 words sorts and
  // keeps 6.
  size_t keep = std::min<size_t>(limit, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep), all.end(), before);
  all.resize(keep);
  ranked.top_words = std::move(all);
  return ranked;
}

}  // namespace engine::api::metrics
