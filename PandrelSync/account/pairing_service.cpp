#include "account/pairing_service.h"

#include <algorithm>
#include <stdexcept>

#include "core/keychain_helper.h"
#include "crypto/encoding.h"
#include "crypto/p256.h"
#include "crypto/random.h"

namespace pandrel::account::PairingService {
namespace {

// The pair of a stored private key text, or nullopt when the keychain gives none or the text is
// not a usable key. Every failure here means "make a new one".
std::optional<DeviceKeypair> storedKeypair(std::string_view deviceId) {
  crypto::SecretBytes text;
  try {
    text = KeychainHelper::loadDeviceKeySecret(deviceId);
  } catch (const std::exception&) {  // KeychainError: missing, locked, unreadable
    return std::nullopt;
  }
  auto scalar = crypto::base64_decode(text.view());
  if (!scalar) return std::nullopt;
  auto key = crypto::P256PrivateKey::from_raw(*scalar);
  std::fill(scalar->begin(), scalar->end(), std::uint8_t{0});
  if (!key.ok()) return std::nullopt;
  return DeviceKeypair{std::string(deviceId), crypto::base64_encode(key->public_key().x963()), std::string(text.view())};
}

}  // namespace

std::string generatePairingSecret() {
  auto bytes = crypto::random_array<32>();
  if (!bytes.ok()) throw std::runtime_error("pairing secret: " + bytes.error().message);
  return crypto::base64url_encode(*bytes);
}

DeviceKeypair generateOrLoadDeviceKeypair(std::string_view deviceId) {
  if (auto stored = storedKeypair(deviceId)) return std::move(*stored);
  auto key = crypto::P256PrivateKey::generate_compact_representable();
  if (!key.ok()) throw std::runtime_error("device key: " + key.error().message);
  DeviceKeypair pair{std::string(deviceId), crypto::base64_encode(key->public_key().x963()),
                     crypto::base64_encode(key->raw())};
  KeychainHelper::saveDeviceKey(pair.privateKeyBase64, deviceId);
  return pair;
}

std::string base64URLEncode(std::span<const std::uint8_t> bytes) { return crypto::base64url_encode(bytes); }

std::optional<std::vector<std::uint8_t>> base64URLDecode(std::string_view text) {
  return crypto::base64url_decode(text);
}

}  // namespace pandrel::account::PairingService
