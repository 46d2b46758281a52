// The simulated phone: a signed-in iPhone of its own account, with a name and a P-256 key pair,
// created on the first run and kept in the database. It claims pairing sessions when a test or the
// demo asks it to (POST /_control/phone/claim), as a real phone does after scanning the Mac's code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts.h"
#include "database.h"

namespace pandrel::devserver {

struct PhoneIdentity {
  std::string userID;
  std::string deviceID;
  std::string deviceName;
  std::string email;
  std::string publicKey;      // standard base64 of the X9.63 point
  std::string privateKeyHex;  // the 32-byte scalar (stand-in fixture data)
};

// Loads the phone, creating its account, device and key on the first run. The phone's name is set
// to `name` on every start.
PhoneIdentity loadSimulatedPhone(Database& database, const Accounts& accounts, const ServerClock& clock,
                                 const std::string& name);

// What the phone reads from the Mac's QR code: the short code, the confirmation token and the
// pairing secret. Links of the web form ("https://HOST/p/CODE#t=TOKEN&s=SECRET") and of the app's
// scheme ("pandrel://pair?c=CODE&t=TOKEN&s=SECRET") are read, values percent-decoded; nullopt
// when the text has no short code or no token.
struct ScannedPairingLink {
  std::string shortCode;
  std::string confirmationToken;
  std::optional<std::string> pairingSecret;
};
std::optional<ScannedPairingLink> readPairingLink(std::string_view text);

// Opens a sync key the Mac wrapped for the phone: the ephemeral X9.63 point, then nonce, sealed key
// and tag of AES-256-GCM under HKDF-SHA256 of the ECDH secret (no salt, info "sync-key-wrapping",
// or "sync-key-wrapping/qr1/" and the pairing secret). Throws std::runtime_error when it does not
// open to a 32-byte key.
std::vector<std::uint8_t> unwrapSyncKeyForPhone(const PhoneIdentity& phone, const std::string& wrapped,
                                                const std::optional<std::string>& pairingSecret);

inline constexpr std::string_view kPhoneAppleSub = "simulated-phone";
inline constexpr std::string_view kPhoneEmail = "phone.owner@pandrel.example";

}  // namespace pandrel::devserver
