#pragma once

// PairingClient: the client of the service's pairing calls (pandrel.devices.v1.PairingService),
// turning each reply into a plain record and each refusal into a PairingClientError.
//
// The Mac starts a session, reads the claimed session's metadata and confirms it without being
// signed in: the session id and the confirmation token prove it. The status poll runs either way.
// Claiming is the phone's call and carries the phone's access token; the Mac program never makes
// it, but the client offers it.
//
// Every call is one blocking exchange on the caller's (worker) thread; a stop request on `stop`
// ends it with the transport's cancelled error. Nothing retries but the one token retry of the
// authenticated calls. Errors thrown:
//   - PairingClientError (below);
//   - the transport's own error, unchanged, when no reply arrived (connect::HTTPError: refused,
//     dropped, timed out, cancelled);
//   - before any request, the error of resolving the first access token.
// A PairingClient is an immutable value; copies may be used from several threads at once.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/connect/http_client.h"
#include "core/connect_unary_http_client.h"
#include "core/error_bridge.h"
#include "core/server_error_model.h"
#include "crypto/secret_bytes.h"
#include "runtime/clock.h"

namespace pandrel::account {

struct MacStartPairingDTO {
  std::string sessionId;
  std::string shortCode;
  std::string confirmationToken;
  friend bool operator==(const MacStartPairingDTO&, const MacStartPairingDTO&) = default;
};

struct PairingStatusDTO {
  enum class Status { pending, claimed, expired, notFound };
  Status status = Status::pending;
  std::optional<std::string> claimedBy;
  friend bool operator==(const PairingStatusDTO&, const PairingStatusDTO&) = default;
};

struct PairingSessionMetadataDTO {
  std::optional<std::string> deviceName;
  std::optional<std::string> appleIdEmail;
  friend bool operator==(const PairingSessionMetadataDTO&, const PairingSessionMetadataDTO&) = default;
};

struct PairingConfirmDTO {
  std::string userId;
  std::string accessToken;
  std::string refreshToken;
  std::optional<std::string> iosDeviceId;
  friend bool operator==(const PairingConfirmDTO&, const PairingConfirmDTO&) = default;
};

struct ClaimPairingDTO {
  std::string sessionId;
  std::string macDeviceId;
  std::optional<std::string> macDeviceName;
  std::optional<runtime::Date> claimedAt;
  friend bool operator==(const ClaimPairingDTO&, const ClaimPairingDTO&) = default;
};

// A pairing call's refusal, or a reply of no use. Cases in this order:
//   api                  any other refusal, with the service's error detail (e.g. the pairing
//                        codes PAIRING/INVALID_CODE, PAIRING/SESSION_EXPIRED)
//   notAuthenticated     the service refused the caller's account or token (claim, status)
//   badResponse          a reply of no use, or an auth refusal on a call that needs no account
//   cannotParse          a reply lacking what the call needs
//   confirmationExpired  the confirmation was refused as stale: a new pairing code is needed
// No texts of its own: it bridges as domain "pandrel.account.PairingClientError" with the case's
// position as code.
struct PairingClientError final : core::BridgeableError {
  enum class Kind { api, notAuthenticated, badResponse, cannotParse, confirmationExpired };

  static PairingClientError api(core::SharedErrorPayload payload) { return {Kind::api, std::move(payload)}; }
  static PairingClientError notAuthenticated() { return {Kind::notAuthenticated, std::nullopt}; }
  static PairingClientError badResponse() { return {Kind::badResponse, std::nullopt}; }
  static PairingClientError cannotParse() { return {Kind::cannotParse, std::nullopt}; }
  static PairingClientError confirmationExpired() { return {Kind::confirmationExpired, std::nullopt}; }

  PairingClientError(Kind kind, std::optional<core::SharedErrorPayload> payload)
      : kind(kind), payload(std::move(payload)) {}

  Kind kind;
  std::optional<core::SharedErrorPayload> payload;  // present exactly for api

  core::BridgedError bridged() const override;
  friend bool operator==(const PairingClientError& a, const PairingClientError& b) {
    return a.kind == b.kind && a.payload == b.payload;
  }
};

class PairingClient {
 public:
  // Returns a bearer access token in wiped storage, or throws why there is none. Called on the
  // call's thread.
  using TokenProvider = std::function<crypto::SecretBytes(std::stop_token)>;

  // `baseURL`: the service origin ("https://api.example"); `session`: the URL session every
  // request goes through (not null); `tokenProvider`: where the authenticated calls get tokens
  // when none is passed in. Without one they ask AccessTokenProvider::requireAccessToken (the
  // signed-in account's token, through the shared URL session), whose errors they then throw.
  PairingClient(std::string baseURL, std::shared_ptr<connect::HTTPClient> session = core::sharedURLSession(),
                std::optional<TokenProvider> tokenProvider = std::nullopt);

  const std::string& baseURL() const { return baseURL_; }
  const std::shared_ptr<connect::HTTPClient>& session() const { return session_; }

  // StartMacPairing: device_id, device_name, public_key (standard base64 of the X9.63 point).
  MacStartPairingDTO startMacPairing(const std::string& deviceId, const std::string& deviceName,
                                     const std::string& publicKeyBase64, std::stop_token stop = {}) const;
  // ClaimPairing, as the phone, with a bearer token: `accessToken` when given and not empty, else
  // the token provider's. A refusal of the first token (401, 403) marks it refused
  // (AccessTokenProvider::invalidateAccessToken) and the request goes once more with a new token
  // from the provider; that reply is taken as it is.
  ClaimPairingDTO claimPairing(const std::string& shortCode, const std::string& confirmationToken,
                               const std::string& deviceId, const std::string& deviceName,
                               const std::string& publicKeyBase64,
                               const std::optional<crypto::SecretBytes>& accessToken, std::stop_token stop = {}) const;
  // GetPairingStatus; with `authenticated`, tokens and the one retry as for claimPairing, and a
  // retried request answered 401 or 403 is notAuthenticated, any status but 200 badResponse.
  PairingStatusDTO status(const std::string& sessionId, bool authenticated,
                          const std::optional<crypto::SecretBytes>& accessToken, std::stop_token stop = {}) const;
  // GetPairingSession: who claimed the session.
  PairingSessionMetadataDTO sessionMetadata(const std::string& sessionId, const std::string& confirmationToken,
                                            std::stop_token stop = {}) const;
  // ConfirmPairing: the account's user id and tokens. A refusal whose detail reason is
  // COMMON/CONFLICT or COMMON/FORBIDDEN is confirmationExpired.
  PairingConfirmDTO confirmPairing(const std::string& sessionId, const std::string& deviceId,
                                   const std::string& publicKeyBase64, const std::string& confirmationToken,
                                   std::stop_token stop = {}) const;

  // The plain transport the unauthenticated calls of `session` share: one per session, made on
  // first use and kept for the life of the process, in a cache of the pairing client's own.
  static std::shared_ptr<core::ConnectUnaryHTTPClient> unauthenticatedTransport(
      const std::shared_ptr<connect::HTTPClient>& session);

 private:
  std::string baseURL_;
  std::shared_ptr<connect::HTTPClient> session_;
  std::optional<TokenProvider> tokenProvider_;
};

}  // namespace pandrel::account
