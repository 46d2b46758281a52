#pragma once

// Building the pairing link the pairing screen shows as a QR code, and reading one back into its parts: the short code, and the confirmation token and
// pairing secret that travel with it. Two forms are read:
//   - the product's own scheme, "pandrel://pair?c=CODE&t=TOKEN&s=SECRET" (or "/p/CODE" as path);
//   - a web link, "https://HOST/p/CODE#t=TOKEN&s=SECRET", whose token and secret may also stand
//     in the query.
// Both forms are built the same way. No host is checked here: the server configuration decides which links reach this parser.
// Stateless; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "core/url.h"

namespace pandrel::account::PairingService {

struct PairingLink {
  std::string shortCode;  // never empty
  std::optional<std::string> confirmationToken;
  std::optional<std::string> pairingSecret;
  friend bool operator==(const PairingLink&, const PairingLink&) = default;
};

// The link for a session. With a base in the "pandrel" scheme (any case): "pandrel://HOST?c=...&t=...&s=..."
// with the base's host ("pair" when it has none), its port, path, query and fragment dropped, and
// "t" and "s" only when given. With any other base (another scheme, none, or text that is no URL):
// the base with every leading and trailing "/" trimmed, "/p/" and the short code, then, when a
// token or a secret is given, "#t=TOKEN&s=SECRET" (each part only when given). Values are
// percent-encoded so that parsePairingURL gives them back; the short code keeps "/" (a path
// character), so codes are expected without one. Never fails.
std::string buildPairingURL(std::string_view baseURL, std::string_view shortCode,
                            const std::optional<std::string>& token, const std::optional<std::string>& secret);

// The link's parts, or nullopt when the URL is no pairing link (no short code, or an empty one).
// Item names match exactly: short code "c", "code", "shortCode"; token "t", "token"; secret "s",
// "secret". For each, the first item with one of its names decides; an item without "=" gives no
// value, "t=" gives "".
std::optional<PairingLink> parsePairingURL(const core::URL& url);

}  // namespace pandrel::account::PairingService
