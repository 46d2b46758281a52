// Word counting for the light statistics: splits the user's own message texts into lower-cased words,
// drops short words, link pieces, number-only tokens and stop words, and ranks what remains.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/types.h"

namespace engine::api::metrics {

using WordCounts = std::unordered_map<std::string, std::uint64_t>;

// Applies the word rules to one lower-cased word and counts it when it passes.
void record_word(std::string_view word, WordCounts& counts);

// Splits `text` into words (alphabetic or numeric characters and the two apostrophes; anything else
// separates), lower-cases each character and records every word.
void count_words(std::string_view text, WordCounts& counts);

struct RankedWords {
  std::vector<WordFrequency> top_words;
  std::uint64_t tokenised_messages = 0;
  std::uint64_t unique_words = 0;
};

// Orders by count descending, then word bytes ascending, and keeps the first `limit`. Consumes `counts`.
RankedWords rank_words(WordCounts&& counts, std::uint64_t tokenised_messages, std::uint32_t limit);

}  // namespace engine::api::metrics
