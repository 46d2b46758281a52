/*
 * Measures one message text against fixed English phrase lists and fills a PreparedText with the
 * results. The text is white-space collapsed and lower-cased once, and nearly all searches run on
 * that form; the text as given is kept for counting capitals and finding symbols. Weighted lists
 * are summed into scores, some of them capped, while plain lists give yes-or-no flags. Matching is
 * by substring, so a phrase also hits inside a longer word, and phrases that overlap add up.
 */
#include "api/onboarding_tunnel_curation/lexicons.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "api/onboarding_tunnel_curation/phrase_search.h"
#include "api/onboarding_tunnel_curation/text.h"
#include "api/onboarding_tunnel_curation/unicode_text.h"

namespace engine::api::onboarding_tunnel_curation {
namespace {

// A phrase and what it adds to a score. The phrase has to be in lower case, because it is searched
// for in lower-cased text.
struct Weighted {
  std::string_view phrase;
  double weight;
};

// Overlapping entries stack on purpose of the sum: "i love you so much" holds "i love you" (1.8),
// "love you so much" (2.0) and "love you" (1.4), which gives 5.2. An entry added here therefore
// also raises the score of each text that already hits a shorter phrase within it.
constexpr std::array<Weighted, 87> kWeightedPhrases = {{
    {"i love you", 1.8}, {"love you so much", 2.0}, {"love you", 1.4}, {"love u", 1.4}, {"luv u", 1.3},
    {"ily", 1.3}, {"miss you", 1.4}, {"miss u", 1.4}, {"miss ya", 1.3}, {"proud of you", 1.5},
    {"proud of u", 1.5}, {"that was so fun", 1.4}, {"made my day", 1.5}, {"you got this", 1.2},
    {"i'm here for you", 1.6}, {"im here for you", 1.6}, {"thinking of you", 1.4}, {"thinking about you", 1.5},
    {"thinking of you today", 1.6}, {"so happy for you", 1.6}, {"thank you so much", 1.3}, {"thank you for", 0.9},
    {"so grateful", 1.3}, {"so glad", 1.1}, {"so lucky", 1.1}, {"can't wait", 1.1}, {"cant wait", 1.1},
    {"so excited", 1.0}, {"best day", 1.1}, {"happy birthday", 1.1}, {"i appreciate you", 1.5},
    {"appreciate you", 1.3}, {"thanks for", 0.72}, {"thank you for being", 1.7}, {"means a lot", 1.2},
    {"you mean a lot", 1.7}, {"i adore you", 1.8}, {"you make me so happy", 1.8}, {"made me smile", 1.5},
    {"you are the best", 1.4}, {"you're the best", 1.4}, {"ur the best", 1.2}, {"thankful for you", 1.6},
    {"grateful for you", 1.6}, {"i'm sorry", 0.72}, {"im sorry", 0.72}, {"sorry for", 0.52}, {"i got you", 1.2},
    {"got your back", 1.3}, {"text me when you get home", 2.1}, {"let me know when you get home", 1.9},
    {"let me know when you make it", 1.8}, {"call me when you can", 1.6}, {"are you okay", 1.6},
    {"you okay", 1.3}, {"did you get home", 1.5}, {"made it home", 1.5}, {"made it?", 1.0},
    {"got home safe", 1.7}, {"home safe", 1.5}, {"drive safe", 1.4}, {"be safe", 1.4}, {"safe flight", 1.5},
    {"i'm outside", 1.5}, {"im outside", 1.5}, {"i'm here", 1.2}, {"im here", 1.2}, {"here if you need me", 1.7},
    {"i'm on my way", 1.3}, {"im on my way", 1.3}, {"on my way", 0.9}, {"i still can't stop laughing", 1.8},
    {"still laughing", 1.2}, {"crying", 0.8}, {"holy shit congrats", 1.8}, {"congrats", 1.1},
    {"good morning", 1.1}, {"good night", 1.0}, {"goodnight", 1.0}, {"sleep well", 1.1}, {"miss your face", 1.7},
    {"sending love", 1.6}, {"remember when", 1.8}, {"that was hilarious", 1.5}, {"lets go", 1.2},
    {"let's go", 1.2}, {"so proud", 1.5},
}};

// Several of these are in kWeightedPhrases too, so one phrase can raise both scores: "remember
// when" adds 1.8 there and 1.1 here.
constexpr std::array<Weighted, 18> kMomentPhrases = {{
    {"remember when", 1.1}, {"remember that", 0.9}, {"that was so fun", 0.9}, {"that was hilarious", 0.9},
    {"still laughing", 0.8}, {"can't stop laughing", 0.9}, {"cant stop laughing", 0.9}, {"made my day", 0.9},
    {"best day", 0.8}, {"favorite memory", 1.1}, {"miss your face", 0.9}, {"happy birthday", 0.72},
    {"congrats", 0.52}, {"lets go", 0.48}, {"let's go", 0.48}, {"so excited", 0.48}, {"can't wait", 0.42},
    {"cant wait", 0.42},
}};

// Single words with small weights; "laugh" also hits "laughing", and "home" hits "homework".
constexpr std::array<Weighted, 18> kEmotionWords = {{
    {"love", 0.38}, {"miss", 0.34}, {"proud", 0.34}, {"grateful", 0.3}, {"thankful", 0.3}, {"appreciate", 0.28},
    {"sorry", 0.24}, {"happy", 0.18}, {"excited", 0.18}, {"safe", 0.2}, {"home", 0.14}, {"laugh", 0.16},
    {"crying", 0.18}, {"best", 0.16}, {"sweet", 0.18}, {"beautiful", 0.18}, {"birthday", 0.16}, {"congrats", 0.2},
}};

// A high sum here counts against a text: the scorers subtract what its warmer scores do not
// offset.
constexpr std::array<Weighted, 13> kRoutinePhrases = {{
    {"sorry for the delay", 0.92}, {"sorry for delay", 0.92}, {"sorry for the late", 0.72}, {"busy morning", 0.5},
    {"busy day", 0.42}, {"thanks for sending", 0.62}, {"thank you for sending", 0.62},
    {"hope you're doing well", 0.48}, {"hope youre doing well", 0.48}, {"hope you are doing well", 0.48},
    {"let me know if", 0.56}, {"following up", 0.62}, {"circling back", 0.62},
}};

// One hit lifts the base energy of a shouted text from 0.2 to 0.54; further hits add nothing.
constexpr std::array<std::string_view, 7> kEnergyCelebrationWords = {
    "birthday", "congrats", "miss", "love", "lets go", "let's go", "proud",
};

// The array size must equal the number of entries. A larger size would leave empty views at the
// end, and an empty phrase is found in every text, which would set the flag for all of them.
constexpr std::array<std::string_view, 41> kSignaturePhrases = {
    "i love you", "love you", "love u", "luv u", "ily", "miss you", "miss u", "miss ya", "miss your face",
    "proud of you", "proud of u", "so proud", "made my day", "made me smile", "thinking of you",
    "thinking about you", "i'm here for you", "im here for you", "here if you need me", "you got this",
    "got your back", "appreciate you", "i appreciate you", "thankful for you", "grateful for you", "means a lot",
    "you mean a lot", "home safe", "got home safe", "made it home", "drive safe", "be safe", "safe flight",
    "happy birthday", "congrats", "remember when", "favorite memory", "that was hilarious", "still laughing",
    "can't stop laughing", "cant stop laughing",
};

// Compared with the whole lowered text and not searched for inside it: "OK" is a short reply,
// "ok!" is not.
constexpr std::array<std::string_view, 19> kShortReplies = {
    "ok", "kk", "no", "lol", "yes", "yep", "okay", "lmao", "haha", "nope", "thanks", "got it", "perfect",
    "will do", "thank you", "sounds good", "see you soon", "see you then", "see you there",
};

// Stops at the first phrase found, so the order of a list affects speed but not the answer.
template <typename List>
bool contains_any(const Searched& text, const List& phrases) {
  for (std::string_view phrase : phrases)
    if (text.contains(phrase)) return true;
  return false;
}

// A braced list cannot be deduced as the template's List, so this overload gives it a type. The
// explicit template argument below is needed: without it the call would choose this overload again
// and recurse without end.
bool contains_any(const Searched& text, std::initializer_list<std::string_view> phrases) {
  return contains_any<std::initializer_list<std::string_view>>(text, phrases);
}

// A phrase adds its weight once however often it occurs in the text.
template <std::size_t N>
double weight_sum(const Searched& text, const std::array<Weighted, N>& phrases) {
  double sum = 0.0;
  for (const Weighted& w : phrases)
    if (text.contains(w.phrase)) sum += w.weight;
  return sum;
}

// Scores text written mostly in capitals. It needs the original for the letter counts, since
// lowering removes the very thing measured, and the lowered form for the word list.
double energy(std::string_view original, const Searched& lowered) {
  std::uint64_t upper = 0;
  std::uint64_t lower = 0;
  for (std::size_t pos = 0; pos < original.size();) {
    // ASCII letters are classified by range without decoding. For other bytes next_code_point has
    // to move pos forward, as the loop has no step of its own.
    const auto lead = static_cast<unsigned char>(original[pos]);
    if (lead < 0x80) {
      ++pos;
      if (lead >= 'A' && lead <= 'Z') ++upper;
      else if (lead >= 'a' && lead <= 'z') ++lower;
      continue;
    }
    const char32_t c = unicode::next_code_point(original, pos);
    if (unicode::is_upper_or_title_case_letter(c)) ++upper;
    else if (unicode::is_lower_case_letter(c)) ++lower;
  }
  const std::uint64_t letters = upper + lower;
  // The length test comes first, so the division never sees zero letters. "OMG YES so" has 6
  // capitals of 8 letters, 0.75, and passes; "OKAY fine" has 4 of 8 and scores 0.
  if (letters < 5 || static_cast<double>(upper) / static_cast<double>(letters) < 0.62) return 0.0;
  double score = contains_any(lowered, kEnergyCelebrationWords) ? 0.54 : 0.2;
  if (contains(original, "!")) score += 0.12;
  return std::min(score, 0.72);
}

// Counts the non-empty runs between spaces, so empty text gives 0 and doubled spaces add nothing.
std::uint64_t count_words(std::string_view normalized) {
  std::uint64_t n = 0;
  std::size_t pos = 0;
  while (pos <= normalized.size()) {
    // Without the min, a missing space would give npos, and npos + 1 wraps to 0, which would
    // restart the scan for ever.
    const std::size_t space = std::min(normalized.find(' ', pos), normalized.size());
    if (space > pos) ++n;
    pos = space + 1;
  }
  return n;
}

}  // namespace

PreparedText prepare_text(std::string_view t) {
  const std::string lowered = unicode::to_lower(collapse_whitespace(t));
  // Searched keeps a view into lowered, so lowered must stay alive and unchanged until the last
  // search below.
  const Searched l(lowered);
  const Searched original(t);
  PreparedText p;
  p.normalized_text = normalize_words(lowered);
  // Counts words in the normalised text, so normalized_text has to be set first.
  p.word_count = count_words(p.normalized_text);
  p.grapheme_count = unicode::grapheme_count(lowered);
  p.phrase_score = weight_sum(l, kWeightedPhrases);
  // The cap keeps a text full of such phrases from dominating: "so excited, can't wait, let's go,
  // congrats" sums to 1.9 and is cut to 1.4.
  p.moment_score = std::min(weight_sum(l, kMomentPhrases), 1.4);
  p.emotion_word_score = std::min(weight_sum(l, kEmotionWords), 1.3);
  p.energy_score = energy(t, l);
  p.routine_score = weight_sum(l, kRoutinePhrases);
  p.has_signature_phrase = contains_any(l, kSignaturePhrases);
  p.is_excluded = is_excluded_text(lowered);
  // The heavy heart U+2764 counts only with its variation selector U+FE0F, whereas U+2665 counts
  // on its own.
  p.has_love_signal = contains_any(original, {"\u2764\uFE0F", "\u2665"}) || l.contains("love");
  p.has_tender_emoji = contains_any(original, {"\U0001F979", "\U0001F62D", "\U0001F496", "\u2728"});
  p.has_laughter = contains_any(l, {"haha", "lmao", "crying"});
  p.has_safety_word = contains_any(l, {"home", "safe", "outside"});
  p.has_gratitude_phrase = contains_any(l, {"thank you for", "appreciate you"});
  // The one-word "goodnight" has a phrase weight but does not set this flag.
  p.has_greeting = contains_any(l, {"good morning", "good night"});
  // Differs from has_laughter: "lol" and U+1F602 count here and "crying" does not.
  p.has_laugh_marker = contains_any(l, {"haha", "lol", "lmao", "\U0001F602"});
  p.has_affection_word = contains_any(l, {"love", "miss", "proud"});
  p.has_arrival_phrase = contains_any(l, {"outside", "home safe", "get home"});
  p.has_care_phrase = contains_any(l, {"thank you for", "you okay"});
  p.is_short_reply = std::find(kShortReplies.begin(), kShortReplies.end(), lowered) != kShortReplies.end();
  return p;
}

// The scorers pair texts and candidates by position, so no candidate may be skipped here, not even
// one with empty text.
std::vector<PreparedText> prepare_texts(const std::vector<TunnelMessageCandidate>& candidates) {
  std::vector<PreparedText> texts;
  texts.reserve(candidates.size());
  for (const TunnelMessageCandidate& c : candidates) texts.push_back(prepare_text(c.text));
  return texts;
}

}  // namespace engine::api::onboarding_tunnel_curation
