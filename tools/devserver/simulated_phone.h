// The simulated phone: a signed-in iPhone of its own account, with a name and a P-256 key pair,
// created on the first run and kept in the database. It claims pairing sessions when a test or the
// demo asks it to (POST /_control/phone/claim), as a real phone does after scanning the Mac's code.
#pragma once

#include <string>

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

inline constexpr std::string_view kPhoneAppleSub = "simulated-phone";
inline constexpr std::string_view kPhoneEmail = "phone.owner@pandrel.example";

}  // namespace pandrel::devserver
