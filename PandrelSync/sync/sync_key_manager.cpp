/*
 * Moves a user's symmetric sync key between two devices through the key service, wrapped so that
 * the recipient's P-256 private key is needed to open it. The sending side looks up the target
 * device's public key, wraps the key, keeps a pending copy in the keychain, publishes, and then
 * stores the key as the user's own. The receiving side fetches the wrapped key, opens it with the
 * device key from the keychain, stores it and acknowledges it. Both sides derive the wrapping key
 * in wrappingCipher, so they must use the same pairing secret. Service failures surface as
 * SyncKeyExchangeError, cryptographic ones as CryptoFailure.
 */
#include "sync/sync_key_manager.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "core/bearer_header.h"
#include "core/connect/connect_client.h"
#include "core/connect_unary_http_client.h"
#include "core/keychain_error.h"
#include "core/keychain_helper.h"
#include "core/server_error_model.h"
#include "core/sha256_hex.h"
#include "crypto/aes_gcm.h"
#include "crypto/encoding.h"
#include "crypto/hkdf.h"
#include "crypto/secret_bytes.h"
#include "crypto/sha256.h"
#include "devices/v1/devices.pandrel.h"
#include "sync/v1/key.pandrel.h"

namespace pandrel::sync {
namespace {

namespace keys = pandrel::sync::v1;
namespace devices = pandrel::devices::v1;
using Kind = SyncKeyExchangeError::Kind;

// These texts enter the key derivation. Both devices must use identical bytes, so changing either
// one makes keys wrapped by the other side impossible to open.
constexpr std::string_view kWrappingInfo = "sync-key-wrapping";
constexpr std::string_view kPairedWrappingInfoPrefix = "sync-key-wrapping/qr1/";

// Turns a failed crypto result into a CryptoFailure exception; otherwise it moves the value out,
// which is why it takes the result as an rvalue.
template <class T>
T valueOrThrow(crypto::Result<T>&& result) {
  if (!result) throw CryptoFailure(std::move(result).error());
  return std::move(result).value();
}

void okOrThrow(crypto::Result<void>&& result) {
  if (!result) throw CryptoFailure(std::move(result).error());
}

// The AES-256-GCM key-wrapping key agreed between `privateKey` and `peer`.
crypto::Aes256Gcm wrappingCipher(const crypto::P256PrivateKey& privateKey, const crypto::P256PublicKey& peer,
                                 const std::optional<std::string>& pairingSecret) {
  crypto::P256SharedSecret shared = valueOrThrow(privateKey.shared_secret_from_key_agreement(peer));
  crypto::SecretBytes wrappingKey(crypto::kAes256KeySize);
  const std::vector<std::uint8_t> info = SyncKeyManager::wrappingInfo(pairingSecret);
  // The outcome is held back instead of thrown at once, so the shared secret is overwritten on the
  // failure path too.
  crypto::Result<void> derived = crypto::hkdf_sha256_into(shared, {}, info, wrappingKey.span());
  std::fill(shared.begin(), shared.end(), std::uint8_t{0});
  okOrThrow(std::move(derived));
  return valueOrThrow(crypto::Aes256Gcm::create(wrappingKey.span()));
}

std::shared_ptr<connect::ConnectClient> rpcClient(std::shared_ptr<connect::HTTPClient> transport,
                                                  const std::string& baseURL) {
  connect::ConnectClientOptions options;
  options.baseURL = baseURL;
  return std::make_shared<connect::ConnectClient>(std::move(transport), std::move(options));
}

// A KeyService client of its own for one call: a fresh plain transport over `session`.
keys::KeyServiceClient keyService(const std::string& baseURL, const std::shared_ptr<connect::HTTPClient>& session) {
  return keys::KeyServiceClient(rpcClient(std::make_shared<core::ConnectUnaryHTTPClient>(session), baseURL));
}

rpc::CallOptions bearer(const crypto::SecretBytes& accessToken, std::stop_token stop) {
  rpc::CallOptions options;
  core::setBearerToken(options.headers, "authorization", accessToken);
  options.stopToken = std::move(stop);
  return options;
}

// An answer's message, or why there is none: the transport's own failure unchanged, notReady for
// GetKey's not_found, else badServerResponse with the HTTP status of the Connect code.
template <class Response>
const Response& messageOf(const rpc::ResponseMessage<Response>& response, bool notFoundIsNotReady = false) {
  // A failure of the transport itself is rethrown first, so that it is not disguised as a server
  // answer. The reference returned below points into `response`, which must therefore outlive its
  // use.
  if (const rpc::ConnectError* error = response.error()) {
    if (const std::exception_ptr failure = core::transportFailure(*error)) std::rethrow_exception(failure);
    if (notFoundIsNotReady && error->code == rpc::Code::notFound) throw SyncKeyExchangeError::of(Kind::notReady);
    throw SyncKeyExchangeError::badServerResponse(core::httpStatus(error->code));
  }
  return *response.message();
}

// Whether a failed publish means the service definitely did not take the key: a refusal it sent
// with a 4xx status, but not a time-out (408), throttling (429) or a cancellation (499).
bool serviceRefusedKey(const std::exception_ptr& failure) {
  // Anything that is not a badServerResponse with a status counts as undecided and gives false.
  // For example, 403 gives true, while 408 and 500 give false because the key may have been
  // stored.
  const auto error = core::errorAs<SyncKeyExchangeError>(failure);
  if (!error || error->kind != Kind::badServerResponse || !error->statusCode) return false;
  const int status = *error->statusCode;
  return status >= 400 && status <= 499 && status != 408 && status != 429 && status != 499;
}

// One lock per user id, so exchanges for one user run one after another.
std::mutex& exchangeLock(const std::string& userId) {
  // mapMutex guards just the lookup and is released on return; the caller then locks the user's
  // own mutex. Entries are not removed and each mutex has its own allocation, so the returned
  // reference stays valid as the map grows. The map is allocated with new and not destroyed, which
  // keeps the locks usable during program exit.
  static std::mutex mapMutex;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::lock_guard guard(mapMutex);
  auto& slot = (*locks)[userId];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Swallows keychain failures because it runs while another error is being handled, which must not
// be replaced, and after the key has already been saved, when the exchange has succeeded.
void deletePendingIgnoringFailure(const std::string& userId) {
  try {
    KeychainHelper::deletePendingSyncKey(userId);
  } catch (...) {
    // The copy stays; the sync run adopts or replaces it later.
  }
}

// The public key of the first device listed with `targetDeviceId`, when it is not revoked.
crypto::P256PublicKey targetPublicKey(const devices::ListDevicesResponse& list, const std::string& targetDeviceId) {
  // The first entry with the id decides: if it is revoked, has no key or holds invalid base64, the
  // loop ends and later duplicates are not tried. Bytes that decode but are no valid public key
  // give a CryptoFailure instead of missingDevicePublicKey.
  for (const devices::Device& device : list.devices()) {
    if (device.device_id() != targetDeviceId) continue;
    if (device.has_revoked_at() || !device.has_public_key()) break;
    const auto bytes = crypto::base64_decode(device.public_key());
    if (!bytes) break;
    return valueOrThrow(crypto::P256PublicKey::from_x963(*bytes));
  }
  throw SyncKeyExchangeError::of(Kind::missingDevicePublicKey);
}

runtime::Date dateOf(const google::protobuf::Timestamp& timestamp) {
  const auto sinceEpoch = std::chrono::seconds(timestamp.seconds()) + std::chrono::nanoseconds(timestamp.nanos());
  return runtime::Date(std::chrono::duration_cast<runtime::Date::duration>(sinceEpoch));
}

}  // namespace

// The code is the numeric value of the kind, so reordering the kinds would change the reported
// codes. The HTTP status is added when there is one.
core::BridgedError SyncKeyExchangeError::bridged() const {
  core::BridgedError out;
  out.domain = "pandrel.sync.SyncKeyExchangeError";
  out.code = static_cast<std::int64_t>(kind);
  out.description = "The sync key exchange failed.";
  if (statusCode) out.integerInfo["httpStatusCode"] = *statusCode;
  return out;
}

core::BridgedError CryptoFailure::bridged() const {
  core::BridgedError out;
  out.domain = "pandrel.crypto.Error";
  out.code = static_cast<std::int64_t>(error.kind);
  out.description = error.message;
  return out;
}

// No secret and an empty one both give "sync-key-wrapping"; the secret "abc" gives
// "sync-key-wrapping/qr1/abc". A different secret on either side leads to a different wrapping
// key, and opening then fails at the tag check.
std::vector<std::uint8_t> SyncKeyManager::wrappingInfo(const std::optional<std::string>& pairingSecret) {
  if (!pairingSecret || pairingSecret->empty()) return {kWrappingInfo.begin(), kWrappingInfo.end()};
  std::vector<std::uint8_t> info(kPairedWrappingInfoPrefix.begin(), kPairedWrappingInfoPrefix.end());
  info.insert(info.end(), pairingSecret->begin(), pairingSecret->end());
  return info;
}

// Returns base64 of the ephemeral public key, nonce, ciphertext and tag, in that order, which
// unwrapSyncKey cuts apart by fixed sizes. With the usual 65-byte X9.63 point, 12-byte nonce and
// 16-byte tag, a 32-byte key gives 65 + 12 + 32 + 16 = 125 bytes before encoding.
std::string SyncKeyManager::wrapSyncKey(const crypto::SymmetricKey& key, const crypto::P256PublicKey& recipient,
                                        const std::optional<std::string>& pairingSecret) {
  // A new key pair for each call gives each wrap its own wrapping key. The public half travels
  // with the result, so the recipient can repeat the agreement.
  const crypto::P256PrivateKey ephemeral = valueOrThrow(crypto::P256PrivateKey::generate());
  const crypto::Aes256Gcm cipher = wrappingCipher(ephemeral, recipient, pairingSecret);
  const std::vector<std::uint8_t> sealed = valueOrThrow(cipher.seal_combined(key.bytes()));
  // The receiver finds the pieces by position alone, so a box of another length must not be sent.
  if (sealed.size() != crypto::kAesGcmNonceSize + key.bytes().size() + crypto::kAesGcmTagSize) {
    throw SyncKeyExchangeError::of(Kind::invalidWrappedKey);
  }
  std::vector<std::uint8_t> wrapped(ephemeral.public_key().x963().begin(), ephemeral.public_key().x963().end());
  wrapped.insert(wrapped.end(), sealed.begin(), sealed.end());
  return crypto::base64_encode(wrapped);
}

crypto::SymmetricKey SyncKeyManager::unwrapSyncKey(std::span<const std::uint8_t> wrapped,
                                                   const crypto::P256PrivateKey& privateKey,
                                                   const std::optional<std::string>& pairingSecret) {
  // Input that ends with the public key has no sealed box behind it, hence <= and not <.
  if (wrapped.size() <= crypto::kP256X963Size) throw SyncKeyExchangeError::of(Kind::invalidWrappedKey);
  const crypto::P256PublicKey ephemeral =
      valueOrThrow(crypto::P256PublicKey::from_x963(wrapped.first(crypto::kP256X963Size)));
  const crypto::Aes256Gcm cipher = wrappingCipher(privateKey, ephemeral, pairingSecret);

  const std::span<const std::uint8_t> combined = wrapped.subspan(crypto::kP256X963Size);
  // Must come before the slices below: first() and last() need that many bytes, and the unsigned
  // subtraction for the ciphertext length would wrap around on a shorter box.
  if (combined.size() < crypto::kAesGcmNonceSize + crypto::kAesGcmTagSize) {
    throw CryptoFailure({crypto::ErrorKind::InvalidTag, "sealed box shorter than a nonce and a tag"});
  }
  const auto nonce = combined.first(crypto::kAesGcmNonceSize);
  const auto tag = combined.last(crypto::kAesGcmTagSize);
  // Opened in wiped storage: the plaintext is the key itself.
  crypto::SecretBytes plaintext(
      combined.subspan(crypto::kAesGcmNonceSize, combined.size() - crypto::kAesGcmNonceSize - crypto::kAesGcmTagSize));
  // A wrong private key, a different pairing secret or altered bytes fail here at the tag check.
  // The length is checked afterwards, as a box can open correctly and still hold something that is
  // not the size of a key.
  okOrThrow(cipher.open_in_place(plaintext.span(), nonce, tag));
  if (plaintext.size() != crypto::kSymmetricKeySize) throw SyncKeyExchangeError::of(Kind::invalidWrappedKey);
  return valueOrThrow(crypto::SymmetricKey::fromBytes(std::move(plaintext)));
}

std::string SyncKeyManager::fingerprint(const crypto::SymmetricKey& key) {
  return sha256DigestLowercaseHex(crypto::sha256(key.bytes()));
}

// Returns the key after it has been published and stored. Up to the pending save, a failure leaves
// this call's key out of the keychain; from then on, the kind of failure decides whether the
// pending copy is kept.
crypto::SymmetricKey SyncKeyManager::initiateSyncKeyExchange(const std::string& targetDeviceId,
                                                             const std::string& userId,
                                                             const crypto::SecretBytes& accessToken,
                                                             const std::optional<std::string>& pairingSecret,
                                                             const crypto::SymmetricKey* reusing,
                                                             const std::string& baseURL,
                                                             const std::shared_ptr<connect::HTTPClient>& session,
                                                             std::stop_token stop) {
  // Without a pairing secret nothing ties the recipient's key to the phone the user paired: the
  // service could list a key of its own and read the sync key.
  if (!pairingSecret || pairingSecret->empty()) throw SyncKeyExchangeError::of(Kind::missingPairingSecret);

  // Held until return, network calls included, so a second exchange for the same user cannot
  // overwrite the pending copy while this one is undecided.
  std::lock_guard exclusive(exchangeLock(userId));
  // A given key is cloned and the caller keeps its own; null means a new key is generated.
  crypto::SymmetricKey key = reusing ? reusing->clone() : valueOrThrow(crypto::SymmetricKey::generate());

  const devices::DeviceServiceClient deviceService(rpcClient(core::TransportCache::shared().transport(session), baseURL));
  const auto listed = deviceService.listDevices(devices::ListDevicesRequest(), bearer(accessToken, stop));
  const crypto::P256PublicKey recipient = targetPublicKey(messageOf(listed), targetDeviceId);

  const std::string wrappedText = wrapSyncKey(key, recipient, pairingSecret);
  // Saved before publishing: if the service takes the key but its answer is lost, this device
  // still has a copy. Listing and wrapping come earlier, so their failures leave no new pending
  // copy.
  KeychainHelper::savePendingSyncKey(key, userId);

  try {
    const auto wrapped = crypto::base64_decode(wrappedText);
    if (!wrapped) throw SyncKeyExchangeError::of(Kind::invalidWrappedKey);
    keys::PublishKeyRequest request;
    request.set_target_device_id(targetDeviceId);
    request.set_wrapped_key(std::string(wrapped->begin(), wrapped->end()));
    // The message itself is not needed; messageOf is called because it throws when the publish
    // failed.
    messageOf(keyService(baseURL, session).publishKey(request, bearer(accessToken, stop)));
  } catch (...) {
    // A clear refusal such as 403 makes the pending copy useless. After a time-out, a 500 or a
    // transport failure the service may hold the key, so the copy stays. The original exception
    // continues in both cases.
    if (serviceRefusedKey(std::current_exception())) deletePendingIgnoringFailure(userId);
    throw;
  }

  // The final copy is written before the pending one is deleted, so a failed save still leaves the
  // pending copy to recover from.
  KeychainHelper::saveSyncKey(key, userId);
  deletePendingIgnoringFailure(userId);
  return key;
}

crypto::SymmetricKey SyncKeyManager::retrieveSyncKey(const std::string& deviceId, const std::string& userId,
                                                     const crypto::SecretBytes& accessToken,
                                                     std::optional<runtime::Date> minimumCreatedAt,
                                                     const std::optional<std::string>& pairingSecret,
                                                     const std::string& baseURL,
                                                     const std::shared_ptr<connect::HTTPClient>& session,
                                                     std::stop_token stop) {
  const auto answer = keyService(baseURL, session).getKey(keys::GetKeyRequest(), bearer(accessToken, stop));
  const keys::GetKeyResponse& reply = messageOf(answer, /*notFoundIsNotReady=*/true);
  // The call itself succeeded, so the error carries status 200: the answer arrived but lacks a
  // field this method depends on.
  if (!reply.has_created_at()) throw SyncKeyExchangeError::badServerResponse(200);
  // A key older than the minimum is treated as if none had been published yet; one created exactly
  // at the minimum is accepted.
  if (minimumCreatedAt && dateOf(reply.created_at()) < *minimumCreatedAt) {
    throw SyncKeyExchangeError::of(Kind::notReady);
  }

  const crypto::SecretBytes storedKey = KeychainHelper::loadDeviceKeySecret(deviceId);
  auto raw = crypto::base64_decode(storedKey.view());
  if (!raw) throw SyncKeyExchangeError::of(Kind::invalidDevicePrivateKey);
  // The result is kept unexamined until the decoded private key bytes have been overwritten;
  // valueOrThrow reports an invalid key afterwards, in the unwrap call.
  crypto::Result<crypto::P256PrivateKey> privateKey = crypto::P256PrivateKey::from_raw(*raw);
  std::fill(raw->begin(), raw->end(), std::uint8_t{0});
  const auto& wrapped = reply.wrapped_key();
  crypto::SymmetricKey key = unwrapSyncKey(
      std::span(reinterpret_cast<const std::uint8_t*>(wrapped.data()), wrapped.size()),
      valueOrThrow(std::move(privateKey)), pairingSecret);

  // Stored before the acknowledgement, so the service is not told that the key arrived when
  // opening or saving it failed.
  KeychainHelper::saveSyncKey(key, userId);

  keys::AckKeyRequest ack;
  ack.set_key_id(reply.key_id());
  keyService(baseURL, session).ackKey(ack, bearer(accessToken, stop));  // a failure changes nothing
  return key;
}

}  // namespace pandrel::sync
