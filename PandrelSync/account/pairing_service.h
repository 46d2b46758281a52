#pragma once

// What the Mac needs to pair besides the server calls (pairing_client.h): a fresh pairing secret
// for the link, this device's P-256 key-agreement pair kept in the keychain, and the link itself
// (pairing_link.h). The secret and the link's values use URL-safe base64.
//
// Stateless; every operation may run on any thread (the keychain serialises itself). The private
// key's text is a credential: it is never logged or shown.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/pairing_link.h"

namespace pandrel::account::PairingService {

// This device's key pair. `publicKeyBase64`: standard base64 (with "=") of the 65-byte X9.63 point,
// 88 characters. `privateKeyBase64`: standard base64 of the 32-byte scalar, 44 characters.
struct DeviceKeypair {
  std::string deviceId;
  std::string publicKeyBase64;
  std::string privateKeyBase64;
  friend bool operator==(const DeviceKeypair&, const DeviceKeypair&) = default;
};

// 32 fresh random bytes in URL-safe base64: 43 characters of "A-Z a-z 0-9 - _", no "=". A new
// value on every call. Throws std::runtime_error only when the system's random source fails.
std::string generatePairingSecret();

// The key pair of `deviceId`. The keychain item "device-key-" + device id holds the private key's
// text; when it is there, is standard base64 and decodes to a valid P-256 scalar, the pair is
// derived from it and nothing is written. Otherwise (no item, a locked or unreadable keychain,
// text that is not base64, a wrong length, an invalid scalar) a new key is made, with a public
// point of compact representation, and saved under that account, replacing what was there.
// Throws the KeychainError of that save (the keychain then keeps what it held); a failing random
// source throws std::runtime_error.
DeviceKeypair generateOrLoadDeviceKeypair(std::string_view deviceId);

// URL-safe base64 (crypto/encoding.h): no "=", "-" and "_" for "+" and "/". Decoding pads with
// "=" to a multiple of four and gives nullopt for text that does not decode.
std::string base64URLEncode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64URLDecode(std::string_view text);

}  // namespace pandrel::account::PairingService
