/*
 * Turns a DSN text into the key, the project and the address events are posted to, or refuses it
 * whole. Parsing is a chain of checks that each end in none, and the record is filled only after
 * the last one passes. Since none carries no reason, a separate test recognises plain http to
 * another machine.
 */
#include "core/crash/crash_dsn.h"

#include "core/url.h"

namespace pandrel::crash {

namespace {

// Accepts 1 to 128 characters, none of which needs escaping in a header or a path.
bool isToken(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<CrashDSN> CrashDSN::parse(std::string_view text) {
  const auto url = core::URL::parse(text);
  if (!url || !url->scheme() || !url->host() || !url->user() || url->query() || url->fragment()) return std::nullopt;
  const std::string scheme = core::asciiLowercase(*url->scheme());
  // The key, and the reports with what they tell about this machine, never travel in clear beyond it.
  if (!core::isSecureOrLoopback(*url)) return std::nullopt;
  if (!isToken(*url->user())) return std::nullopt;
  // A secret after the key ("KEY:SECRET@") does not belong in a public DSN.
  const auto authority = text.find("://");
  const auto at = text.find('@', authority + 3);
  if (text.substr(authority + 3, at - authority - 3).find(':') != std::string_view::npos) return std::nullopt;
  const std::string& path = url->path();
  const auto slash = path.rfind('/');
  if (path.empty() || slash == std::string::npos) return std::nullopt;
  const std::string project = path.substr(slash + 1);
  if (!isToken(project)) return std::nullopt;
  const std::string prefix = path.substr(0, slash);  // "" or "/path"
  const std::string host = url->host()->find(':') != std::string::npos ? "[" + *url->host() + "]" : *url->host();
  CrashDSN dsn;
  dsn.publicKey = *url->user();
  dsn.projectId = project;
  dsn.storeURL = scheme + "://" + host + (url->port() ? ":" + std::to_string(*url->port()) : "") + prefix + "/api/" +
                 project + "/store/";
  return dsn;
}

bool CrashDSN::isPlainHTTPBeyondThisMachine(std::string_view text) {
  const auto url = core::URL::parse(text);
  return url && url->scheme() && url->host() && core::asciiLowercase(*url->scheme()) == "http" &&
         !core::isLoopbackHost(*url->host());
}

std::string CrashDSN::authHeaderValue() const { return "key=" + publicKey + ", client=pandrel-crash/1"; }

}  // namespace pandrel::crash
