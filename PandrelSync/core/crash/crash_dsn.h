// The address of the crash-reporting service: a DSN names the service, the project's public key
// and the project, "scheme://KEY@host[:port][/path]/PROJECT" (scheme http or https; the key and
// the project made of letters, digits, "-" and "_"; plain http only to a host on this machine:
// localhost, 127.0.0.0/8, ::1, as for the service and analytics). Events are POSTed as JSON to
// "scheme://host[:port][/path]/api/PROJECT/store/" with the key in the header "x-crash-auth".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pandrel::crash {

struct CrashDSN {
  std::string publicKey;
  std::string projectId;
  std::string storeURL;

  // None for anything else than the form above (no key, no project, a query or fragment, another
  // scheme, plain http to another machine, a password after the key).
  static std::optional<CrashDSN> parse(std::string_view text);
  // Whether `text` names plain http to a host that is not this machine (parse() refuses it).
  static bool isPlainHTTPBeyondThisMachine(std::string_view text);

  // The header's name and value: "key=KEY, client=pandrel-crash/1".
  static constexpr std::string_view authHeaderName = "x-crash-auth";
  std::string authHeaderValue() const;
};

}  // namespace pandrel::crash
