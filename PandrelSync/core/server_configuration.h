#pragma once

// Where the product's service and web presence are: the base URL every service client talks to,
// the legal links, the base of the pairing links shown as QR codes, the hosts from which pairing
// and shared-card links are accepted, and the reading of those links. Built-in URLs live here and
// nowhere else; "PANDREL_SERVER_URL" replaces the API base URL for a whole run (tests, the demo).
// Every client still takes its base URL as a parameter.
//
// No mutable state: values made on first use are kept for the life of the process. Safe from any
// thread.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "account/pairing_link.h"
#include "account/shared_card_link.h"
#include "core/url.h"

namespace pandrel::core {

namespace ServerConfiguration {

// The built-in settings (the reserved ".example" domain until the product has real ones).
inline constexpr std::string_view kBuiltInAPIBaseURL = "https://api.pandrel.example";
inline constexpr std::string_view kBuiltInPairingLinkBaseURL = "https://link.pandrel.example";
inline constexpr std::string_view kBuiltInWebSiteOrigin = "https://pandrel.example";
inline constexpr std::string_view kPairingLinkHostFallback = "link.pandrel.example";
// Environment variable that replaces the API base URL when set and not empty.
inline constexpr std::string_view kServerURLEnvironmentVariable = "PANDREL_SERVER_URL";
// The product's own URL scheme, and the host of a pairing link in it.
inline constexpr std::string_view kURLScheme = "pandrel";
inline constexpr std::string_view kPairingSchemeHost = "pair";

// The API base URL: "PANDREL_SERVER_URL" or the built-in one, read once and kept. Every service
// call, with its tokens, goes there: a "PANDREL_SERVER_URL" that baseURLRefusal() refuses ends the
// process on this first read, with that line on standard error and exit status 78, before anything
// is sent.
const std::string& baseURL();

// Why `url` cannot be the API base URL, as one line for the person who set it; none when it can:
// an https URL with a host, or plain http to a loopback host (a stand-in service on this machine).
std::optional<std::string> baseURLRefusal(std::string_view url);

// The web site origin with "/privacy" and with "/terms".
const URL& privacyPolicyURL();
const URL& termsOfServiceURL();

// True when the origin (lower-case scheme "http"/"https", lower-case host, port or the scheme's
// default) of `baseURL` equals that of the built-in API base URL, and also when either has no
// origin; false when both have origins that differ.
bool isProductionServer();
bool isProductionServer(std::string_view baseURL);

// The pairing link base URL as text, the base of the links the pairing screen shows.
std::string pairingQRCodeBaseURL();
// The pairing link base URL's host, or the fallback host when it has none.
std::string pairingLinkHost();
// Lower-case hosts links are accepted from: the base URL's host, the pairing link host, the web
// site's host, "localhost" and "127.0.0.1". Built afresh on each call.
std::set<std::string> pairingHosts();

// A pairing link: in the "pandrel" scheme (any case) only with host "pair" (any case); in any
// other scheme, or none, only from a host of pairingHosts(). Then the pairing link reader decides.
std::optional<account::PairingService::PairingLink> parsePairingLink(const URL& url);
bool isPairingLinkURL(const URL& url);

// The web site origin, the origin of shared-card links.
const URL& sharedCardLinkOrigin();
// A shared-card link from one of pairingHosts().
std::optional<account::SharedCardLink> parseSharedCardLink(const URL& url);

}  // namespace ServerConfiguration

// A base URL and the endpoints under it.
struct ServerEnvironment {
  std::string baseURL;
  // baseURL + path when the path begins with "/", else baseURL + "/" + path. Nothing else is
  // normalised: a base ending in "/" and a path beginning with "/" give "//".
  std::string endpoint(std::string_view path) const;
};

}  // namespace pandrel::core
