#pragma once

// Reading a pairing link back into its parts: the short code, and the confirmation token and
// pairing secret that travel with it. Two forms are read:
//   - the product's own scheme, "pandrel://pair?c=CODE&t=TOKEN&s=SECRET" (or "/p/CODE" as path);
//   - a web link, "https://HOST/p/CODE#t=TOKEN&s=SECRET", whose token and secret may also stand
//     in the query.
// No host is checked here: the server configuration decides which links reach this parser.
// Stateless; safe from any thread.

#include <optional>
#include <string>

#include "core/url.h"

namespace pandrel::account::PairingService {

struct PairingLink {
  std::string shortCode;  // never empty
  std::optional<std::string> confirmationToken;
  std::optional<std::string> pairingSecret;
  friend bool operator==(const PairingLink&, const PairingLink&) = default;
};

// The link's parts, or nullopt when the URL is no pairing link (no short code, or an empty one).
// Item names match exactly: short code "c", "code", "shortCode"; token "t", "token"; secret "s",
// "secret". For each, the first item with one of its names decides; an item without "=" gives no
// value, "t=" gives "".
std::optional<PairingLink> parsePairingURL(const core::URL& url);

}  // namespace pandrel::account::PairingService
