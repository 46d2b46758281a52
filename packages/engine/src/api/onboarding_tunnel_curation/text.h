// The small text routines of the onboarding deck: the white-space collapse applied to every candidate,
// the rule that keeps links, codes, tapback echoes and chain messages out of the deck, the identifier
// test and name keys behind sender labels, and the builder of the deck messages the app receives.
// All are pure functions on UTF-8 text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/onboarding_tunnel_curation/candidate.h"
#include "api/types.h"

namespace engine::api::onboarding_tunnel_curation {

// Conversation names used as labels are cut to this many graphemes, handles to the second number.
inline constexpr std::size_t kConversationLabelGraphemes = 24;
inline constexpr std::size_t kHandleLabelGraphemes = 18;

// Whether `part` occurs in `text` (plain substring containment).
inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The words of `text` (split on White_Space) joined with single spaces.
std::string collapse_whitespace(std::string_view text);

// The collapsed text with its case unchanged, or none when it is empty or excluded.
std::optional<std::string> prepare_candidate_text(std::string_view text);

// Whether a lower-cased, collapsed text is a link, a percentage, a short text with a digit (codes,
// times) or holds one of the exclusion phrases (codes, tapback echoes, chain messages...).
bool is_excluded_text(std::string_view lowered);

// Whether `text` looks like a machine identifier (a chat guid, an "any:" address, a mark-laden id).
bool looks_like_identifier(std::string_view text);

// Letters, marks and numbers kept; every other run of characters becomes one space; no trailing space.
std::string normalize_words(std::string_view text);

// normalize_words(lower-case(collapse_whitespace(text))).
std::string name_key(std::string_view text);

// The prefix holding the first `n` graphemes.
std::string first_graphemes(std::string_view text, std::size_t n);

// A short label for a handle: an e-mail's local part, "•" and the last four digits of a phone-like
// handle, or the handle cut to 18 graphemes; none for identifier-like handles.
std::optional<std::string> handle_label(const std::optional<std::string>& handle);

// The stable key of the other party of a candidate.
std::optional<std::string> sender_key_for(const TunnelMessageCandidate& candidate);
// The label shown with a candidate in the deck.
std::optional<std::string> sender_display_name_for(const TunnelMessageCandidate& candidate);

// The deck message of candidates[entry.index].
OnboardingTunnelDeckMessage to_deck_message(const std::vector<TunnelMessageCandidate>& candidates,
                                            const Scored& entry);
// The deck messages of a whole selection, in its order.
std::vector<OnboardingTunnelDeckMessage> to_deck_messages(const std::vector<TunnelMessageCandidate>& candidates,
                                                          const std::vector<Scored>& selection);

}  // namespace engine::api::onboarding_tunnel_curation
