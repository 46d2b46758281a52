// AccessTokenProvider: the one place that hands out the access token every authorised call carries.
//
// It reads the stored token ("access-token") through KeychainHelper, judges it by its own "exp"
// claim (a token within 60 seconds of its expiry counts as expired), and otherwise renews it with
// the stored refresh token through AuthSessionClient. Renewal is single-flight: however many
// callers find the token unusable at once, one refresh runs, on a detached task of the shared
// pool, and every caller that joined it receives exactly its result. A refresh the service rejects
// is confirmed by one more attempt after a pause (on the provider's clock); only a second rejection
// with the same refresh token still stored erases both tokens, sets the persistent
// refresh-credential-rejected flag and runs the device-revocation handler (the sign-out).
//
// Tokens the service has refused (invalidateCachedAccessToken / invalidateAccessToken) are kept in
// an in-memory set behind its own lock, so such a token is renewed although its expiry has not
// come; the set empties after every successful refresh and when the credentials are erased.
//
// Compare-and-store and compare-and-erase of the refresh token run under
// KeychainHelper::credentialLock(), so a sign-in that saves new credentials meanwhile wins: the
// refresh's own tokens are then dropped (refreshFailed) and nothing is erased.
//
// Log lines go to the "auth" logger; they carry event names, reasons, codes and (private) error
// descriptions, never a token.
//
// Every operation is static, blocking, and safe from any thread; run them on worker threads. A
// caller cannot cancel a refresh: it runs to its end and every joined caller gets its result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/connect/http_client.h"
#include "core/error_bridge.h"
#include "crypto/secret_bytes.h"
#include "runtime/clock.h"

namespace pandrel::core {

// Why no token could be handed out. Cases in this order.
class AccessTokenProviderError final : public std::exception, public BridgeableError {
 public:
  enum class Kind {
    // The refresh did not reach the service (underlying: the transport error), or the refreshed
    // tokens could not be written to the keychain (underlying: the KeychainError).
    network,
    // No usable refresh credential: none stored, the rejected flag set, or the service rejected
    // the refresh token twice and the credentials were erased.
    notAuthenticated,
    // The service answered the refresh with another error, the refresh token could not be read,
    // the credentials were replaced while the refresh ran, or the reply held no access token.
    refreshFailed,
    // Part of the vocabulary client error types mirror; the provider never raises it.
    invalidResponse,
    // The keychain is locked: no token can be read now.
    locked,
  };

  static AccessTokenProviderError network(std::exception_ptr underlying) {
    return AccessTokenProviderError(Kind::network, std::move(underlying));
  }
  static AccessTokenProviderError notAuthenticated() { return AccessTokenProviderError(Kind::notAuthenticated); }
  static AccessTokenProviderError refreshFailed() { return AccessTokenProviderError(Kind::refreshFailed); }
  static AccessTokenProviderError invalidResponse() { return AccessTokenProviderError(Kind::invalidResponse); }
  static AccessTokenProviderError locked() { return AccessTokenProviderError(Kind::locked); }

  Kind kind() const { return kind_; }
  // The error a `network` failure carries; empty for the other cases.
  const std::exception_ptr& underlyingError() const { return underlying_; }

  // "network", "notAuthenticated", ...
  static std::string_view kindName(Kind kind);
  const char* what() const noexcept override;
  // Domain "pandrel.core.AccessTokenProviderError", code the case's position (network 0 ... locked
  // 4), a sentence as description (for network, the underlying error's description); a network
  // error names its underlying error.
  BridgedError bridged() const override;

  // Same case; network errors compare by case only.
  friend bool operator==(const AccessTokenProviderError& a, const AccessTokenProviderError& b) {
    return a.kind_ == b.kind_;
  }

 private:
  explicit AccessTokenProviderError(Kind kind, std::exception_ptr underlying = nullptr)
      : kind_(kind), underlying_(std::move(underlying)) {}
  Kind kind_;
  std::exception_ptr underlying_;
};

// What confirmSessionVerdict() concludes about the signed-in session. Cases in this order.
enum class SessionVerdict { ended, alive, undetermined };

class AccessTokenProvider {
 public:
  AccessTokenProvider() = delete;

  // The URL session the refresh sends through (its plain transport comes from TransportCache).
  using Session = std::shared_ptr<connect::HTTPClient>;

  // The pause before the confirmation attempt that requireAccessToken uses (1 second).
  static constexpr std::uint64_t kDefaultConfirmationDelayNanoseconds = 1'000'000'000;
  // A token is renewed this long before its expiry.
  static constexpr runtime::Duration kExpiryLeeway = std::chrono::seconds(60);

  // A usable access token: the stored one when it is neither expired nor refused, else a new one
  // from the single-flight refresh (confirmation pause 1 s). Throws AccessTokenProviderError and
  // nothing else. The token comes in wiped storage, as the provider itself holds it: callers keep
  // it there until the bearer header of the request that carries it is built
  // (core/bearer_header.h).
  static crypto::SecretBytes requireAccessToken(std::string_view baseURL, const Session& session);

  // Forces a refresh (joining one in flight) and returns its token. Same errors.
  static crypto::SecretBytes refreshAccessToken(std::string_view baseURL, const Session& session,
                                        std::uint64_t confirmationDelayNanoseconds);

  // Whether the session still lives, by way of a refresh (joining one in flight): a token is
  // `alive`, notAuthenticated is `ended`, any other failure `undetermined`. Never throws.
  static SessionVerdict confirmSessionVerdict(std::string_view baseURL, const Session& session,
                                              std::uint64_t confirmationDelayNanoseconds);

  // Marks the access token stored now as refused by the service (nothing while the rejected flag is
  // set; a token that cannot be read is logged, a missing one ignored). Never throws.
  static void invalidateCachedAccessToken();
  // Marks `token` as refused. Never throws.
  static void invalidateAccessToken(std::string_view token);

  // Bounds of what the expiry reader looks into: the whole token, and its payload once decoded (which
  // the JSON reader also holds to its nesting bound). Tokens the service issues are a few hundred
  // bytes.
  static constexpr std::size_t kMaxTokenBytes = 16 * 1024;
  static constexpr std::size_t kMaxPayloadBytes = 8 * 1024;

  // The expiry time of `token` from the "exp" claim of its payload (the second non-empty piece
  // between dots, base64url without padding, a JSON object), or nullopt when it cannot be read.
  // "exp" may be an integer, a number with a fraction, or a text holding a decimal number (no
  // leading white space). A token or payload past the bounds above, or a payload nested deeper
  // than the JSON reader's bound, has no expiry (so it counts as expired). Any bytes are safe
  // input. The verdict on the last token read is kept (by its digest): asking again about the same
  // token decodes nothing.
  static std::optional<runtime::Date> tokenExpiryDate(std::string_view token);
  // True when the expiry cannot be read or (expiry - 60 s) is not later than `now`.
  static bool tokenHasExpired(std::string_view token, runtime::Date now);

  // The clock that dates "now" for the expiry check and times the confirmation pause (default: the
  // system clock; tests pass a VirtualClock). nullptr restores the default.
  static void setClock(std::shared_ptr<runtime::Clock> clock);
  static std::shared_ptr<runtime::Clock> clock();

  // For tests and diagnostics: how many refused tokens the set holds, whether a refresh is in
  // flight, and how many callers wait for it (its starter included).
  static std::size_t refusedTokenCount();
  // How many token payloads the expiry reader has decoded in this process.
  static std::size_t payloadReadCount();
  static bool isRefreshing();
  static std::size_t refreshWaiterCount();
};

}  // namespace pandrel::core
