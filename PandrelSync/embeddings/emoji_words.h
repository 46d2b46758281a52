// The emoji words: 410 emoji, each one extended grapheme cluster, and the short lower-case English
// text that stands for it when text is normalised for the sentence-embedding model ("😀" reads
// "happy", "❤️" reads "love"). Matching is on whole clusters: a skin-toned emoji, or U+2764 without
// U+FE0F, is another cluster and has no word.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace pandrel::embeddings {

struct EmojiWord {
  std::string_view emoji;  // UTF-8
  std::string_view text;
};

inline constexpr std::size_t kEmojiWordCount = 410;

// The whole list, in its fixed order. Process-wide and immutable.
const std::array<EmojiWord, kEmojiWordCount>& emojiWords();

// The word for one grapheme cluster given as UTF-16, or none. The lookup table is built on the
// first call in the process, once, safely when several threads call at the same time.
std::optional<std::string_view> emojiWordFor(std::u16string_view cluster);

}  // namespace pandrel::embeddings
