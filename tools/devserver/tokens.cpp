/*
 * Builds and checks three-part tokens: header, payload and signature, each in base64url and joined
 * by dots. The signature covers the first two parts as encoded text, and verification recomputes
 * it over the received characters before it parses the payload. Issuing and checking share one
 * secret and one clock.
 */
#include "tokens.h"

#include <nlohmann/json.hpp>

#include "text_util.h"

namespace pandrel::devserver {
namespace {

const std::string& encodedHeader() {
  // verify compares this text exactly, so even a change in spacing or key order would make tokens
  // issued before it malformed.
  static const std::string header = base64URL(R"({"alg":"HS256","typ":"JWT"})");
  return header;
}

}  // namespace

// The clock is held by reference and must outlive the issuer.
TokenIssuer::TokenIssuer(std::string secret, const ServerClock& clock, std::chrono::seconds lifetime)
    : secret_(std::move(secret)), clock_(clock), lifetime_(lifetime) {}

std::string TokenIssuer::issue(std::string_view userID, std::string_view deviceID) const {
  // Read once, so "exp" minus "iat" is exactly the lifetime: 1000 with a lifetime of 900 seconds
  // gives 1900.
  const std::int64_t now = clock_.nowSeconds();
  const nlohmann::json payload = {{"iss", "pandrel-devserver"},
                                  {"sub", std::string(userID)},
                                  {"did", std::string(deviceID)},
                                  {"iat", now},
                                  {"exp", now + lifetime_.count()},
                                  {"jti", newUUID()}};
  const std::string signingInput = encodedHeader() + "." + base64URL(payload.dump());
  return signingInput + "." + base64URL(hmacSha256(secret_, signingInput));
}

TokenIssuer::Checked TokenIssuer::verify(std::string_view token) const {
  Checked result;
  const auto firstDot = token.find('.');
  const auto lastDot = token.rfind('.');
  // Fewer than two dots is malformed, which is what a fresh Checked already reports; "a.b" has
  // both searches stop at the same dot.
  if (firstDot == std::string_view::npos || firstDot == lastDot) return result;
  const std::string_view signingInput = token.substr(0, lastDot);
  // Requiring the one known header means the token has no say in which algorithm checks it.
  if (signingInput.substr(0, firstDot) != encodedHeader()) return result;
  std::string signature;
  if (!decodeBase64URL(token.substr(lastDot + 1), signature)) return result;
  if (!constantTimeEquals(signature, hmacSha256(secret_, signingInput))) {
    result.problem = TokenProblem::badSignature;
    return result;
  }
  std::string payloadText;
  if (!decodeBase64URL(token.substr(firstDot + 1, lastDot - firstDot - 1), payloadText)) return result;
  // With exceptions turned off, bad JSON gives a discarded value, which the is_object test then
  // refuses.
  const auto payload = nlohmann::json::parse(payloadText, nullptr, false);
  if (!payload.is_object()) return result;
  const auto sub = payload.find("sub");
  const auto did = payload.find("did");
  const auto iat = payload.find("iat");
  const auto exp = payload.find("exp");
  if (sub == payload.end() || !sub->is_string() || did == payload.end() || !did->is_string() ||
      iat == payload.end() || !iat->is_number_integer() || exp == payload.end() || !exp->is_number_integer()) {
    return result;
  }
  AccessClaims claims{sub->get<std::string>(), did->get<std::string>(), iat->get<std::int64_t>(),
                      exp->get<std::int64_t>()};
  // The expiry second itself is already too late: with "exp" 1900 a token passes at 1899 and fails
  // at 1900.
  if (clock_.nowSeconds() >= claims.expiresAt) {
    result.problem = TokenProblem::expired;
    return result;
  }
  result.claims = std::move(claims);
  return result;
}

}  // namespace pandrel::devserver
