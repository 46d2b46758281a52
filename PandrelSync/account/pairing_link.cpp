#include "account/pairing_link.h"

#include <span>
#include <string_view>
#include <vector>

namespace pandrel::account::PairingService {
namespace {

using core::URLQueryItem;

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

}  // namespace

std::optional<PairingLink> parsePairingURL(const core::URL& url) {
  const std::vector<URLQueryItem> queryItems = url.queryItems().value_or(std::vector<URLQueryItem>{});
  const bool customScheme = url.scheme() && core::asciiLowercase(*url.scheme()) == "pandrel" && url.host() &&
                            core::asciiLowercase(*url.host()) == "pair";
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
