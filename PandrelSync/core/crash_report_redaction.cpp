#include "core/crash_report_redaction.h"

#include <span>
#include <unordered_set>
#include <vector>

#include "core/regex_rewrite_rule.h"

namespace pandrel {

namespace {

using icu::UnicodeString;
using text::RewriteRule;
using text::SearchHint;

bool isASCIILetter(UChar32 c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isASCIIDigit(UChar32 c) { return c >= '0' && c <= '9'; }
bool isASCIIHexDigit(UChar32 c) {
  return isASCIIDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// [A-Za-z0-9+.-]: the characters of a URL scheme.
bool isSchemeCharacter(UChar32 c) {
  return isASCIILetter(c) || isASCIIDigit(c) || c == '+' || c == '.' || c == '-';
}
// [A-Za-z0-9._%+-]: the characters of an address's local part.
bool isLocalPartCharacter(UChar32 c) {
  return isASCIILetter(c) || isASCIIDigit(c) || c == '.' || c == '_' || c == '%' || c == '+' ||
         c == '-';
}
bool isLeftDoubleQuote(UChar32 c) { return c == U'\u201C'; }
bool isNotRightDoubleQuote(UChar32 c) { return c != U'\u201D'; }
bool isLeftSingleQuote(UChar32 c) { return c == U'\u2018'; }
bool isNotRightSingleQuote(UChar32 c) { return c != U'\u2019'; }

// The sanitiser's rules, in the order they run; compiled once per process.
const std::vector<RewriteRule>& sanitizerRules() {
  static const std::vector<RewriteRule> rules = [] {
    std::vector<RewriteRule> r;
    r.emplace_back(R"([A-Za-z][A-Za-z0-9+.-]*://[^\s"'<>]+)", "<url>",
                   SearchHint{u"://", isSchemeCharacter, isASCIILetter});
    r.emplace_back(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", "<email>",
                   SearchHint{u"@", isLocalPartCharacter, isLocalPartCharacter});
    r.emplace_back(
        R"((?<![\w/])/(?:Users|private|var|tmp|Library|Applications|System|Volumes|Containers)/[^\s"'<>]*)",
        "<path>");
    // The same for Linux: home folders, the per-user runtime folder and the usual mount points
    // hold the user's name as readily as /Users does.
    r.emplace_back(R"((?<![\w/])/(?:home|root|run/user|media|mnt|opt|srv)/[^\s"'<>]*)", "<path>");
    r.emplace_back(R"("[^"]{41,}")", R"("<text>")");
    r.emplace_back("\u201C[^\u201D]{41,}\u201D", "\u201C<text>\u201D",
                   SearchHint{u"\u201D", isNotRightDoubleQuote, isLeftDoubleQuote});
    r.emplace_back("\u2018[^\u2019]{41,}\u2019", "\u2018<text>\u2019",
                   SearchHint{u"\u2019", isNotRightSingleQuote, isLeftSingleQuote});
    r.emplace_back(R"('[^']{41,}')", R"('<text>')");
    r.emplace_back(R"(\+?\d[\d\s().-]{6,}\d)", "<number>");
    return r;
  }();
  return rules;
}

// Applies the rules in order to UTF-8 text. A text the engine cannot take (2 GiB or more) or
// cannot finish (memory exhausted) gives the marker: nothing of it leaves unexamined.
UnicodeString applyRules(std::span<const RewriteRule> rules, std::string_view utf8,
                         const UnicodeString& unreadable) {
  UnicodeString text = text::decodeUTF8(utf8);
  // Any other non-empty text decodes to at least one character (U+FFFD for a broken byte).
  if (text.isEmpty() && !utf8.empty()) return unreadable;
  UnicodeString next;
  for (const RewriteRule& rule : rules) {
    if (!rule.valid()) continue;
    if (!rule.apply(text, next)) return unreadable;
    text.swap(next);
  }
  return text;
}

// Splits at white space and line breaks, drops the empty pieces and joins them with one space.
UnicodeString collapseWhitespace(const UnicodeString& text) {
  UnicodeString out;
  std::int32_t pieceStart = -1;  // start of the piece being read, -1 between pieces
  for (std::int32_t i = 0; i < text.length();) {
    const std::int32_t next = text.moveIndex32(i, 1);
    const bool space = text::isWhitespaceOrNewline(text.char32At(i));
    if (space && pieceStart >= 0) {
      if (!out.isEmpty()) out.append(u' ');
      out.append(text, pieceStart, i - pieceStart);
      pieceStart = -1;
    } else if (!space && pieceStart < 0) {
      pieceStart = i;
    }
    i = next;
  }
  if (pieceStart >= 0) {
    if (!out.isEmpty()) out.append(u' ');
    out.append(text, pieceStart, text.length() - pieceStart);
  }
  return out;
}

template <std::size_t N>
std::unordered_set<std::string_view> setOf(const std::array<std::string_view, N>& values) {
  return {values.begin(), values.end()};
}

}  // namespace

namespace CrashTextSanitizer {

std::optional<std::string> sanitize(std::optional<std::string_view> text, std::size_t maxLength) {
  if (!text) return std::nullopt;
  const UnicodeString sanitized =
      collapseWhitespace(applyRules(sanitizerRules(), *text, u"<text>"));
  if (sanitized.isEmpty()) return std::nullopt;
  if (const auto cut = text::characterPrefixEnd(sanitized, maxLength)) {
    UnicodeString shortened(sanitized, 0, *cut);
    shortened.append(u'\u2026');
    return text::encodeUTF8(shortened);
  }
  return text::encodeUTF8(sanitized);
}

}  // namespace CrashTextSanitizer

bool isValidCrashReportName(std::string_view text) {
  if (text.empty() || text.size() > maximumCrashReportNameLength) return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (!isASCIILetter(u) && !isASCIIDigit(u) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

bool isValidCrashReportIdentifier(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const auto u = static_cast<unsigned char>(text[i]);
    if (hyphen ? text[i] != '-' : !isASCIIHexDigit(u)) return false;
  }
  return true;
}

namespace CrashBreadcrumbFilter {

bool isSafeText(std::string_view text) {
  for (const std::string_view forbidden : {"://", "?", "/", "@"}) {
    if (text.find(forbidden) != std::string_view::npos) return false;
  }
  bool wellFormed = false;
  const UnicodeString unicode = text::decodeUTF8(text, &wellFormed);
  // Text that is not UTF-8 cannot be shown as characters, so it cannot be checked either.
  if (!wellFormed) return false;
  if (text::characterPrefixEnd(unicode, maximumTextLength)) return false;

  // The rule removes every run of seven or more digits (Unicode digits): a shorter result means
  // there was one. A check that cannot run counts as unsafe.
  static const RewriteRule longDigitRun(R"(\d{7,})", "");
  UnicodeString withoutRuns;
  return longDigitRun.valid() && longDigitRun.apply(unicode, withoutRuns) &&
         withoutRuns.length() == unicode.length();
}

std::optional<FilteredBreadcrumb> filter(std::string_view category,
                                         std::optional<std::string_view> message,
                                         const std::optional<Data>& data) {
  static const auto categories = setOf(allowedCategories);
  static const auto dataKeys = setOf(allowedDataKeys);
  static const auto identifierKeys = setOf(identifierDataKeys);

  if (!categories.contains(category)) return std::nullopt;
  if (message && !isSafeText(*message)) return std::nullopt;

  FilteredBreadcrumb result{std::string(category),
                            message ? std::optional<std::string>(*message) : std::nullopt, {}};
  if (!data) return result;
  for (const auto& [key, value] : *data) {
    if (identifierKeys.contains(key)) {
      if (value.is_string() && isValidCrashReportIdentifier(value.get_ref<const std::string&>())) {
        result.data.emplace(key, value);
      }
    } else if (dataKeys.contains(key)) {
      if (value.is_string() ? isSafeText(value.get_ref<const std::string&>()) : value.is_number()) {
        result.data.emplace(key, value);
      }
    }
  }
  return result;
}

}  // namespace CrashBreadcrumbFilter

namespace SupportTextRedactor {

std::string redactPairingURLs(std::string_view text) {
  // Compiled on each call: support texts are rare, and nothing is kept between calls.
  const RewriteRule rules[] = {
      {R"((?i)pandrel://pair\?[^\s<>\"'\]\[{}()]*?[A-Z0-9_%=_-](?=$|[\s<>\"'\]\[{}(),.;:!?]))",
       "pandrel://pair?[REDACTED]"},
      {R"((?i)(https?://[^/\s<>\"']+)/p/[A-Z0-9_%=_-]+(?:[?#][^\s<>\"'\]\[{}()]*?[A-Z0-9_%=_-])?(?=$|[\s<>\"'\]\[{}(),.;:!?]))",
       "$1/p/[REDACTED]"},
      // The path form of the deep link, "pandrel://pair/p/CODE?t=...&s=...", which the link parser
      // accepts and which carries the token and the secret just as the query form does (and the
      // scheme's links of other hosts, which the parser reads as web links).
      {R"((?i)(pandrel://[^/\s<>\"']+)/p/[A-Z0-9_%=_-]+(?:[?#][^\s<>\"'\]\[{}()]*?[A-Z0-9_%=_-])?(?=$|[\s<>\"'\]\[{}(),.;:!?]))",
       "$1/p/[REDACTED]"},
  };
  return text::encodeUTF8(applyRules(rules, text, u"[REDACTED]"));
}

}  // namespace SupportTextRedactor

}  // namespace pandrel
