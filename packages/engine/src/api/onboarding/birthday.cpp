/*
 * Decides whether a message may stay in the deck. The user's own messages, direct conversations
 * and texts without a birthday word pass early. Otherwise the lower-cased text is split into
 * words, and around each birthday word the nearest word that is not a filler is compared with the
 * user's names, first forward, then backward. One match keeps the message.
 */
#include "api/onboarding/birthday.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "api/onboarding_tunnel_curation/unicode_text.h"

namespace engine::api::onboarding {
namespace {

namespace unicode = onboarding_tunnel_curation::unicode;

constexpr std::array<std::string_view, 3> kBirthdayWords = {"hbd", "bday", "birthday"};
constexpr std::array<std::string_view, 2> kSkippedAfter = {"to", "you"};
constexpr std::array<std::string_view, 2> kSkippedBefore = {"happy", "belated"};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  for (std::string_view w : list)
    if (w == word) return true;
  return false;
}

// The set's default hash takes only std::string, so a lookup copies the word; the empty test
// avoids that copy.
bool is_name_word(const OwnNameWords& names, std::string_view word) {
  return !names.empty() && names.contains(std::string(word));
}

}  // namespace

bool passes_birthday_filter(const OwnNameWords& own_name_words,
                            const onboarding_tunnel_curation::TunnelMessageCandidate& candidate) {
  if (candidate.is_from_me || candidate.is_direct_conversation) return true;
  const std::string lowered = unicode::to_lower(candidate.text);
  // A word equal to a birthday word needs that word in the text: without one there is nothing to split.
  if (std::none_of(kBirthdayWords.begin(), kBirthdayWords.end(),
                   [&](std::string_view b) { return lowered.find(b) != std::string::npos; }))
    return true;
  const std::vector<std::string_view> w = unicode::words(lowered);
  // Stays true for "birthdays are fun", which passes the substring test above but holds no whole
  // birthday word.
  bool keep = true;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (!one_of(w[i], kBirthdayWords)) continue;
    // Only the first word that is not skipped counts: "happy birthday sam and alex" stops at
    // "sam".
    for (std::size_t j = i + 1; j < w.size(); ++j) {
      if (one_of(w[j], kSkippedAfter)) continue;
      if (is_name_word(own_name_words, w[j])) return true;
      break;
    }
    // j is one past the word examined, so the unsigned index stops at 0 without wrapping. In "alex
    // happy bday" it starts at 2, skips "happy" and finds "alex" at j = 1.
    for (std::size_t j = i; j > 0; --j) {
      if (one_of(w[j - 1], kSkippedBefore)) continue;
      if (is_name_word(own_name_words, w[j - 1])) return true;
      break;
    }
    // No return yet, because a later wish may still match, as in "hbd!! hbd alex".
    keep = false;
  }
  return keep;
}

}  // namespace engine::api::onboarding
