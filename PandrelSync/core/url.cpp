/*
 * Splits a URL reference by narrowing one view of the unread text: URL::parse cuts off the
 * fragment, the query, the scheme and the authority in that order, and what is left is the path.
 * One bad piece rejects the whole text. Components are stored still encoded, and the accessors
 * decode them on demand through percentDecode, which also insists on UTF-8. The https and loopback
 * checks work on the scheme and host that parsing stored.
 */
#include "core/url.h"

#include <cctype>
#include <charconv>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace pandrel::core {
namespace {

// Gives -1 for anything but a hexadecimal digit, so callers must test for a negative value before
// combining two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isUnreserved(char c) {
  // The cast matters where char is signed: a byte above 0x7F would reach isalnum as a negative
  // number, which is undefined behaviour.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
         c == ';' || c == '=';
}

// Every character is allowed by `allowed` or starts a well-formed "%HH".
template <class Allowed>
bool wellFormed(std::string_view text, Allowed allowed) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // The bounds test comes first so that neither digit is read past the end: for "%4", i is 0
      // and 2 >= 2 rejects it.
      if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return false;
      i += 2;
      continue;
    }
    if (!allowed(c)) return false;
  }
  return true;
}

bool isPChar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

// The lead byte tells how many continuation bytes follow and supplies the top bits; each
// continuation byte adds six more. For C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so a sequence cut short by the end of the text
    // fails before it is read.
    if (i + static_cast<std::size_t>(extra) >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong forms, values past the Unicode range and UTF-16 surrogates. C0 80, for
    // example, yields 0 from two bytes, below the 0x80 minimum for that length.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
    i += 2;
  }
  // The check runs on the finished output because one character may span several escapes: "%C3%A9"
  // is valid only as a pair.
  if (!validUTF8(out)) return std::nullopt;
  return out;
}

std::string asciiLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // A plain range test keeps the result independent of the locale and leaves non-ASCII bytes
    // alone.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isLoopbackHost(std::string_view host) {
  if (asciiLowercase(host) == "localhost") return true;
  // inet_pton needs a terminated string, which a string_view does not guarantee.
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool isSecureOrLoopback(const URL& url) {
  if (!url.scheme() || !url.host() || url.host()->empty()) return false;
  // The scheme is stored as written, so "HTTPS" has to be lowered before the comparison.
  const std::string scheme = asciiLowercase(*url.scheme());
  return scheme == "https" || (scheme == "http" && isLoopbackHost(*url.host()));
}

std::optional<URL> URL::parse(std::string_view text) {
  URL url;
  url.text_ = std::string(text);
  std::string_view rest = text;

  // Fragment and query first: "#" ends everything before it, "?" ends the path.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view fragment = rest.substr(hash + 1);
    // "#" is not in the allowed set, so a second one makes the text malformed.
    if (!wellFormed(fragment, [](char c) { return isPChar(c) || c == '/' || c == '?'; })) return std::nullopt;
    url.fragment_ = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    const std::string_view query = rest.substr(question + 1);
    if (!wellFormed(query, [](char c) { return isPChar(c) || c == '/' || c == '?'; })) return std::nullopt;
    url.query_ = std::string(query);
    rest = rest.substr(0, question);
  }

  // Scheme: the text before the first ":" when that comes before any "/".
  const auto colon = rest.find(':');
  const auto slash = rest.find('/');
  // "/p/a:b" has no scheme because its slash comes first, while "host:80/x" is read as scheme
  // "host" with path "80/x". A colon in the query cannot interfere, since the query is already cut
  // off.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    const std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return std::nullopt;
    for (char c : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    url.scheme_ = std::string(scheme);
    rest = rest.substr(colon + 1);
  }

  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    const auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    // The slash stays on the remaining text, so the path after an authority is either empty or
    // absolute.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last "@" divides user info from host. An earlier one remains in the user info and fails
    // its check, which does not allow "@".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userInfo = authority.substr(0, at);
      if (!wellFormed(userInfo, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; })) {
        return std::nullopt;
      }
      url.user_ = std::string(userInfo.substr(0, userInfo.find(':')));
      authority = authority.substr(at + 1);
    }
    std::string_view host;
    std::string_view portText;
    // Brackets are handled first because the colons inside them do not introduce a port:
    // "[::1]:80" gives host "::1" and port text "80".
    if (!authority.empty() && authority.front() == '[') {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(1, close - 1);
      for (char c : host) {
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
      }
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        portText = after.substr(1);
      }
    } else {
      const auto portColon = authority.find(':');
      host = authority.substr(0, portColon);
      if (portColon != std::string_view::npos) portText = authority.substr(portColon + 1);
      if (!wellFormed(host, [](char c) { return isUnreserved(c) || isSubDelim(c); })) return std::nullopt;
    }
    // A colon with nothing after it is accepted and leaves the port unset.
    if (!portText.empty()) {
      if (portText.size() > 5) return std::nullopt;
      int port = 0;
      const auto [end2, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
      // from_chars reports no error when it stops early, so "12a" is caught only by comparing the
      // end pointer.
      if (error != std::errc() || end2 != portText.data() + portText.size() || port > 65535) return std::nullopt;
      url.port_ = port;
    }
    if (!host.empty()) url.host_ = std::string(host);
  }

  if (!wellFormed(rest, [](char c) { return isPChar(c) || c == '/'; })) return std::nullopt;
  url.path_ = std::string(rest);
  return url;
}

std::vector<std::string> URL::pathComponents() const {
  std::vector<std::string> components;
  std::string_view rest = path_;
  if (!rest.empty() && rest.front() == '/') components.emplace_back("/");
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // Splitting happens before decoding, so "a%2Fb" stays one component, "a/b". A segment that
    // does not decode to UTF-8 is kept as written. Empty segments, from doubled or trailing
    // slashes, are skipped.
    if (!segment.empty()) components.push_back(percentDecode(segment).value_or(std::string(segment)));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return components;
}

std::optional<std::vector<URLQueryItem>> URL::queryItems() const {
  if (!query_) return std::nullopt;
  std::vector<URLQueryItem> items;
  // Without this return the loop would report one item with an empty name.
  if (query_->empty()) return items;
  std::string_view rest = *query_;
  // Runs once more than there are "&" characters, so "a&" gives a second item with an empty name.
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    URLQueryItem parsed;
    const auto equals = item.find('=');
    const std::string_view name = item.substr(0, equals);
    parsed.name = percentDecode(name).value_or(std::string(name));
    // "x=" gets an empty value, whereas "x" alone keeps none.
    if (equals != std::string_view::npos) {
      const std::string_view value = item.substr(equals + 1);
      parsed.value = percentDecode(value).value_or(std::string(value));
    }
    items.push_back(std::move(parsed));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return items;
}

std::optional<std::string> URL::decodedFragment() const {
  if (!fragment_) return std::nullopt;
  // There is no fallback to the raw text here, unlike in the path and query accessors.
  return percentDecode(*fragment_);
}

}  // namespace pandrel::core
