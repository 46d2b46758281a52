// The address of the crash-reporting service: a DSN names the service, the project's public key
// and the project, "scheme://KEY@host[:port][/path]/PROJECT" (scheme http or https; the key and
// the project made of letters, digits, "-" and "_"). Events are POSTed as JSON to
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
  // scheme, a password after the key).
  static std::optional<CrashDSN> parse(std::string_view text);

  // The header's name and value: "key=KEY, client=pandrel-crash/1".
  static constexpr std::string_view authHeaderName = "x-crash-auth";
  std::string authHeaderValue() const;
};

}  // namespace pandrel::crash
