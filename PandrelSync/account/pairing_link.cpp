#include "account/pairing_link.h"

#include <span>
#include <string_view>
#include <vector>

namespace pandrel::account::PairingService {
namespace {

using core::URLQueryItem;

constexpr std::string_view kScheme = "pandrel";
constexpr std::string_view kPairHost = "pair";
constexpr std::string_view kShortCodeNames[] = {"c", "code", "shortCode"};
constexpr std::string_view kTokenNames[] = {"t", "token"};
constexpr std::string_view kSecretNames[] = {"s", "secret"};

// The value of the first item named one of `names`; that item decides, even without a value.
std::optional<std::string> firstValue(const std::vector<URLQueryItem>& items,
                                      std::span<const std::string_view> names) {
  for (const URLQueryItem& item : items) {
    for (std::string_view name : names) {
      if (item.name == name) return item.value;
    }
  }
  return std::nullopt;
}

// "/p/CODE...": the third path component when the second is exactly "p".
std::optional<std::string> codeFromPath(const core::URL& url) {
  const auto components = url.pathComponents();
  if (components.size() < 3 || components[1] != "p") return std::nullopt;
  return components[2];
}

// The fragment read as a query string ("t=...&s=..."): split at "&" and each item at its first
// "=" while still percent-encoded, then each name and value decoded, so a value the link builder
// escaped ("%26" for "&", "%3D" for "=") comes back whole. Items whose escapes do not decode are
// left out.
std::vector<URLQueryItem> fragmentItems(const core::URL& url) {
  const auto& fragment = url.fragment();
  if (!fragment || fragment->empty()) return {};
  std::vector<URLQueryItem> items;
  std::string_view rest = *fragment;
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    const auto equals = item.find('=');
    auto name = core::percentDecode(item.substr(0, equals));
    std::optional<std::string> value;
    bool readable = name.has_value();
    if (equals != std::string_view::npos) {
      value = core::percentDecode(item.substr(equals + 1));
      readable = readable && value.has_value();
    }
    if (readable) items.push_back(URLQueryItem{std::move(*name), std::move(value)});
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return items;
}

// Characters a value keeps as they are: RFC 3986's unreserved ones plus `extra`.
bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percentEncoded(std::string_view text, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (isUnreserved(c) || extra.find(c) != std::string_view::npos) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

// A path segment keeps the sub-delimiters but ";", and ":", "@" and "/".
constexpr std::string_view kPathExtra = "!$&'()*+,=:@/";
// A query or fragment value keeps the query's characters except "+&=?#", which would change how
// the items split or read.
constexpr std::string_view kValueExtra = "!$'()*,;:@/";

std::string customSchemeLink(const core::URL& base, std::string_view baseURL, std::string_view shortCode,
                             const std::optional<std::string>& token, const std::optional<std::string>& secret) {
  std::string host = base.host().value_or(std::string(kPairHost));
  if (host.find(':') != std::string::npos) host = "[" + host + "]";  // an IPv6 literal
  std::string link = "pandrel://" + host + "?c=" + percentEncoded(shortCode, kValueExtra);
  if (token) link += "&t=" + percentEncoded(*token, kValueExtra);
  if (secret) link += "&s=" + percentEncoded(*secret, kValueExtra);
  // The host comes from a parsed URL, so this holds; should it not, the base is all there is.
  if (!core::URL::parse(link)) return std::string(baseURL);
  return link;
}

std::string webLink(std::string_view baseURL, std::string_view shortCode, const std::optional<std::string>& token,
                    const std::optional<std::string>& secret) {
  const auto first = baseURL.find_first_not_of('/');
  const std::string_view trimmed =
      first == std::string_view::npos ? std::string_view{} : baseURL.substr(first, baseURL.find_last_not_of('/') - first + 1);
  std::string link = std::string(trimmed) + "/p/" + percentEncoded(shortCode, kPathExtra);
  std::vector<std::string> parts;
  if (token) parts.push_back("t=" + percentEncoded(*token, kValueExtra));
  if (secret) parts.push_back("s=" + percentEncoded(*secret, kValueExtra));
  for (std::size_t i = 0; i < parts.size(); ++i) link += (i == 0 ? "#" : "&") + parts[i];
  return link;
}

}  // namespace

std::string buildPairingURL(std::string_view baseURL, std::string_view shortCode,
                            const std::optional<std::string>& token, const std::optional<std::string>& secret) {
  const auto base = core::URL::parse(baseURL);
  if (base && base->scheme() && core::asciiLowercase(*base->scheme()) == kScheme) {
    return customSchemeLink(*base, baseURL, shortCode, token, secret);
  }
  return webLink(baseURL, shortCode, token, secret);
}

std::optional<PairingLink> parsePairingURL(const core::URL& url) {
  const std::vector<URLQueryItem> queryItems = url.queryItems().value_or(std::vector<URLQueryItem>{});
  const bool customScheme = url.scheme() && core::asciiLowercase(*url.scheme()) == kScheme && url.host() &&
                            core::asciiLowercase(*url.host()) == kPairHost;
  PairingLink link;
  if (customScheme) {
    std::optional<std::string> code = firstValue(queryItems, kShortCodeNames);
    if (!code) code = codeFromPath(url);
    if (!code || code->empty()) return std::nullopt;
    link.shortCode = std::move(*code);
    link.confirmationToken = firstValue(queryItems, kTokenNames);
    link.pairingSecret = firstValue(queryItems, kSecretNames);
    return link;
  }
  auto code = codeFromPath(url);
  if (!code || code->empty()) return std::nullopt;
  link.shortCode = std::move(*code);
  const std::vector<URLQueryItem> fragment = fragmentItems(url);
  link.confirmationToken = firstValue(fragment, kTokenNames);
  if (!link.confirmationToken) link.confirmationToken = firstValue(queryItems, kTokenNames);
  link.pairingSecret = firstValue(fragment, kSecretNames);
  if (!link.pairingSecret) link.pairingSecret = firstValue(queryItems, kSecretNames);
  return link;
}

}  // namespace pandrel::account::PairingService
