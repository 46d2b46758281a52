/*
 * Settles which server the process talks to and decides whether a link may be read as a pairing or
 * shared-card link. The base URL and the link and site URLs are held in function-local statics
 * built on first use. The base URL's host also joins the accepted link hosts, so replacing the
 * base URL changes which links pass. A pairing link has its host checked before the account reader
 * sees it, while the shared-card reader is given the set of hosts along with the link.
 */
#include "core/server_configuration.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <tuple>

namespace pandrel::core {
namespace ServerConfiguration {
namespace {

// sysexits' EX_CONFIG: the run's configuration is wrong.
constexpr int kRefusedConfigurationExitStatus = 78;

// A built-in URL; one that does not parse is a fault of the configuration itself.
URL builtIn(std::string_view text) {
  auto url = URL::parse(text);
  // The callers initialise statics with this function, so a throw leaves the static unset and the
  // next call tries again.
  if (!url || !url->host()) throw std::logic_error("built-in URL does not parse: " + std::string(text));
  return *url;
}

using Origin = std::tuple<std::string, std::string, int>;

std::optional<Origin> originOf(std::string_view text) {
  const auto url = URL::parse(text);
  if (!url || !url->scheme() || !url->host()) return std::nullopt;
  const std::string scheme = asciiLowercase(*url->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const int port = url->port().value_or(scheme == "https" ? 443 : 80);
  return Origin{scheme, asciiLowercase(*url->host()), port};
}

const URL& pairingLinkBaseURL() {
  static const URL url = builtIn(kBuiltInPairingLinkBaseURL);
  return url;
}

const URL& webSiteOrigin() {
  static const URL url = builtIn(kBuiltInWebSiteOrigin);
  return url;
}

}  // namespace

const std::string& baseURL() {
  static const std::string url = [] {
    const char* value = std::getenv(std::string(kServerURLEnvironmentVariable).c_str());
    if (value == nullptr || *value == '\0') return std::string(kBuiltInAPIBaseURL);
    if (const auto refusal = baseURLRefusal(value)) {
      // A configuration fault of the run itself: no caller could go on without a server.
      std::fprintf(stderr, "%s\n", refusal->c_str());
      // _Exit runs no exit handlers or static destructors and need not flush streams, so the line
      // is flushed first.
      std::fflush(stderr);
      std::_Exit(kRefusedConfigurationExitStatus);
    }
    return std::string(value);
  }();
  return url;
}

std::optional<std::string> baseURLRefusal(std::string_view text) {
  const auto url = URL::parse(text);
  if (url && isSecureOrLoopback(*url)) return std::nullopt;
  return std::string(kServerURLEnvironmentVariable) + "=" + std::string(text) +
         " is refused: the service must be reached over https (plain http only on this machine: localhost, "
         "127.0.0.0/8, ::1)";
}

const URL& privacyPolicyURL() {
  static const URL url = builtIn(std::string(kBuiltInWebSiteOrigin) + "/privacy");
  return url;
}

const URL& termsOfServiceURL() {
  static const URL url = builtIn(std::string(kBuiltInWebSiteOrigin) + "/terms");
  return url;
}

// Goes through baseURL(), so a first call here can end the process too.
bool isProductionServer() { return isProductionServer(baseURL()); }

bool isProductionServer(std::string_view url) {
  const auto configured = originOf(url);
  const auto production = originOf(kBuiltInAPIBaseURL);
  // A base URL without an http or https origin cannot be compared and counts as production.
  if (!configured || !production) return true;
  return *configured == *production;
}

std::string pairingQRCodeBaseURL() { return pairingLinkBaseURL().absoluteString(); }

std::string pairingLinkHost() {
  return pairingLinkBaseURL().host().value_or(std::string(kPairingLinkHostFallback));
}

std::set<std::string> pairingHosts() {
  std::set<std::string> hosts;
  if (const auto base = URL::parse(baseURL()); base && base->host()) hosts.insert(asciiLowercase(*base->host()));
  // Hosts go in lower-cased because parsePairingLink looks them up lower-cased; the set absorbs
  // duplicates, such as a base URL on localhost.
  hosts.insert(asciiLowercase(pairingLinkHost()));
  if (webSiteOrigin().host()) hosts.insert(asciiLowercase(*webSiteOrigin().host()));
  hosts.insert("localhost");
  hosts.insert("127.0.0.1");
  return hosts;
}

std::optional<account::PairingService::PairingLink> parsePairingLink(const URL& url) {
  if (url.scheme() && asciiLowercase(*url.scheme()) == kURLScheme) {
    if (!url.host() || asciiLowercase(*url.host()) != kPairingSchemeHost) return std::nullopt;
  } else {
    if (!url.host() || pairingHosts().count(asciiLowercase(*url.host())) == 0) return std::nullopt;
  }
  return account::PairingService::parsePairingURL(url);
}

bool isPairingLinkURL(const URL& url) { return parsePairingLink(url).has_value(); }

const URL& sharedCardLinkOrigin() { return webSiteOrigin(); }

std::optional<account::SharedCardLink> parseSharedCardLink(const URL& url) {
  return account::SharedCardLink::parse(url, pairingHosts());
}

}  // namespace ServerConfiguration

std::string ServerEnvironment::endpoint(std::string_view path) const {
  // An empty path falls through to the second return and gives the base with "/" appended.
  if (!path.empty() && path.front() == '/') return baseURL + std::string(path);
  return baseURL + "/" + std::string(path);
}

}  // namespace pandrel::core
