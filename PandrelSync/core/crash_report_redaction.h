#pragma once

// What may leave the machine in a crash report, a breadcrumb or a support text: never the user's
// messages, contacts, paths, addresses or pairing secrets.
//
//   - CrashTextSanitizer rewrites free text (a report's message, an exception's value) and caps
//     its length.
//   - CrashBreadcrumbFilter decides whether a breadcrumb may be kept and which data entries stay.
//   - SupportTextRedactor removes pairing links from support texts (the diagnostics report).
//   - isValidCrashReportName / isValidCrashReportIdentifier: what a tag or an identifier may be.
//
// The non-fatal error record that uses the same tests lives in crash_report_nonfatal_error.h.
//
// All of these are pure functions: they may run on any thread at the same time, read only
// constants built once on first use, never throw (short of memory exhaustion) and never fail.
//
// Texts are UTF-8. The sanitiser and the redactor replace every ill-formed UTF-8 sequence with
// U+FFFD; their results are always well-formed. Lengths are counted in characters, i.e. extended
// grapheme clusters (an emoji of several code points counts once), not bytes. Patterns are ICU
// regular expressions ("\d", "\s" and "\w" are Unicode classes); white space is Unicode's.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pandrel {

namespace CrashTextSanitizer {

// The cap every crash report's message and exception value is sanitised with.
inline constexpr std::size_t defaultMaxLength = 240;

// The text with, in this order (each rule over the whole text, every non-overlapping match):
//   1. URLs of any scheme ("scheme://...")              -> "<url>"
//   2. e-mail addresses                                -> "<email>"
//   3. absolute paths under the system's top-level folders (the macOS ones: /Users, /private,
//      /var, /tmp, /Library, /Applications, /System, /Volumes, /Containers; and the Linux homes and
//      mounts: /home, /root, /run/user, /media, /mnt, /opt, /srv), unless the slash follows a word
//      character or another slash                      -> "<path>"
//   4. quoted passages of 41 or more characters between "…", “…”, ‘…’ or '…' -> the same quotes
//      around "<text>"
//   5. runs of 8 or more characters that begin and end with a digit and hold only digits, white
//      space, parentheses, dots and hyphens (a leading "+" is taken along) -> "<number>"
// then every run of white space and line breaks becomes one space, leading and trailing white
// space goes. An empty result, or a missing text, gives nullopt. A result longer than `maxLength`
// characters is cut to its first `maxLength` characters followed by "…" (U+2026).
std::optional<std::string> sanitize(std::optional<std::string_view> text,
                                    std::size_t maxLength = defaultMaxLength);

}  // namespace CrashTextSanitizer

inline constexpr std::size_t maximumCrashReportNameLength = 120;

// A name that may stand in a crash report's tag: 1 to 120 characters, each an ASCII letter, an
// ASCII digit, "_", "." or "-". Longer names are invalid, not cut.
bool isValidCrashReportName(std::string_view text);

// An identifier that may stand in a crash report: a UUID in its canonical 36-character hyphenated
// hexadecimal form, in either letter case.
bool isValidCrashReportIdentifier(std::string_view text);

namespace CrashBreadcrumbFilter {

inline constexpr std::array<std::string_view, 5> allowedCategories = {
    "api", "app.lifecycle", "navigation", "sync", "ui.lifecycle"};
inline constexpr std::array<std::string_view, 8> allowedDataKeys = {
    "from", "ms", "route", "screen", "stage", "state", "status", "to"};
inline constexpr std::array<std::string_view, 2> identifierDataKeys = {"import_id", "run_id"};
inline constexpr std::size_t maximumTextLength = 80;

// A breadcrumb's data: keys to values of any JSON kind. What the filter returns holds only texts
// and numbers.
using Data = std::map<std::string, nlohmann::json>;

struct FilteredBreadcrumb {
  std::string category;
  std::optional<std::string> message;
  Data data;

  bool operator==(const FilteredBreadcrumb&) const = default;
};

// Whether a text may go out in a breadcrumb: well-formed UTF-8 of at most 80 characters, holding
// none of "://", "?", "/" and "@", and no run of seven or more digits.
bool isSafeText(std::string_view text);

// nullopt (drop the breadcrumb) for a category outside `allowedCategories` or a message that is
// not safe text. Otherwise the breadcrumb with its message unchanged and only these data entries:
//   - "import_id" and "run_id" whose value is a text that is a valid identifier, unchanged;
//   - the keys of `allowedDataKeys` whose value is a safe text or a number (not a Boolean);
// every other entry is dropped alone. A missing data map counts as empty.
std::optional<FilteredBreadcrumb> filter(std::string_view category,
                                         std::optional<std::string_view> message,
                                         const std::optional<Data>& data);

}  // namespace CrashBreadcrumbFilter

namespace SupportTextRedactor {

// The text with every pairing link replaced; nothing else changes (white space and length stay):
//   - the product scheme's deep link with a query, "pandrel://pair?..."  -> "pandrel://pair?[REDACTED]"
//   - a web link "http(s)://host/p/CODE" with an optional query or fragment -> "http(s)://host/p/[REDACTED]"
//   - the product scheme's path form, "pandrel://pair/p/CODE?t=...&s=..." (and any other host under
//     that scheme)                                                    -> "pandrel://host/p/[REDACTED]"
// Letter case is ignored. A link ends at its last letter, digit, "_", "%", "=" or "-" before the
// end of the text or a delimiter (white space, <, >, quotes, brackets, braces, parentheses and
// ,.;:!?), so closing punctuation stays. The patterns are compiled on each call.
std::string redactPairingURLs(std::string_view text);

}  // namespace SupportTextRedactor

}  // namespace pandrel
