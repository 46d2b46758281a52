// SyncKeyManager: moves the sync key between the user's devices through the service without the
// service being able to read it.
//
// The key travels wrapped for one device: a fresh ephemeral P-256 key agrees a secret with the
// recipient's key-agreement key, HKDF-SHA256 (empty salt, info "sync-key-wrapping", or
// "sync-key-wrapping/qr1/" followed by the pairing secret) turns it into an AES-256-GCM key, and the
// 32 key bytes are sealed under it. Wrapped form, 125 bytes for a 32-byte key:
//   [0, 65)    the ephemeral public key, X9.63 uncompressed
//   [65, 77)   AES-GCM nonce
//   [77, 109)  ciphertext of the key
//   [109, 125) AES-GCM tag
// No associated data. Both sides must pass the same pairing secret (an empty one is none).
//
// Service calls carry "authorization: Bearer <token>" with the token given to the operation,
// unchanged: nothing here refreshes or retries. Errors thrown:
//   - SyncKeyExchangeError (below);
//   - the transport's own error (connect::HTTPError), unchanged, when no reply arrived (refused,
//     dropped, timed out, cancelled through `stop`);
//   - CryptoFailure: the crypto layer's own failure (a public key that is not a P-256 point, a
//     sealed box too short to hold a nonce and tag, a failed authentication);
//   - the keychain's errors (core::KeychainError), unchanged.
//
// Stateless; every operation may run on any thread. Exchanges for one user run one after another
// (a process-wide lock per user id), so two of them never overwrite each other's keychain slots.
// Nothing here writes a log line.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/connect/http_client.h"
#include "core/error_bridge.h"
#include "crypto/p256.h"
#include "crypto/result.h"
#include "crypto/secret_bytes.h"
#include "crypto/symmetric_key.h"
#include "runtime/clock.h"

namespace pandrel::sync {

// Why an exchange failed, cases in this order:
//   badServerResponse     the service refused a call (status: the HTTP status of its Connect
//                         code), or answered without what the call needs (status 200)
//   notReady              no key for this device yet, or only one older than asked for
//   invalidWrappedKey     the wrapped key is too short to hold an ephemeral key and a sealed box
//   invalidDevicePrivateKey  the stored device key is not base64
//   missingDevicePublicKey   the target device is not in the account's list (or is revoked), or
//                         has no usable public key text
//   missingPairingSecret  a sending exchange was asked to wrap without a pairing secret; the service
//                         could then have handed us a key of its own choosing as the recipient's
// No texts of its own: it bridges as domain "pandrel.sync.SyncKeyExchangeError", the case's position
// as code, and "httpStatusCode" for a status.
struct SyncKeyExchangeError final : core::BridgeableError {
  enum class Kind {
    badServerResponse,
    notReady,
    invalidWrappedKey,
    invalidDevicePrivateKey,
    missingDevicePublicKey,
    missingPairingSecret,
  };

  static SyncKeyExchangeError badServerResponse(std::optional<int> statusCode) {
    return {Kind::badServerResponse, statusCode};
  }
  static SyncKeyExchangeError of(Kind kind) { return {kind, std::nullopt}; }

  SyncKeyExchangeError(Kind kind, std::optional<int> statusCode) : kind(kind), statusCode(statusCode) {}

  Kind kind;
  std::optional<int> statusCode;  // badServerResponse only

  core::BridgedError bridged() const override;
  friend bool operator==(const SyncKeyExchangeError& a, const SyncKeyExchangeError& b) {
    return a.kind == b.kind && a.statusCode == b.statusCode;
  }
};

// A failure of the crypto layer, as it reported it (kind and message).
struct CryptoFailure final : core::BridgeableError {
  explicit CryptoFailure(crypto::Error error) : error(std::move(error)) {}
  crypto::Error error;
  crypto::ErrorKind kind() const { return error.kind; }
  core::BridgedError bridged() const override;
};

class SyncKeyManager {
 public:
  SyncKeyManager() = delete;

  // The Mac's side. Wraps the sync key (`reusing`, else a fresh random key) for `targetDeviceId`'s
  // public key from the account's device list, keeps it as the pending key of `userId`, publishes
  // it, then stores it as the active key and drops the pending copy. Returns the key.
  //
  // The pending copy is removed only when the service itself refused the key (a 4xx answer other
  // than 408, 429 and 499); after a transport failure, a cancellation, a time-out, throttling or a
  // server error it stays, since the service may have taken the key. Whatever fails, the active
  // slot is unchanged. `pairingSecret` must be present and not empty (missingPairingSecret).
  static crypto::SymmetricKey initiateSyncKeyExchange(const std::string& targetDeviceId, const std::string& userId,
                                                      const crypto::SecretBytes& accessToken,
                                                      const std::optional<std::string>& pairingSecret,
                                                      const crypto::SymmetricKey* reusing, const std::string& baseURL,
                                                      const std::shared_ptr<connect::HTTPClient>& session,
                                                      std::stop_token stop = {});

  // The receiving device's side. Fetches the newest key wrapped for this device (notReady when
  // there is none, or when it was created before `minimumCreatedAt`; an equal time passes), opens
  // it with the device key stored for `deviceId`, stores it as the active key of `userId`,
  // acknowledges it (a failed acknowledgement is ignored) and returns it.
  static crypto::SymmetricKey retrieveSyncKey(const std::string& deviceId, const std::string& userId,
                                              const crypto::SecretBytes& accessToken,
                                              std::optional<runtime::Date> minimumCreatedAt,
                                              const std::optional<std::string>& pairingSecret,
                                              const std::string& baseURL,
                                              const std::shared_ptr<connect::HTTPClient>& session,
                                              std::stop_token stop = {});

  // The wrapped key for `recipient`, as standard base64 text.
  static std::string wrapSyncKey(const crypto::SymmetricKey& key, const crypto::P256PublicKey& recipient,
                                 const std::optional<std::string>& pairingSecret);

  // Opens a wrapped key: 65 bytes or fewer is invalidWrappedKey; a bad ephemeral point, a sealed
  // box under 28 bytes and a failed authentication are the CryptoFailure of each. A plaintext that
  // is not 32 bytes long is invalidWrappedKey.
  static crypto::SymmetricKey unwrapSyncKey(std::span<const std::uint8_t> wrapped,
                                            const crypto::P256PrivateKey& privateKey,
                                            const std::optional<std::string>& pairingSecret);

  // SHA-256 of the 32 key bytes as 64 lowercase hexadecimal digits.
  static std::string fingerprint(const crypto::SymmetricKey& key);

  // The HKDF info bytes for a pairing secret (an empty one counts as none).
  static std::vector<std::uint8_t> wrappingInfo(const std::optional<std::string>& pairingSecret);
};

}  // namespace pandrel::sync
