#pragma once

// Rewriting text by ICU regular-expression rules, and the Unicode text helpers the crash-report
// redaction needs around them: UTF-8 in and out, and counting characters as extended grapheme
// clusters.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace pandrel::text {

// The UTF-16 form of UTF-8 text; each ill-formed sequence becomes U+FFFD. `wellFormed`, when
// given, tells whether none had to be replaced. A text too long for ICU (2 GiB or more) gives the
// empty text and wellFormed false.
icu::UnicodeString decodeUTF8(std::string_view text, bool* wellFormed = nullptr);

// The UTF-8 form of a UTF-16 text (an unpaired surrogate becomes U+FFFD).
std::string encodeUTF8(const icu::UnicodeString& text);

// The UTF-16 offset just after the first `count` characters (extended grapheme clusters) of the
// text, or nullopt when the text has no more than `count` characters.
std::optional<std::int32_t> characterPrefixEnd(const icu::UnicodeString& text, std::size_t count);

// Whether a code point is Unicode white space or a line break (Unicode's White_Space property:
// the space separators, tab, the line and paragraph separators, and LF, VT, FF, CR and NEL).
bool isWhitespaceOrNewline(UChar32 c);

// Where a rule's matches can start, for a pattern whose engine search would otherwise be quadratic
// (ICU tries every start position; a pattern that scans a long run before failing then costs the
// run's length at each position of the run).
//
// The hint states a property of the pattern: every match holds `literal` exactly where the run of
// `lead` characters that follows the match's first character ends; the literal's first character
// is not a `lead` character; a match starts with a `first` character, which is a `lead` character
// too; and when no match starts at the leftmost `first` character of such a run, none starts later
// in that run. For each occurrence of the literal the rule then runs the engine once, anchored at
// the leftmost `first` character of the run before it. That finds exactly the matches the
// engine's own search finds, in time linear in the text.
struct SearchHint {
  std::u16string_view literal;
  bool (*lead)(UChar32);
  bool (*first)(UChar32);
};

// A compiled (pattern, template) pair. The template is literal text in which "$1".."$9" stand for
// capture groups (an absent group gives nothing). A pattern that does not compile gives a rule
// that is not `valid()` and that callers skip. Patterns are compiled with no flags: matching is
// case-sensitive unless the pattern says "(?i)", and "$" refers to the end of the text.
//
// A rule is immutable after construction; apply() may run on many threads at once.
class RewriteRule {
 public:
  RewriteRule(std::string_view pattern, std::string_view replacement,
              std::optional<SearchHint> hint = std::nullopt);

  bool valid() const { return pattern_ != nullptr; }

  // Replaces every non-overlapping match in `text`, leftmost first, by the template, into `out`.
  // False when the engine fails part way (memory exhausted); `out` is then unspecified. A rule
  // that is not valid copies the text.
  bool apply(const icu::UnicodeString& text, icu::UnicodeString& out) const;

 private:
  // A piece of the template: literal text (group 0) or a capture group's text.
  struct Piece {
    icu::UnicodeString literal;
    int group = 0;
  };

  std::unique_ptr<icu::RegexPattern> pattern_;
  std::vector<Piece> pieces_;
  std::optional<SearchHint> hint_;
};

}  // namespace pandrel::text
