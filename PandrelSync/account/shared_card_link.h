#pragma once

// A shared-card link: "https://HOST/c/CARDID", where the card id is 11 characters of the URL-safe
// base64 alphabet. The card's image lies under the same link, at ".../c/CARDID/blob".
// Plain value; safe from any thread.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/url.h"

namespace pandrel::account {

struct SharedCardLink {
  static constexpr std::string_view pathPrefix = "c";

  // Stores both unchecked. `origin` is scheme, host and port only ("https://pandrel.example").
  SharedCardLink(core::URL origin, std::string cardID) : origin(std::move(origin)), cardID(std::move(cardID)) {}

  core::URL origin;
  std::string cardID;

  // The link address: origin + "/c/" + card id (one "/" between parts, whether or not the origin
  // ends in one).
  std::string url() const;
  // The image address: the link address + "/blob".
  std::string imageURL() const;

  // Exactly 11 characters, each A-Z, a-z, 0-9, "_" or "-".
  static bool isValidCardID(std::string_view cardID);

  // The link a URL names, or nullopt: the scheme (any case) must be "https" or "http", the host
  // in lower case one of `acceptedHosts` (lower-case names), the path exactly "/", "c", card id,
  // and the card id valid. The origin keeps the lower-cased scheme and host and the URL's port;
  // the card id stays as written.
  static std::optional<SharedCardLink> parse(const core::URL& url, const std::set<std::string>& acceptedHosts);

  friend bool operator==(const SharedCardLink& a, const SharedCardLink& b) {
    return a.origin == b.origin && a.cardID == b.cardID;
  }
};

}  // namespace pandrel::account
