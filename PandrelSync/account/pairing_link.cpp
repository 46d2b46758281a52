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

// The fragment read as a query string: "t=...&s=..." after its escapes are decoded.
std::vector<URLQueryItem> fragmentItems(const core::URL& url) {
  const auto fragment = url.decodedFragment();
  if (!fragment || fragment->empty()) return {};
  const auto payload = core::URL::parse("pandrel-fragment://payload?" + *fragment);
  if (!payload) return {};
  return payload->queryItems().value_or(std::vector<URLQueryItem>{});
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
