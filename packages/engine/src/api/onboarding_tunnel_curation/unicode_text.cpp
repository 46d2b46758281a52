/*
 * Decodes UTF-8, classifies code points and cuts text into graphemes and words with ICU. Scanning
 * loops step through the bytes with next_code_point, and several functions answer ASCII input
 * without calling ICU. Segmentation goes through iterate, which points a shared per-thread
 * iterator at the caller's text, so one walk must finish before another of the same kind starts on
 * that thread. Functions that return string views return parts of the caller's text, which must
 * outlive them.
 */
#include "api/onboarding_tunnel_curation/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace engine::api::onboarding_tunnel_curation::unicode {
namespace {

enum class BreakKind { Character, Word };

// One break iterator of each kind per thread: creating one loads rule data, far too slow per text.
icu::BreakIterator* break_iterator(BreakKind kind) {
  thread_local std::unique_ptr<icu::BreakIterator> characters;
  thread_local std::unique_ptr<icu::BreakIterator> words;
  auto& slot = kind == BreakKind::Character ? characters : words;
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    slot.reset(kind == BreakKind::Character ? icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status)
                                            : icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    // A failed creation leaves the slot empty, so the next call tries again rather than using a
    // half-built iterator.
    if (U_FAILURE(status)) slot.reset();
  }
  return slot.get();
}

// Points the iterator of `kind` at `text` (which must outlive the use); null when ICU is unusable.
icu::BreakIterator* iterate(BreakKind kind, std::string_view text) {
  // The iterator comes back still attached to the text of its last use, so callers must go through
  // here before moving it.
  icu::BreakIterator* it = break_iterator(kind);
  if (it == nullptr) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return nullptr;
  it->setText(ut, status);  // keeps a shallow clone; `text` itself stays borrowed
  utext_close(ut);
  return U_FAILURE(status) ? nullptr : it;
}

bool is_ascii(std::string_view text) {
  for (unsigned char ch : text)
    if (ch >= 0x80) return false;
  return true;
}

// The mask has a single bit set, so and-ing it with a union of category masks tests membership in
// any of them.
std::uint32_t category_mask(char32_t c) { return U_GET_GC_MASK(static_cast<UChar32>(c)); }

}  // namespace

// Needs pos < text.size(), since U8_NEXT reads the first byte without a check. It advances at
// least one byte even on malformed input, so scanning loops end.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  UChar32 c = 0;
  // U8_NEXT works on 32-bit offsets; texts here are far shorter, but step through a window to be safe.
  const std::size_t window = std::min<std::size_t>(text.size() - pos, 8);
  U8_NEXT(s + pos, i, static_cast<int32_t>(window), c);
  pos += static_cast<std::size_t>(i);
  // U8_NEXT reports ill-formed bytes as a negative value, which becomes the replacement character
  // here.
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_digit(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= 0x80 && (category_mask(c) & U_GC_ND_MASK)); }

// Wider than is_digit, which accepts decimal digits only: the Roman numeral U+2163 and the
// fraction U+00BD are numeric but not digits.
bool is_numeric(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= 0x80 && (category_mask(c) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)));
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_numeric(c);
}

bool is_letter_mark_or_number(char32_t c) { return category_mask(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK); }

bool is_upper_or_title_case_letter(char32_t c) { return category_mask(c) & (U_GC_LU_MASK | U_GC_LT_MASK); }

bool is_lower_case_letter(char32_t c) { return category_mask(c) & U_GC_LL_MASK; }

bool contains_digit(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
      if (lead >= '0' && lead <= '9') return true;
      ++pos;
      continue;
    }
    if (is_digit(next_code_point(text, pos))) return true;
  }
  return false;
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's language; Turkish rules, for
  // example, would map "I" to a dotless i and break phrase matching. Lower-casing can change the
  // byte length, so offsets do not carry over between the two texts.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  // Scans forward and moves end past each character that is not white space, so inner spaces stay:
  // for " a b " begin is 1 and end finishes at 4. For text that is all white space both equal the
  // size and the result is empty.
  for (std::size_t pos = begin; pos < text.size();) {
    if (!is_white_space(next_code_point(text, pos))) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::size_t grapheme_count(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii(text)) {
    // In ASCII every character is a cluster of its own, except that CR LF is one (no ASCII character
    // extends, joins or prepends).
    std::size_t n = text.size();
    // Each CR LF takes one off the byte count, so "\r\r\n\n" gives 4 - 1 = 3.
    for (std::size_t pos = text.find("\r\n"); pos != std::string_view::npos; pos = text.find("\r\n", pos + 2)) --n;
    return n;
  }
  icu::BreakIterator* it = iterate(BreakKind::Character, text);
  if (it == nullptr) {  // without ICU data, count scalar values
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) next_code_point(text, pos);
    return n;
  }
  std::size_t n = 0;
  it->first();
  while (it->next() != icu::BreakIterator::DONE) ++n;
  return n;
}

std::string_view first_graphemes(std::string_view text, std::size_t n) {
  if (text.empty()) return text;
  icu::BreakIterator* it = iterate(BreakKind::Character, text);
  if (it == nullptr) return first_scalars(text, n);
  it->first();
  // Boundaries are byte offsets, because the iterator walks the UTF-8 directly, so they can be
  // used in substr as they are. With n = 0 the loop does not run and the result is empty.
  int32_t end = 0;
  for (std::size_t taken = 0; taken < n; ++taken) {
    const int32_t next = it->next();
    if (next == icu::BreakIterator::DONE) return text;
    end = next;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

std::string_view first_scalars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < n && pos < text.size(); ++taken) next_code_point(text, pos);
  return text.substr(0, pos);
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  icu::BreakIterator* it = iterate(BreakKind::Word, text);
  if (it == nullptr) return out;
  int32_t start = it->first();
  // Each piece lies between two neighbouring boundaries, so spaces and punctuation come out as
  // pieces too. Only pieces with at least one alphanumeric character are kept: "it's ok!" gives
  // "it's" and "ok".
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    const std::string_view piece = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    for (std::size_t pos = 0; pos < piece.size();) {
      if (is_alphanumeric(next_code_point(piece, pos))) {
        out.push_back(piece);
        break;
      }
    }
  }
  return out;
}

}  // namespace engine::api::onboarding_tunnel_curation::unicode
