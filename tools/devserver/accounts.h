// Accounts, devices and sessions of the stand-in service, shared by the service handlers: who a
// bearer token belongs to, the devices of an account, and the refresh tokens (kept as SHA-256
// digests, rotated on request).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/v1/common.pandrel.h"
#include "connect_protocol.h"
#include "database.h"
#include "devices/v1/devices.pandrel.h"
#include "server_clock.h"
#include "tokens.h"

namespace pandrel::devserver {

// A device's credentials as the auth and pairing replies hand them out.
struct IssuedSession {
  std::string accessToken;
  std::string refreshToken;
  std::string userID;
  std::string deviceID;
};

// The signed-in device behind a call.
struct Caller {
  std::string userID;
  std::string deviceID;
};

struct DeviceRecord {
  std::string deviceID;
  std::string userID;
  common::v1::DevicePlatform platform = common::v1::DEVICE_PLATFORM_UNSPECIFIED;
  std::optional<std::string> deviceName;
  std::optional<std::string> publicKey;
  std::int64_t pairedAtMs = 0;
  std::optional<std::int64_t> revokedAtMs;
  std::optional<std::int64_t> lastSeenAtMs;

  devices::v1::Device toMessage() const;
};

class Accounts {
 public:
  Accounts(Database& database, const TokenIssuer& tokens, const ServerClock& clock)
      : database_(database), tokens_(tokens), clock_(clock) {}

  // The account with this Apple subject, created (with `email`) when missing; returns its user id.
  std::string ensureAccount(Connection& db, const std::string& appleSub, const std::optional<std::string>& email) const;
  std::optional<std::string> accountEmail(Connection& db, const std::string& userID) const;
  std::optional<std::string> accountAppleSub(Connection& db, const std::string& userID) const;

  // Registers the device under the account, or re-registers it (new name, key and pairing time, no
  // longer revoked) when its identifier is known.
  void registerDevice(Connection& db, const DeviceRecord& device) const;
  std::optional<DeviceRecord> device(Connection& db, const std::string& deviceID) const;
  std::vector<DeviceRecord> devices(Connection& db, const std::string& userID) const;
  // Marks the device revoked (once; a second call keeps the first time) and ends its refresh
  // tokens; returns the revocation time, or none for an unknown device.
  std::optional<std::int64_t> revoke(Connection& db, const std::string& deviceID) const;

  // A new access token and refresh token for the device.
  IssuedSession issueSession(Connection& db, const std::string& userID, const std::string& deviceID) const;

  // Exchanges a refresh token for a new access token, and a new refresh token when `rotate` (the old
  // one then stops working). Throws RpcError: unauthenticated for an unknown or ended token,
  // permission denied with the revoked-device reason for a revoked device.
  struct Refreshed {
    std::string accessToken;
    std::optional<std::string> refreshToken;
  };
  Refreshed refresh(const std::string& refreshToken, bool rotate) const;
  // Ends the refresh token's session; an unknown token is not an error.
  void signOut(const std::string& refreshToken) const;

  // The caller of an authorised call. Throws RpcError: unauthenticated without a token or for a
  // malformed, badly signed or expired one; permission denied with the revoked-device reason when
  // the device is revoked, with the device-not-found reason when it is unknown.
  Caller authenticate(const CallContext& context) const;

 private:
  Database& database_;
  const TokenIssuer& tokens_;
  const ServerClock& clock_;
};

google::protobuf::Timestamp timestampFromMs(std::int64_t ms);

}  // namespace pandrel::devserver
