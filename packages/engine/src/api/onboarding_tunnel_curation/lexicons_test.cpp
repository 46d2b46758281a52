/*
 * Pins down the scores, counts and flags that prepare_text gives for short example texts. Expected
 * scores are written as sums of the list weights that should hit, so a changed weight or an added
 * overlapping phrase shows up as a failed case. Flags are checked in a table that names the flag
 * by member pointer, with near misses beside the hits. The counts get their own test, because
 * words and graphemes are counted on different forms of the text.
 */
#include "api/onboarding_tunnel_curation/lexicons.h"

#include <gtest/gtest.h>

namespace engine::api::onboarding_tunnel_curation {
namespace {

// Empty input must equal a default PreparedText, which also covers the letter ratio with no
// letters to divide by.
TEST(CurationLexicons, EmptyTextIsAllZero) { EXPECT_EQ(prepare_text(""), PreparedText{}); }

// The 13 graphemes are the 10 of "i love you" plus three exclamation marks, which normalized_text
// drops.
TEST(CurationLexicons, ShoutedLoveScoresEnergyAndSignature) {
  const PreparedText p = prepare_text("I LOVE YOU!!!");
  EXPECT_EQ(p.normalized_text, "i love you");
  EXPECT_EQ(p.word_count, 3u);
  EXPECT_EQ(p.grapheme_count, 13u);
  EXPECT_DOUBLE_EQ(p.phrase_score, 3.2);  // "i love you" + "love you"
  EXPECT_DOUBLE_EQ(p.emotion_word_score, 0.38);
  // 0.54 for a celebration word in capitals plus 0.12 for '!', which counts once although there
  // are three.
  EXPECT_DOUBLE_EQ(p.energy_score, 0.54 + 0.12);
  EXPECT_DOUBLE_EQ(p.moment_score, 0.0);
  EXPECT_TRUE(p.has_love_signal);
  EXPECT_TRUE(p.has_affection_word);
  EXPECT_TRUE(p.has_signature_phrase);
  EXPECT_FALSE(p.is_excluded);
  EXPECT_FALSE(p.is_short_reply);
}

// In "Sorry for the delay, busy day" the word "sorry" feeds three scores: 0.52 through "sorry
// for", 0.24 as an emotion word, and 0.92 through "sorry for the delay", to which "busy day" adds
// 0.42.
TEST(CurationLexicons, ScoresOfExampleTexts) {
  struct Case {
    const char* text;
    double phrase, moment, emotion, energy, routine;
  } cases[] = {
      {"HAPPY BDAY", 0.0, 0.0, 0.18, 0.2, 0.0},  // capitals, no celebration word, no '!'
      {"Remember when we got lost, that was hilarious", 1.8 + 1.5, 1.4, 0.0, 0.0, 0.0},
      {"family dinner", 1.3, 0.0, 0.0, 0.0, 0.0},  // "ily" inside family
      {"i love you so much", 1.8 + 2.0 + 1.4, 0.0, 0.38, 0.0, 0.0},
      {"Sorry for the delay, busy day", 0.52, 0.0, 0.24, 0.0, 0.92 + 0.42},
      {"HAPPY BIRTHDAY!", 1.1, 0.72, 0.18 + 0.16, 0.54 + 0.12, 0.0},
      {"\u041F\u0420\u0418\u0412\u0415\u0422 \u0414\u0420\u0423\u0413", 0.0, 0.0, 0.0, 0.2, 0.0},  // Cyrillic capitals
      {"Ok Ok", 0.0, 0.0, 0.0, 0.0, 0.0},  // 2 of 4 letters upper, and fewer than 5 letters anyway
      {"OKAY fine", 0.0, 0.0, 0.0, 0.0, 0.0},  // 4 of 8 letters upper
      {"OMG YES so", 0.0, 0.0, 0.0, 0.2, 0.0},  // 6 of 8 = 0.75
      {"so excited, can't wait, let's go, congrats", 1.0 + 1.1 + 1.1 + 1.2, 1.4, 0.18 + 0.2, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const PreparedText p = prepare_text(c.text);
    // The sums above may add the weights in another order than the lists do, and floating-point
    // results can then differ in the last digits, hence the tolerance.
    EXPECT_NEAR(p.phrase_score, c.phrase, 1e-9) << c.text;
    EXPECT_NEAR(p.moment_score, c.moment, 1e-9) << c.text;
    EXPECT_NEAR(p.emotion_word_score, c.emotion, 1e-9) << c.text;
    EXPECT_NEAR(p.energy_score, c.energy, 1e-9) << c.text;
    EXPECT_NEAR(p.routine_score, c.routine, 1e-9) << c.text;
  }
}

TEST(CurationLexicons, CapsOnScores) {
  // Every emotion word at once sums to far more than the cap.
  const PreparedText p = prepare_text(
      "love miss proud grateful thankful appreciate sorry happy excited safe home laugh crying best sweet");
  // The fifteen words add up to 3.56 before the cap.
  EXPECT_DOUBLE_EQ(p.emotion_word_score, 1.3);
  // Both "love" and "birthday" are celebration words, yet the base stays 0.54, so the result is
  // 0.54 + 0.12.
  EXPECT_DOUBLE_EQ(prepare_text("I LOVE YOU HAPPY BIRTHDAY!!!").energy_score, 0.66);
}

TEST(CurationLexicons, Flags) {
  struct Case {
    const char* text;
    // A pointer to a bool member lets one table cover different flags; the loop reads the flag
    // through it.
    bool PreparedText::*flag;
    bool expected;
  } cases[] = {
      {"OK", &PreparedText::is_short_reply, true},
      {"ok!", &PreparedText::is_short_reply, false},
      {"  sounds   GOOD ", &PreparedText::is_short_reply, true},
      {"you \u2764\uFE0F", &PreparedText::has_love_signal, true},
      {"you \u2764", &PreparedText::has_love_signal, false},  // without the variation selector
      {"you \u2665", &PreparedText::has_love_signal, true},
      {"glove box", &PreparedText::has_love_signal, true},  // plain substring
      {"this \U0001F979", &PreparedText::has_tender_emoji, true},
      {"sparkles \u2728", &PreparedText::has_tender_emoji, true},
      {"LMAO", &PreparedText::has_laughter, true},
      {"lol", &PreparedText::has_laughter, false},
      {"lol", &PreparedText::has_laugh_marker, true},
      {"\U0001F602", &PreparedText::has_laugh_marker, true},
      {"did your homework", &PreparedText::has_safety_word, true},
      {"thank you for dinner", &PreparedText::has_gratitude_phrase, true},
      {"thank you for dinner", &PreparedText::has_care_phrase, true},
      {"Good Night all", &PreparedText::has_greeting, true},
      {"goodnight", &PreparedText::has_greeting, false},
      {"so proud", &PreparedText::has_affection_word, true},
      {"when you get home", &PreparedText::has_arrival_phrase, true},
      {"are you okay", &PreparedText::has_care_phrase, true},
      {"cant stop laughing", &PreparedText::has_signature_phrase, true},
      {"love", &PreparedText::has_signature_phrase, false},
      {"verification code inside", &PreparedText::is_excluded, true},
      {"one two three", &PreparedText::is_excluded, false},
  };
  for (const Case& c : cases) EXPECT_EQ(prepare_text(c.text).*c.flag, c.expected) << c.text;
}

// Words come from normalized_text and graphemes from the lowered text, which still has its
// punctuation: 5 + 3 + 3 + 5 characters and three single spaces make 19.
TEST(CurationLexicons, CountsUseTheNormalisedAndLoweredText) {
  const PreparedText p = prepare_text("  Hey!!   How are\tyou?? ");
  EXPECT_EQ(p.normalized_text, "hey how are you");
  EXPECT_EQ(p.word_count, 4u);
  EXPECT_EQ(p.grapheme_count, 19u);  // "hey!! how are you??"
  // Punctuation alone leaves no words after normalising.
  EXPECT_EQ(prepare_text("!!! ...").word_count, 0u);
}

}  // namespace
}  // namespace engine::api::onboarding_tunnel_curation
