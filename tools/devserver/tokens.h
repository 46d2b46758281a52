// Access tokens of the stand-in service: JWTs signed with HMAC-SHA256 under a secret kept in the
// service's database, carrying the user ("sub"), the device ("did"), the issue time ("iat") and a
// real expiry ("exp", seconds since 1970).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server_clock.h"

namespace pandrel::devserver {

struct AccessClaims {
  std::string userID;
  std::string deviceID;
  std::int64_t issuedAt = 0;
  std::int64_t expiresAt = 0;
};

enum class TokenProblem { malformed, badSignature, expired };

class TokenIssuer {
 public:
  // `secret` signs and checks every token; `lifetime` is how long an access token is valid.
  TokenIssuer(std::string secret, const ServerClock& clock, std::chrono::seconds lifetime);

  std::string issue(std::string_view userID, std::string_view deviceID) const;

  // The token's claims, or what is wrong with it. Never throws.
  struct Checked {
    std::optional<AccessClaims> claims;
    TokenProblem problem = TokenProblem::malformed;
  };
  Checked verify(std::string_view token) const;

  std::chrono::seconds lifetime() const { return lifetime_; }

 private:
  std::string secret_;
  const ServerClock& clock_;
  std::chrono::seconds lifetime_;
};

}  // namespace pandrel::devserver
