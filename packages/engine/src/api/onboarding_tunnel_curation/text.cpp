/*
 * Turns raw message text and sender fields into what the onboarding deck shows. Candidate text is
 * collapsed first, and only a lower-cased copy goes through the exclusion rules, so accepted text
 * keeps its case. Sender keys, conversation names and handles are collapsed and tested for looking
 * like identifiers before use, while a contact's name only loses everything after its first word.
 * The deck builders at the end combine these results with fields copied from the candidate.
 * Decoding, character classes and grapheme cuts come from the unicode helpers.
 */
#include "api/onboarding_tunnel_curation/text.h"

#include <array>

#include "api/onboarding_tunnel_curation/phrase_search.h"
#include "api/onboarding_tunnel_curation/unicode_text.h"

namespace engine::api::onboarding_tunnel_curation {
namespace {

// Matched as plain substrings of lower-cased, collapsed text, so an entry needs lower case and
// single spaces to match at all. Short entries also hit inside words, as "otp" does in "hotpot".
// The array size must follow the list: with 36 kept after removing an entry, the last element
// would be an empty view, which is found in any text and would exclude everything.
constexpr std::array<std::string_view, 36> kExclusionPhrases = {
    "verification code", "sent you an attachment", "liked \u201C", "loved \u201C", "emphasized \u201C",
    "questioned \u201C", "otp", "code is", "retarded", "pay you back", "place called", "what's the place",
    "whats the place", "what time", "where u tryna", "where you tryna", "can we get the", "like this message",
    "like this if", "like if you", "like if u", "pls like", "plz like", "please like this", "double tap if",
    "react to this if", "react if you", "copy and paste this", "copy this and send", "forward this to",
    "send this to everyone", "send this to all", "if you're reading this", "if youre reading this",
    "tag someone who", "repost this",
};

constexpr std::string_view kBullet = "\u2022";

// These marks are ASCII, so testing single bytes is enough: the bytes of a multi-byte UTF-8
// character are 0x80 or above and cannot match.
bool is_identifier_mark(char ch) { return ch == '+' || ch == ':' || ch == ';' || ch == '<' || ch == '>'; }

// The collapsed text when it is not empty and does not look like an identifier.
std::optional<std::string> usable_label(std::string_view text) {
  std::string c = collapse_whitespace(text);
  if (c.empty() || looks_like_identifier(c)) return std::nullopt;
  return c;
}

}  // namespace

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A white-space run only sets this flag; the space is written just before the next kept
  // character. Leading runs leave it false because the output is still empty, and a trailing run
  // is never written, so "  a \t b " becomes "a b".
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {  // in ASCII, White_Space is TAB to CR and the space
      ++pos;
      if (lead == ' ' || (lead >= 0x09 && lead <= 0x0D)) {
        pending_space = !out.empty();
        continue;
      }
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.push_back(static_cast<char>(lead));
      continue;
    }
    const std::size_t start = pos;
    if (unicode::is_white_space(unicode::next_code_point(text, pos))) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    // Copies the source bytes rather than re-encoding the decoded value, so malformed input passes
    // through unchanged instead of turning into U+FFFD.
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::optional<std::string> prepare_candidate_text(std::string_view text) {
  std::string collapsed = collapse_whitespace(text);
  if (collapsed.empty()) return std::nullopt;
  if (is_excluded_text(unicode::to_lower(collapsed))) return std::nullopt;
  return collapsed;
}

bool is_excluded_text(std::string_view t) {
  const Searched text(t);
  if (text.contains("http://") || text.contains("https://") || text.contains("www.")) return true;
  if (contains(t, "%")) return true;
  // The digit test comes first, so texts without digits skip the grapheme count. The limit is
  // exclusive: "call me at5" has 11 graphemes and is excluded, "see you at 5" has 12 and stays.
  if (unicode::contains_digit(t) && unicode::grapheme_count(t) < 12) return true;
  for (std::string_view phrase : kExclusionPhrases)
    if (text.contains(phrase)) return true;
  return false;
}

bool looks_like_identifier(std::string_view text) {
  // Collapses and lower-cases for itself, so callers may pass raw or already collapsed text.
  const std::string l = unicode::to_lower(collapse_whitespace(text));
  if (l.starts_with("any:")) return true;
  if (contains(l, "chat") && contains(l, "guid")) return true;
  std::size_t marks = 0;
  for (char ch : l)
    if (is_identifier_mark(ch)) ++marks;
  // One mark is not enough, which keeps "+15551234567" usable as a handle; "a;b;1" has two marks
  // and a digit and counts as an identifier.
  return marks >= 2 && unicode::contains_digit(l);
}

std::string normalize_words(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const auto lead = static_cast<unsigned char>(text[pos]);
    bool keep;
    if (lead < 0x80) {
      ++pos;
      keep = (lead >= '0' && lead <= '9') || (lead >= 'a' && lead <= 'z') || (lead >= 'A' && lead <= 'Z');
    } else {
      keep = unicode::is_letter_mark_or_number(unicode::next_code_point(text, pos));
    }
    if (keep) {
      // Kept characters are never spaces, so a space at the end of the output can only be a
      // separator. That gives one space per dropped run and none at the start, and leaves at most
      // one for the final pop_back.
      out.append(text.substr(start, pos - start));
    } else if (!out.empty() && out.back() != ' ') {
      out.push_back(' ');
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A name made only of punctuation gives an empty key, so callers that compare keys must handle
// that case.
std::string name_key(std::string_view text) { return normalize_words(unicode::to_lower(collapse_whitespace(text))); }

std::string first_graphemes(std::string_view text, std::size_t n) {
  return std::string(unicode::first_graphemes(text, n));
}

std::optional<std::string> handle_label(const std::optional<std::string>& handle) {
  if (!handle) return std::nullopt;
  const std::string c = collapse_whitespace(*handle);
  if (c.empty() || looks_like_identifier(c)) return std::nullopt;
  if (const std::size_t at = c.find('@'); at != std::string::npos) {
    // The part before the first '@' is trimmed again, since " sam @example.com" would otherwise
    // keep the space after "sam". With nothing before the '@' there is no label.
    const std::string_view local = unicode::trim_white_space(std::string_view(c).substr(0, at));
    if (local.empty()) return std::nullopt;
    return std::string(unicode::first_graphemes(local, kHandleLabelGraphemes));
  }
  // Views into c, one per numeric character, so a multi-byte digit stays whole when it is appended
  // to the label.
  std::vector<std::string_view> digits;
  const std::string_view view = c;
  for (std::size_t pos = 0; pos < view.size();) {
    const std::size_t start = pos;
    if (unicode::is_numeric(unicode::next_code_point(view, pos))) digits.push_back(view.substr(start, pos - start));
  }
  // This return also protects the loop below, where size() - 4 would wrap around for fewer than
  // four digits. "+1 (555) 123-4567" yields 11 digits, so the loop runs from index 7 and appends
  // "4567".
  if (digits.size() < 4) return std::string(unicode::first_graphemes(c, kHandleLabelGraphemes));
  std::string label(kBullet);
  for (std::size_t i = digits.size() - 4; i < digits.size(); ++i) label.append(digits[i]);
  return label;
}

std::optional<std::string> sender_key_for(const TunnelMessageCandidate& candidate) {
  const auto& handle = candidate.sender_handle_id;
  const auto& name = candidate.sender_display_name;
  if (!handle && !name) return std::nullopt;
  if (auto key = usable_label(handle ? *handle : *name)) return key;
  // Reached only when the first choice was unusable. If that choice was the handle, the name gets
  // its turn; if it was the name, there is nothing left to try.
  if (handle && name) return usable_label(*name);
  return std::nullopt;
}

std::optional<std::string> sender_display_name_for(const TunnelMessageCandidate& candidate) {
  if (candidate.is_from_me && candidate.chat_display_name) {
    if (auto chat_name = usable_label(*candidate.chat_display_name)) {
      if (!candidate.sender_display_name) return first_graphemes(*chat_name, kConversationLabelGraphemes);
      const std::string contact_key = name_key(*candidate.sender_display_name);
      // The empty check matters because two names without letters, marks or numbers, such as "!!!"
      // and "...", would both give an empty key and seem equal.
      if (contact_key.empty() || contact_key != name_key(*chat_name))
        return first_graphemes(*chat_name, kConversationLabelGraphemes);
      // The conversation is just named after the contact: label it with the contact's name below.
    }
  }
  if (candidate.sender_display_name) {
    const std::string collapsed = collapse_whitespace(*candidate.sender_display_name);
    // Collapsed text never starts with a space, so the first word is not empty. For a single word
    // find returns npos and substr keeps the whole name.
    if (!collapsed.empty()) return collapsed.substr(0, collapsed.find(' '));
  }
  return handle_label(candidate.sender_handle_id);
}

OnboardingTunnelDeckMessage to_deck_message(const std::vector<TunnelMessageCandidate>& candidates,
                                            const Scored& entry) {
  // The index is not checked, so the selection must have been made from this same candidates
  // vector.
  const TunnelMessageCandidate& c = candidates[entry.index];
  return OnboardingTunnelDeckMessage{
      .id = c.id,
      .text = c.text,
      .isOutgoing = c.is_from_me,
      .senderDisplayName = sender_display_name_for(c),
      .senderKey = sender_key_for(c),
  };
}

std::vector<OnboardingTunnelDeckMessage> to_deck_messages(const std::vector<TunnelMessageCandidate>& candidates,
                                                          const std::vector<Scored>& selection) {
  std::vector<OnboardingTunnelDeckMessage> deck;
  deck.reserve(selection.size());
  for (const Scored& entry : selection) deck.push_back(to_deck_message(candidates, entry));
  return deck;
}

}  // namespace engine::api::onboarding_tunnel_curation
