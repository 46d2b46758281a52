// The phrase lexicons of deck curation: one candidate text becomes a PreparedText, a normalised form,
// size counts, five scores and thirteen flags that the curation scorers combine. The fixed English
// phrase lists and their weights live in lexicons.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/onboarding_tunnel_curation/candidate.h"

namespace engine::api::onboarding_tunnel_curation {

// Measures of one text. L below is the lower-cased, white-space collapsed text, T the text as given;
// "contains" is plain substring containment (no word boundaries).
struct PreparedText {
  std::string normalized_text;       // normalize_words(L)
  std::uint64_t grapheme_count = 0;  // extended grapheme clusters of L
  std::uint64_t word_count = 0;      // words of normalized_text
  double phrase_score = 0.0;         // weighted warm phrases contained in L, uncapped
  double moment_score = 0.0;         // shared-moment phrases, at most 1.4
  double emotion_word_score = 0.0;   // emotion words, at most 1.3
  double energy_score = 0.0;         // mostly capital letters, 0 to 0.72
  double routine_score = 0.0;        // business-like phrases, uncapped
  bool has_signature_phrase = false;
  bool is_excluded = false;
  bool has_love_signal = false;
  bool has_tender_emoji = false;
  bool has_laughter = false;
  bool has_safety_word = false;
  bool has_gratitude_phrase = false;
  bool has_greeting = false;
  bool has_laugh_marker = false;
  bool has_affection_word = false;
  bool has_arrival_phrase = false;
  bool has_care_phrase = false;
  bool is_short_reply = false;
  bool operator==(const PreparedText&) const = default;
};

PreparedText prepare_text(std::string_view text);

// One PreparedText per candidate, in candidate order.
std::vector<PreparedText> prepare_texts(const std::vector<TunnelMessageCandidate>& candidates);

}  // namespace engine::api::onboarding_tunnel_curation
