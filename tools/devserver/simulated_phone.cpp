/*
 * Keeps one phone identity in the database and plays the phone's side of pairing: it reads the
 * text of a scanned code and opens the sync key wrapped for the phone. The private key is the root
 * of that identity: the public key is worked out from it on each load and written to the device
 * record. The pairing secret that readPairingLink returns goes into the key derivation of
 * unwrapSyncKeyForPhone, so a secret read differently from the one used for wrapping shows up only
 * there, as a tag that does not match.
 */
#include "simulated_phone.h"

#include <stdexcept>

#include "crypto/aes_gcm.h"
#include "crypto/encoding.h"
#include "crypto/hkdf.h"
#include "crypto/p256.h"
#include "text_util.h"

namespace pandrel::devserver {

PhoneIdentity loadSimulatedPhone(Database& database, const Accounts& accounts, const ServerClock& clock,
                                 const std::string& name) {
  // The look-up, the first-run insert and the device registration share one transaction and one
  // connection, which is why the Accounts calls below are handed db.
  return database.transaction([&](Connection& db) {
    PhoneIdentity phone;
    auto query = db.prepare("SELECT user_id, device_id, private_key_hex FROM simulated_phone WHERE singleton = 1");
    // A stored row fixes the user id, device id and key for later starts; only the name and what
    // is derived from the key are set again.
    if (query.step()) {
      phone.userID = query.text(0);
      phone.deviceID = query.text(1);
      phone.privateKeyHex = query.text(2);
    } else {
      auto key = crypto::P256PrivateKey::generate();
      if (!key.ok()) throw std::runtime_error("cannot make the simulated phone's key: " + key.error().message);
      // The account has to exist before the insert below, because the row records its user id.
      phone.userID = accounts.ensureAccount(db, std::string(kPhoneAppleSub), std::string(kPhoneEmail));
      phone.deviceID = newUUID();
      phone.privateKeyHex = crypto::to_hex(key->raw());
      db.prepare("INSERT INTO simulated_phone (singleton, user_id, device_id, private_key_hex) VALUES (1, ?, ?, ?)")
          .bind(1, phone.userID)
          .bind(2, phone.deviceID)
          .bind(3, phone.privateKeyHex)
          .run();
    }
    // New and stored keys both pass through here, so the public key comes from the hex that is
    // kept in the row and cannot drift from it.
    const auto scalar = crypto::from_hex(phone.privateKeyHex);
    auto key = scalar ? crypto::P256PrivateKey::from_raw(*scalar)
                      : crypto::Result<crypto::P256PrivateKey>(crypto::Error{crypto::ErrorKind::InvalidKey, "not hex"});
    if (!key.ok()) throw std::runtime_error("the simulated phone's stored key is broken: " + key.error().message);
    phone.publicKey = crypto::base64_encode(key->public_key().x963());
    phone.deviceName = name;
    phone.email = accounts.accountEmail(db, phone.userID).value_or(std::string(kPhoneEmail));

    // The phone is always registered and active: a revoked or missing phone is registered again.
    const auto existing = accounts.device(db, phone.deviceID);
    // A device id that now belongs to another user counts as missing too, so the phone's record
    // ends up under the phone's own account.
    if (!existing || existing->revokedAtMs || existing->userID != phone.userID) {
      DeviceRecord device;
      device.deviceID = phone.deviceID;
      device.userID = phone.userID;
      device.platform = common::v1::DEVICE_PLATFORM_IOS;
      device.deviceName = name;
      device.publicKey = phone.publicKey;
      device.pairedAtMs = clock.nowMs();
      accounts.registerDevice(db, device);
    } else {
      // An active device keeps its pairing time; only its name and public key are brought up to
      // date.
      db.prepare("UPDATE devices SET device_name = ?, public_key = ? WHERE device_id = ?")
          .bind(1, name)
          .bind(2, phone.publicKey)
          .bind(3, phone.deviceID)
          .run();
    }
    return phone;
  });
}

namespace {

// Turns "a%2Fb" into "a/b". A percent sign without two hex digits after it stays as it is, so
// "100%" comes back unchanged, and a plus sign is not read as a space.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const auto hex = crypto::from_hex(std::string(text.substr(i + 1, 2)));
      if (hex && hex->size() == 1) {
        out.push_back(static_cast<char>((*hex)[0]));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The "name=value" items of a query or fragment; the first of each name counts.
std::optional<std::string> itemOf(std::string_view items, std::initializer_list<std::string_view> names) {
  // The order of the items decides, not the order of the wanted names: with "token=a&t=b" and the
  // names t and token the answer is "a". An item without an equals sign is passed over, while "t="
  // gives an empty string, which callers must check for.
  std::size_t start = 0;
  while (start <= items.size()) {
    const std::size_t end = std::min(items.find('&', start), items.size());
    const std::string_view item = items.substr(start, end - start);
    const std::size_t equals = item.find('=');
    const std::string_view name = item.substr(0, equals);
    for (const std::string_view wanted : names) {
      if (name == wanted && equals != std::string_view::npos) return percentDecoded(item.substr(equals + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ScannedPairingLink> readPairingLink(std::string_view text) {
  ScannedPairingLink link;
  std::string_view items;
  const std::size_t hash = text.find('#');
  const std::size_t question = text.find('?');
  // A missing '#' or '?' is npos, the largest value, so min() picks whichever comes first. A "/p/"
  // inside the query or fragment therefore does not make the text a web link.
  if (const std::size_t path = text.find("/p/"); path != std::string_view::npos && path < std::min(hash, question)) {
    const std::size_t codeEnd = std::min({hash, question, text.size()});
    link.shortCode = percentDecoded(text.substr(path + 3, codeEnd - path - 3));
    if (hash != std::string_view::npos) items = text.substr(hash + 1);
  } else if (question != std::string_view::npos) {
    items = text.substr(question + 1, (hash == std::string_view::npos ? text.size() : hash) - question - 1);
    link.shortCode = itemOf(items, {"c", "code", "shortCode"}).value_or("");
  }
  auto token = itemOf(items, {"t", "token"});
  if (link.shortCode.empty() || !token || token->empty()) return std::nullopt;
  link.confirmationToken = std::move(*token);
  link.pairingSecret = itemOf(items, {"s", "secret"});
  // An empty secret is treated as none, which matches the choice of info string in
  // unwrapSyncKeyForPhone.
  if (link.pairingSecret && link.pairingSecret->empty()) link.pairingSecret.reset();
  return link;
}

std::vector<std::uint8_t> unwrapSyncKeyForPhone(const PhoneIdentity& phone, const std::string& wrapped,
                                                const std::optional<std::string>& pairingSecret) {
  const auto fail = [](const std::string& why) { return std::runtime_error("the wrapped sync key does not open: " + why); };
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(wrapped.data()), wrapped.size());
  // The exact length is checked first because the first, subspan and last calls below have
  // undefined behaviour on a span that is too short.
  if (bytes.size() != crypto::kP256X963Size + crypto::kAesGcmNonceSize + 32 + crypto::kAesGcmTagSize) {
    throw fail("it is " + std::to_string(bytes.size()) + " bytes long");
  }
  const auto scalar = crypto::from_hex(phone.privateKeyHex);
  auto privateKey = crypto::P256PrivateKey::from_raw(scalar.value_or(std::vector<std::uint8_t>{}));
  auto ephemeral = crypto::P256PublicKey::from_x963(bytes.first(crypto::kP256X963Size));
  if (!privateKey.ok() || !ephemeral.ok()) throw fail("no key agreement");
  auto shared = privateKey->shared_secret_from_key_agreement(*ephemeral);
  if (!shared.ok()) throw fail(shared.error().message);
  std::string info = "sync-key-wrapping";
  // The info string must equal the one used for wrapping byte for byte. With the secret "abc" it
  // is "sync-key-wrapping/qr1/abc", which gives another wrapping key than the plain form.
  if (pairingSecret && !pairingSecret->empty()) info = "sync-key-wrapping/qr1/" + *pairingSecret;
  std::vector<std::uint8_t> wrappingKey(32);
  const std::span<const std::uint8_t> infoBytes(reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
  if (!crypto::hkdf_sha256_into(*shared, {}, infoBytes, wrappingKey).ok()) throw fail("no wrapping key");
  auto cipher = crypto::Aes256Gcm::create(wrappingKey);
  if (!cipher.ok()) throw fail(cipher.error().message);
  const auto sealed = bytes.subspan(crypto::kP256X963Size);
  // Opening works in place, so the 32 sealed bytes are copied out first; the nonce before them and
  // the tag after them stay views into the caller's string.
  std::vector<std::uint8_t> key(sealed.begin() + crypto::kAesGcmNonceSize, sealed.end() - crypto::kAesGcmTagSize);
  if (!cipher->open_in_place(key, sealed.first(crypto::kAesGcmNonceSize), sealed.last(crypto::kAesGcmTagSize)).ok()) {
    throw fail("its tag does not match (another device's key, or another pairing secret)");
  }
  return key;
}

}  // namespace pandrel::devserver
