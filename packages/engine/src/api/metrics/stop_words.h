// The English function words, chat fillers and link fragments that the statistics leave out of the
// user's top words. Built once per process on first use, read-only afterwards.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace engine::api::metrics {

struct StopWordHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using StopWordSet = std::unordered_set<std::string_view, StopWordHash, std::equal_to<>>;

// The shared set of 98 lower-case ASCII words. Safe to call from any thread.
const StopWordSet& stop_word_set();

// Byte-for-byte membership; the caller lower-cases first.
bool is_stop_word(std::string_view word);

}  // namespace engine::api::metrics
