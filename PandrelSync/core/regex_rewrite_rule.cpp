#include "core/regex_rewrite_rule.h"

#include <limits>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace pandrel::text {

icu::UnicodeString decodeUTF8(std::string_view text, bool* wellFormed) {
  if (wellFormed) *wellFormed = true;
  icu::UnicodeString out;
  if (text.empty()) return out;
  // UTF-16 never needs more units than UTF-8 has bytes; one more for ICU's terminator.
  if (text.size() >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    if (wellFormed) *wellFormed = false;
    return out;
  }
  const auto capacity = static_cast<std::int32_t>(text.size()) + 1;
  UChar* buffer = out.getBuffer(capacity);
  if (buffer == nullptr) {
    if (wellFormed) *wellFormed = false;
    return out;
  }
  std::int32_t length = 0;
  std::int32_t substitutions = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(buffer, capacity, &length, text.data(), static_cast<std::int32_t>(text.size()),
                       0xFFFD, &substitutions, &status);
  out.releaseBuffer(U_SUCCESS(status) ? length : 0);
  if (wellFormed) *wellFormed = U_SUCCESS(status) && substitutions == 0;
  return out;
}

std::string encodeUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::optional<std::int32_t> characterPrefixEnd(const icu::UnicodeString& text, std::size_t count) {
  // No text has more characters than UTF-16 units.
  if (static_cast<std::size_t>(text.length()) <= count) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !characters) {
    // Without the break rules (never on a complete ICU installation), count code points.
    if (static_cast<std::size_t>(text.countChar32()) <= count) return std::nullopt;
    return text.moveIndex32(0, static_cast<std::int32_t>(count));
  }
  characters->setText(text);
  std::int32_t boundary = characters->first();
  for (std::size_t i = 0; i < count; ++i) {
    boundary = characters->next();
    if (boundary == icu::BreakIterator::DONE) return std::nullopt;
  }
  if (boundary >= text.length()) return std::nullopt;
  return boundary;
}

bool isWhitespaceOrNewline(UChar32 c) { return u_isUWhiteSpace(c); }

RewriteRule::RewriteRule(std::string_view pattern, std::string_view replacement,
                         std::optional<SearchHint> hint)
    : hint_(hint) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError where;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(decodeUTF8(pattern), 0, where, status));
  if (U_FAILURE(status) || !compiled) return;
  const std::unique_ptr<icu::RegexMatcher> probe(compiled->matcher(status));
  if (U_FAILURE(status) || !probe) return;
  const std::int32_t groupCount = probe->groupCount();

  // The template in pieces: literal text, and group references written as "$1".."$9".
  const icu::UnicodeString replacementText = decodeUTF8(replacement);
  for (std::int32_t i = 0; i < replacementText.length(); ++i) {
    const UChar c = replacementText.charAt(i);
    if (c == u'$' && i + 1 < replacementText.length() && replacementText.charAt(i + 1) >= u'1' &&
        replacementText.charAt(i + 1) <= u'9') {
      const int group = replacementText.charAt(i + 1) - u'0';
      if (group > groupCount) return;  // a template naming a group the pattern lacks
      pieces_.push_back({{}, group});
      ++i;
    } else if (!pieces_.empty() && pieces_.back().group == 0) {
      pieces_.back().literal.append(c);
    } else {
      pieces_.push_back({icu::UnicodeString(c), 0});
    }
  }
  pattern_ = std::move(compiled);
}

bool RewriteRule::apply(const icu::UnicodeString& text, icu::UnicodeString& out) const {
  out.remove();
  if (!pattern_) {
    out = text;
    return true;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(text, status));
  if (U_FAILURE(status) || !matcher) return false;
  // Backtracking state grows with the length of a match (a long quoted passage, a long run of
  // digits); the text's own size bounds it, not an arbitrary cap that would leave a match unfound.
  matcher->setStackLimit(0, status);
  // A hinted search anchors the engine at a region's start; lookbehind still sees the text before.
  matcher->useTransparentBounds(true);
  matcher->useAnchoringBounds(false);

  std::int32_t copied = 0;  // text before this offset is in `out`
  auto replaceMatch = [&] {
    const std::int32_t start = matcher->start(status);
    const std::int32_t end = matcher->end(status);
    if (U_FAILURE(status)) return end;
    out.append(text, copied, start - copied);
    for (const Piece& piece : pieces_) {
      if (piece.group == 0) {
        out.append(piece.literal);
        continue;
      }
      const std::int32_t groupStart = matcher->start(piece.group, status);
      const std::int32_t groupEnd = matcher->end(piece.group, status);
      if (groupStart >= 0) out.append(text, groupStart, groupEnd - groupStart);
    }
    copied = end;
    return end;
  };

  if (!hint_) {
    while (U_SUCCESS(status) && matcher->find(status)) replaceMatch();
  } else {
    const icu::UnicodeString literal(false, hint_->literal.data(),
                                     static_cast<std::int32_t>(hint_->literal.size()));
    const std::int32_t length = text.length();
    std::int32_t from = 0;  // where the next match may start: the end of the last one
    std::int32_t at = text.indexOf(literal, from);
    while (at >= 0 && U_SUCCESS(status)) {
      std::int32_t runStart = at;
      while (runStart > from) {
        const std::int32_t previous = text.moveIndex32(runStart, -1);
        if (!hint_->lead(text.char32At(previous))) break;
        runStart = previous;
      }
      std::int32_t start = runStart;
      while (start < at && !hint_->first(text.char32At(start))) start = text.moveIndex32(start, 1);
      if (start < at) {
        matcher->region(start, length, status);
        if (matcher->lookingAt(status)) {
          from = replaceMatch();
          at = text.indexOf(literal, from);
          continue;
        }
      }
      at = text.indexOf(literal, at + 1);
    }
  }
  if (U_FAILURE(status)) return false;
  out.append(text, copied, text.length() - copied);
  return true;
}

}  // namespace pandrel::text
