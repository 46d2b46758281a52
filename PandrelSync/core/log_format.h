// The printf-like format of log events, with a privacy class on each value, checked at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace pandrel {

// Who may read a logged value.
enum class LogPrivacy : std::uint8_t {
  publicValue,   // "%{public}s": written as it is
  privateValue,  // "%{private}s", "%{sensitive}s": written as "<private>"
  privateHash,   // "%{private,mask.hash}s": written as "<mask.hash: '...'>", a salted digest that lets
                 // lines of one run be matched up without revealing the value
};

// The kind of value a conversion takes.
enum class LogValueKind : std::uint8_t { text, integer, boolean, floating };

// One parsed conversion ("%{public}ld" ...).
struct LogConversion {
  std::size_t begin = 0;  // offset of '%'
  std::size_t end = 0;    // one past the conversion character
  LogPrivacy privacy = LogPrivacy::publicValue;
  LogValueKind kind = LogValueKind::text;
  bool asBool = false;  // "%{bool}d": written "true" / "false"
  char conversion = 's';
};

namespace detail {

// Deliberately not constexpr: calling it during constant evaluation makes a malformed log format a
// compile error whose message names the problem.
inline void log_format_error_unknown_conversion() {}
inline void log_format_error_unterminated_privacy_braces() {}
inline void log_format_error_wrong_number_of_values() {}
inline void log_format_error_value_does_not_match_conversion() {}
inline void log_format_error_unsupported_value_type() {}

constexpr bool hasToken(std::string_view attributes, std::string_view token) {
  std::size_t start = 0;
  while (start <= attributes.size()) {
    std::size_t comma = attributes.find(',', start);
    if (comma == std::string_view::npos) comma = attributes.size();
    std::string_view t = attributes.substr(start, comma - start);
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    if (t == token) return true;
    start = comma + 1;
  }
  return false;
}

// Parses the conversion starting at text[pos] == '%' (not "%%"). Sets `ok` false on a malformed one.
constexpr LogConversion parseConversion(std::string_view text, std::size_t pos, bool& ok) {
  LogConversion c;
  c.begin = pos;
  std::size_t i = pos + 1;
  std::string_view attributes;
  bool annotated = false;
  if (i < text.size() && text[i] == '{') {
    const std::size_t close = text.find('}', i);
    if (close == std::string_view::npos) {
      ok = false;
      return c;
    }
    attributes = text.substr(i + 1, close - i - 1);
    annotated = true;
    i = close + 1;
  }
  // Flags, width, precision and length modifiers, as printf allows them.
  while (i < text.size() && (text[i] == '-' || text[i] == '+' || text[i] == ' ' || text[i] == '#' || text[i] == '0' ||
                             (text[i] >= '1' && text[i] <= '9') || text[i] == '.' || text[i] == 'l' ||
                             text[i] == 'h' || text[i] == 'z' || text[i] == 'j' || text[i] == 't' || text[i] == 'q')) {
    ++i;
  }
  if (i >= text.size()) {
    ok = false;
    return c;
  }
  c.conversion = text[i];
  c.end = i + 1;
  switch (c.conversion) {
    case 's':
      c.kind = LogValueKind::text;
      break;
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
      c.kind = LogValueKind::integer;
      break;
    case 'f':
    case 'g':
    case 'e':
      c.kind = LogValueKind::floating;
      break;
    default:
      ok = false;
      return c;
  }
  c.asBool = annotated && (hasToken(attributes, "bool") || hasToken(attributes, "BOOL"));
  if (c.asBool) c.kind = LogValueKind::boolean;
  if (annotated && hasToken(attributes, "mask.hash")) {
    c.privacy = LogPrivacy::privateHash;
  } else if (annotated && (hasToken(attributes, "private") || hasToken(attributes, "sensitive"))) {
    c.privacy = LogPrivacy::privateValue;
  } else if (annotated && hasToken(attributes, "public")) {
    c.privacy = LogPrivacy::publicValue;
  } else {
    // No class given: texts are private, scalars public (the unified-logging defaults).
    c.privacy = c.kind == LogValueKind::text ? LogPrivacy::privateValue : LogPrivacy::publicValue;
  }
  return c;
}

// What kind of value a C++ argument type is; unsupported types fail to compile.
template <typename T>
constexpr LogValueKind logValueKindOf() {
  using D = std::remove_cvref_t<std::decay_t<T>>;
  if constexpr (std::is_same_v<D, bool>) {
    return LogValueKind::boolean;
  } else if constexpr (std::is_integral_v<D>) {
    return LogValueKind::integer;
  } else if constexpr (std::is_floating_point_v<D>) {
    return LogValueKind::floating;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return LogValueKind::text;
  } else {
    static_assert(sizeof(D) == 0, "log values must be texts, integers, Booleans or floating-point numbers");
    return LogValueKind::text;
  }
}

constexpr bool kindsMatch(const LogConversion& c, LogValueKind value) {
  switch (c.kind) {
    case LogValueKind::text:
      return value == LogValueKind::text;
    case LogValueKind::integer:
      return value == LogValueKind::integer;
    case LogValueKind::boolean:
      return value == LogValueKind::boolean || value == LogValueKind::integer;
    case LogValueKind::floating:
      return value == LogValueKind::floating || value == LogValueKind::integer;
  }
  return false;
}

}  // namespace detail

// A log format checked against its values' types at compile time: the number of conversions must
// equal the number of values, and each value must suit its conversion ("%{public}s" a text,
// "%{public}ld" / "%{public}llu" an integer, "%{bool,public}d" a Boolean).
template <typename... Args>
class LogFormat {
 public:
  template <std::size_t N>
  consteval LogFormat(const char (&text)[N]) : text_(text, N - 1) {
    constexpr std::array<LogValueKind, sizeof...(Args)> kinds{detail::logValueKindOf<Args>()...};
    std::size_t index = 0;
    for (std::size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] != '%') continue;
      if (i + 1 < text_.size() && text_[i + 1] == '%') {
        ++i;
        continue;
      }
      bool ok = true;
      LogConversion c = detail::parseConversion(text_, i, ok);
      if (!ok) detail::log_format_error_unknown_conversion();
      if (index >= kinds.size()) {
        detail::log_format_error_wrong_number_of_values();
      } else if (!detail::kindsMatch(c, kinds[index])) {
        detail::log_format_error_value_does_not_match_conversion();
      }
      ++index;
      i = c.end - 1;
    }
    if (index != kinds.size()) detail::log_format_error_wrong_number_of_values();
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

}  // namespace pandrel
