/*
 * Builds a shared card's link and image addresses by joining path parts onto the origin, and reads
 * a link back by checking scheme, host, path and card id in turn before it rebuilds the origin
 * from the checked parts.
 */
#include "account/shared_card_link.h"

#include <utility>

namespace pandrel::account {
namespace {

// Works on its own copy of `base`: "a//" joined with "c" gives "a/c".
std::string joined(std::string base, std::string_view component) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += '/';
  base += component;
  return base;
}

}  // namespace

std::string SharedCardLink::url() const {
  return joined(joined(origin.absoluteString(), pathPrefix), cardID);
}

std::string SharedCardLink::imageURL() const { return joined(url(), "blob"); }

bool SharedCardLink::isValidCardID(std::string_view cardID) {
  if (cardID.size() != 11) return false;
  for (char c : cardID) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<SharedCardLink> SharedCardLink::parse(const core::URL& url, const std::set<std::string>& acceptedHosts) {
  if (!url.scheme()) return std::nullopt;
  const std::string scheme = core::asciiLowercase(*url.scheme());
  if (scheme != "https" && scheme != "http") return std::nullopt;
  if (!url.host()) return std::nullopt;
  const std::string host = core::asciiLowercase(*url.host());
  if (acceptedHosts.count(host) == 0) return std::nullopt;
  const auto components = url.pathComponents();
  // The root "/" is a component of its own, so a card link has three; an image address has four
  // and is refused.
  if (components.size() != 3 || components[0] != "/" || components[1] != pathPrefix) return std::nullopt;
  if (!isValidCardID(components[2])) return std::nullopt;
  // A host with ":" is an IPv6 literal: without brackets, "::1" and a port would run together.
  std::string originText = scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  if (url.port()) originText += ":" + std::to_string(*url.port());
  auto origin = core::URL::parse(originText);
  if (!origin) return std::nullopt;
  return SharedCardLink(std::move(*origin), components[2]);
}

}  // namespace pandrel::account
