/*
 * Checks the stop list, the splitting and filtering rules, and the ranking. Both tables spell out
 * the full expected result, so an extra word or a changed order fails as surely as a missing one.
 */
#include "api/metrics/words.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/metrics/stop_words.h"

namespace engine::api::metrics {
namespace {

TEST(StopWords, MembershipIsExactAndBuiltOnce) {
  // A word listed twice would collapse in the set and bring the size below 98, so this also
  // catches duplicates.
  EXPECT_EQ(stop_word_set().size(), 98u);
  for (const char* w : {"okay", "lol", "pls", "nah", "yeah", "dont", "com", "yours"}) EXPECT_TRUE(is_stop_word(w)) << w;
  for (const char* w : {"hello", "don't", "OK", "", "the "}) EXPECT_FALSE(is_stop_word(w)) << w;
  const StopWordSet* seen[4];
  std::thread threads[4];
  // Each thread writes only its own slot, and the joins come before the slots are read, so no lock
  // is needed. Equal addresses show that all callers share one set.
  for (int i = 0; i < 4; i++) threads[i] = std::thread([&, i] { seen[i] = &stop_word_set(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, &stop_word_set());
}

// In the link case the text splits into https, www, example, com, photos, summer and html; the
// prefix rules drop the first two and the stop list drops com. In the apostrophe case "dont" is a
// stop word, while the straight and curly forms are counted apart because neither is converted to
// the other.
TEST(CountWords, WordRules) {
  struct Case {
    const char* name;
    std::vector<std::string_view> texts;
    WordCounts expected;
  } cases[] = {
      {"stop word in any case", {"The THE tHe the"}, {}},
      {"casing merges", {"Hello HELLO hello"}, {{"hello", 3}}},
      {"apostrophes stay inside words", {"don't dont don’t"}, {{"don't", 1}, {"don’t", 1}}},
      {"two ascii letters dropped, two wide letters kept", {"go éé"}, {{"éé", 1}}},
      {"numbers need a letter", {"2024 1000000 7th"}, {{"7th", 1}}},
      {"links split into pieces", {"https://www.example.com/photos/summer.html"},
       {{"example", 1}, {"photos", 1}, {"summer", 1}, {"html", 1}}},
      {"www prefix dropped", {"wwwhat www.site"}, {{"site", 1}}},
      {"hyphen and full stop split", {"well-known. fine"}, {{"well", 1}, {"known", 1}, {"fine", 1}}},
      {"full lower-casing of non-Latin text", {"ΣΟΦΙΑ Привет ПРИВЕТ"}, {{"σοφια", 1}, {"привет", 2}}},
      {"emoji separate words", {"pizza🍕pizza"}, {{"pizza", 2}}},
      {"CJK is alphabetic", {"東京タワー"}, {{"東京タワー", 1}}},
      {"dotted capital I lower-cases to two characters", {"İstanbul"}, {{"i̇stanbul", 1}}},
  };
  for (const Case& c : cases) {
    WordCounts counts;
    for (std::string_view t : c.texts) count_words(t, counts);
    EXPECT_EQ(counts, c.expected) << c.name;
  }
}

TEST(RankWords, OrderTiesAndLimit) {
  // Builds a new map for each case, since rank_words empties the one it is given.
  auto make = [] {
    return WordCounts{{"gamma", 3}, {"beta", 4}, {"alpha", 4}, {"delta", 1}, {"epsilon", 2}, {"zeta", 9}};
  };
  struct Case {
    std::uint32_t limit;
    std::vector<WordFrequency> expected;
  } cases[] = {
      {3, {{"zeta", 9}, {"alpha", 4}, {"beta", 4}}},
      {0, {}},
      {100, {{"zeta", 9}, {"alpha", 4}, {"beta", 4}, {"gamma", 3}, {"epsilon", 2}, {"delta", 1}}},
  };
  for (const Case& c : cases) {
    RankedWords r = rank_words(make(), 17, c.limit);
    EXPECT_EQ(r.top_words, c.expected) << c.limit;
    EXPECT_EQ(r.tokenised_messages, 17u);
    EXPECT_EQ(r.unique_words, 6u);
  }
  // Byte order: a word beginning with a multi-byte character sorts after ASCII words.
  RankedWords r = rank_words(WordCounts{{"éclair", 2}, {"zebra", 2}}, 0, 5);
  // Both counts are 2, so bytes decide: "z" is 0x7A and "é" starts with 0xC3, which is the larger
  // only when compared as unsigned.
  EXPECT_EQ(r.top_words, (std::vector<WordFrequency>{{"zebra", 2}, {"éclair", 2}}));
}

}  // namespace
}  // namespace engine::api::metrics
