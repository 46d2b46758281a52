/*
 * Holds the stop list and answers membership by exact bytes. The first call to either function
 * builds the set in a function-local static, which C++ initialises once even when several threads
 * arrive together; later calls only read it.
 */
#include "api/metrics/stop_words.h"

namespace engine::api::metrics {

const StopWordSet& stop_word_set() {
  static const StopWordSet set = [] {
    // The set stores views, not copies, so entries must be string literals or other text that
    // lives as long as the process. An apostrophe makes a different word: "dont" here does not
    // cover "don't".
    static constexpr std::string_view kWords[] = {
        "a",     "about", "after", "all",   "also",  "am",    "an",   "and",   "any",   "are",   "as",    "at",
        "be",    "been",  "but",   "by",    "can",   "com",   "did",  "do",    "does",  "dont",  "for",   "from",
        "get",   "got",   "had",   "has",   "have",  "hey",   "how",  "http",  "https", "i",     "id",    "if",
        "ill",   "im",    "in",    "into",  "is",    "it",    "its",  "ive",   "just",  "know",  "like",  "lol",
        "me",    "my",    "nah",   "no",    "not",   "now",   "of",   "ok",    "okay",  "on",    "or",    "our",
        "out",   "pls",   "so",    "sorry", "that",  "thats", "the",  "their", "them",  "then",  "there", "these",
        "they",  "this",  "to",    "u",     "ur",    "us",    "was",  "we",    "were",  "what",  "when",  "where",
        "which", "who",   "why",   "with",  "would", "ya",    "ye",   "yea",   "yeah",  "yes",   "yo",    "you",
        "your",  "yours",
    };
    StopWordSet s;
    s.reserve(std::size(kWords));
    for (std::string_view w : kWords) s.insert(w);
    return s;
  }();
  return set;
}

bool is_stop_word(std::string_view word) { return stop_word_set().contains(word); }

}  // namespace engine::api::metrics
