#include "simulated_phone.h"

#include <stdexcept>

#include "crypto/encoding.h"
#include "crypto/p256.h"
#include "text_util.h"

namespace pandrel::devserver {

PhoneIdentity loadSimulatedPhone(Database& database, const Accounts& accounts, const ServerClock& clock,
                                 const std::string& name) {
  return database.transaction([&](Connection& db) {
    PhoneIdentity phone;
    auto query = db.prepare("SELECT user_id, device_id, private_key_hex FROM simulated_phone WHERE singleton = 1");
    if (query.step()) {
      phone.userID = query.text(0);
      phone.deviceID = query.text(1);
      phone.privateKeyHex = query.text(2);
    } else {
      auto key = crypto::P256PrivateKey::generate();
      if (!key.ok()) throw std::runtime_error("cannot make the simulated phone's key: " + key.error().message);
      phone.userID = accounts.ensureAccount(db, std::string(kPhoneAppleSub), std::string(kPhoneEmail));
      phone.deviceID = newUUID();
      phone.privateKeyHex = crypto::to_hex(key->raw());
      db.prepare("INSERT INTO simulated_phone (singleton, user_id, device_id, private_key_hex) VALUES (1, ?, ?, ?)")
          .bind(1, phone.userID)
          .bind(2, phone.deviceID)
          .bind(3, phone.privateKeyHex)
          .run();
    }
    const auto scalar = crypto::from_hex(phone.privateKeyHex);
    auto key = scalar ? crypto::P256PrivateKey::from_raw(*scalar)
                      : crypto::Result<crypto::P256PrivateKey>(crypto::Error{crypto::ErrorKind::InvalidKey, "not hex"});
    if (!key.ok()) throw std::runtime_error("the simulated phone's stored key is broken: " + key.error().message);
    phone.publicKey = crypto::base64_encode(key->public_key().x963());
    phone.deviceName = name;
    phone.email = accounts.accountEmail(db, phone.userID).value_or(std::string(kPhoneEmail));

    // The phone is always registered and active: a revoked or missing phone is registered again.
    const auto existing = accounts.device(db, phone.deviceID);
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
      db.prepare("UPDATE devices SET device_name = ?, public_key = ? WHERE device_id = ?")
          .bind(1, name)
          .bind(2, phone.publicKey)
          .bind(3, phone.deviceID)
          .run();
    }
    return phone;
  });
}

}  // namespace pandrel::devserver
