/*
 * Stores accounts, devices and refresh tokens in SQL tables and decides from them which account
 * and device a token stands for. Methods that take a Connection work on the caller's, so several
 * can share one transaction; refresh, signOut and authenticate open their own. A device has to be
 * registered before its session is of use, because refresh and authenticate both look up its row
 * and reject a missing or revoked one. Access tokens come from the token issuer and are not stored
 * here, while a refresh token leaves only its digest in the database.
 */
#include "accounts.h"

#include "text_util.h"

namespace pandrel::devserver {

using rpc::Code;

// Splits milliseconds into whole seconds and a nanosecond part that counts forward, as Timestamp
// requires also before 1970.
google::protobuf::Timestamp timestampFromMs(std::int64_t ms) {
  google::protobuf::Timestamp stamp;
  std::int64_t seconds = ms / 1000;
  std::int64_t remainder = ms % 1000;
  // C++ division rounds toward zero, so a negative time needs one second borrowed: -1500 ms gives
  // -1 and -500, which become -2 seconds and 500 ms, or 500000000 nanoseconds.
  if (remainder < 0) {
    remainder += 1000;
    seconds -= 1;
  }
  stamp.set_seconds(seconds);
  stamp.set_nanos(static_cast<std::int32_t>(remainder * 1000000));
  return stamp;
}

// Optional fields stay unset in the message when the record has none, so a reader can tell a
// missing value from an empty one. The owner's user id is not passed on.
devices::v1::Device DeviceRecord::toMessage() const {
  devices::v1::Device message;
  message.set_device_id(deviceID);
  message.set_platform(platform);
  if (deviceName) message.set_device_name(*deviceName);
  if (publicKey) message.set_public_key(*publicKey);
  *message.mutable_paired_at() = timestampFromMs(pairedAtMs);
  if (revokedAtMs) *message.mutable_revoked_at() = timestampFromMs(*revokedAtMs);
  if (lastSeenAtMs) *message.mutable_last_seen_at() = timestampFromMs(*lastSeenAtMs);
  return message;
}

namespace {

// readDevice reads these columns by position: a change to their order or number must be made in
// both places.
constexpr std::string_view kDeviceColumns =
    "device_id, user_id, platform, device_name, public_key, paired_at_ms, revoked_at_ms, last_seen_at_ms";

// The statement must stand on a row, so step() has to have returned true first.
DeviceRecord readDevice(const Statement& row) {
  DeviceRecord device;
  device.deviceID = row.text(0);
  device.userID = row.text(1);
  device.platform = static_cast<common::v1::DevicePlatform>(row.integer(2));
  device.deviceName = row.optionalText(3);
  device.publicKey = row.optionalText(4);
  device.pairedAtMs = row.integer(5);
  device.revokedAtMs = row.optionalInteger(6);
  device.lastSeenAtMs = row.optionalInteger(7);
  return device;
}

// The digest has no salt: the same token gives the same text, which lets a row be found by
// comparing token_hash for equality.
std::string tokenDigest(const std::string& token) { return hex(sha256Bytes(token)); }

}  // namespace

// An account that exists is returned as it stands; `email` is stored only on creation and does not
// update an earlier one. Lookup and insert are separate statements, so they belong in one
// transaction of the caller's.
std::string Accounts::ensureAccount(Connection& db, const std::string& appleSub,
                                    const std::optional<std::string>& email) const {
  auto query = db.prepare("SELECT user_id FROM accounts WHERE apple_sub = ?");
  query.bind(1, appleSub);
  if (query.step()) return query.text(0);
  const std::string userID = newUUID();
  db.prepare("INSERT INTO accounts (user_id, apple_sub, email, created_at_ms) VALUES (?, ?, ?, ?)")
      .bind(1, userID)
      .bind(2, appleSub)
      .bind(3, email)
      .bind(4, clock_.nowMs())
      .run();
  return userID;
}

// None means either that the account is unknown or that it has no email.
std::optional<std::string> Accounts::accountEmail(Connection& db, const std::string& userID) const {
  auto query = db.prepare("SELECT email FROM accounts WHERE user_id = ?");
  query.bind(1, userID);
  return query.step() ? query.optionalText(0) : std::nullopt;
}

std::optional<std::string> Accounts::accountAppleSub(Connection& db, const std::string& userID) const {
  auto query = db.prepare("SELECT apple_sub FROM accounts WHERE user_id = ?");
  query.bind(1, userID);
  return query.step() ? std::optional<std::string>(query.text(0)) : std::nullopt;
}

// The pairing time is also written as the last-seen time, and the record's own revokedAtMs and
// lastSeenAtMs are ignored. A known device id moves to the given user. Refresh tokens ended by an
// earlier revoke stay ended, since only the devices table is written.
void Accounts::registerDevice(Connection& db, const DeviceRecord& device) const {
  db.prepare(
        "INSERT INTO devices (device_id, user_id, platform, device_name, public_key, paired_at_ms, revoked_at_ms, "
        "last_seen_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?6) "
        "ON CONFLICT(device_id) DO UPDATE SET user_id = ?2, platform = ?3, device_name = ?4, public_key = ?5, "
        "paired_at_ms = ?6, revoked_at_ms = NULL, last_seen_at_ms = ?6")
      .bind(1, device.deviceID)
      .bind(2, device.userID)
      .bind(3, static_cast<std::int64_t>(device.platform))
      .bind(4, device.deviceName)
      .bind(5, device.publicKey)
      .bind(6, device.pairedAtMs)
      .run();
}

std::optional<DeviceRecord> Accounts::device(Connection& db, const std::string& deviceID) const {
  auto query = db.prepare("SELECT " + std::string(kDeviceColumns) + " FROM devices WHERE device_id = ?");
  query.bind(1, deviceID);
  if (!query.step()) return std::nullopt;
  return readDevice(query);
}

// Revoked devices are listed too. Devices paired in the same millisecond keep a stable order
// through rowid.
std::vector<DeviceRecord> Accounts::devices(Connection& db, const std::string& userID) const {
  auto query = db.prepare("SELECT " + std::string(kDeviceColumns) +
                          " FROM devices WHERE user_id = ? ORDER BY paired_at_ms, rowid");
  query.bind(1, userID);
  std::vector<DeviceRecord> out;
  while (query.step()) out.push_back(readDevice(query));
  return out;
}

std::optional<std::int64_t> Accounts::revoke(Connection& db, const std::string& deviceID) const {
  const auto existing = device(db, deviceID);
  if (!existing) return std::nullopt;
  // Returning here keeps the first revocation time and writes nothing.
  if (existing->revokedAtMs) return existing->revokedAtMs;
  const std::int64_t now = clock_.nowMs();
  db.prepare("UPDATE devices SET revoked_at_ms = ? WHERE device_id = ?").bind(1, now).bind(2, deviceID).run();
  // Tokens that ended earlier, by rotation or sign-out, keep their own time; the live ones get the
  // same time as the device.
  db.prepare("UPDATE refresh_tokens SET revoked_at_ms = ? WHERE device_id = ? AND revoked_at_ms IS NULL")
      .bind(1, now)
      .bind(2, deviceID)
      .run();
  return now;
}

// Does not look at the device's state itself; refresh checks that before calling it.
IssuedSession Accounts::issueSession(Connection& db, const std::string& userID, const std::string& deviceID) const {
  IssuedSession session;
  session.userID = userID;
  session.deviceID = deviceID;
  session.accessToken = tokens_.issue(userID, deviceID);
  session.refreshToken = "rt_" + base64URL(randomBytes(32));
  // The clear token exists only in the returned session and cannot be read back from the table. No
  // revocation time is written, and refresh takes a null one as live.
  db.prepare("INSERT INTO refresh_tokens (token_hash, user_id, device_id, created_at_ms) VALUES (?, ?, ?, ?)")
      .bind(1, tokenDigest(session.refreshToken))
      .bind(2, userID)
      .bind(3, deviceID)
      .bind(4, clock_.nowMs())
      .run();
  return session;
}

Accounts::Refreshed Accounts::refresh(const std::string& refreshToken, bool rotate) const {
  return database_.transaction([&](Connection& db) {
    auto query = db.prepare("SELECT user_id, device_id, revoked_at_ms FROM refresh_tokens WHERE token_hash = ?");
    query.bind(1, tokenDigest(refreshToken));
    // The order matters: step() must have found a row before column 2 can be read. An empty,
    // unknown or ended token gets the same error. This check and the device checks below all throw
    // before the first write.
    if (refreshToken.empty() || !query.step() || query.optionalInteger(2)) {
      throw RpcError(Code::unauthenticated, "the refresh token is not valid", common::v1::ERROR_REASON_AUTH_INVALID_TOKEN);
    }
    const std::string userID = query.text(0);
    const std::string deviceID = query.text(1);
    const auto owner = device(db, deviceID);
    if (!owner) {
      throw RpcError(Code::permissionDenied, "the device is not registered", common::v1::ERROR_REASON_AUTH_DEVICE_NOT_FOUND);
    }
    if (owner->revokedAtMs) {
      throw RpcError(Code::permissionDenied, "the device was revoked", common::v1::ERROR_REASON_AUTH_DEVICE_REVOKED);
    }
    Refreshed refreshed;
    refreshed.accessToken = tokens_.issue(userID, deviceID);
    // Without rotation the reply carries no refresh token and the presented one goes on working.
    if (rotate) {
      db.prepare("UPDATE refresh_tokens SET revoked_at_ms = ? WHERE token_hash = ?")
          .bind(1, clock_.nowMs())
          .bind(2, tokenDigest(refreshToken))
          .run();
      // Only the refresh token is taken from the new session; the access token returned is the one
      // issued above.
      refreshed.refreshToken = issueSession(db, userID, deviceID).refreshToken;
    }
    db.prepare("UPDATE devices SET last_seen_at_ms = ? WHERE device_id = ?").bind(1, clock_.nowMs()).bind(2, deviceID).run();
    return refreshed;
  });
}

void Accounts::signOut(const std::string& refreshToken) const {
  database_.transaction([&](Connection& db) {
    // An unknown token matches no row, and one already ended keeps its first time. The device's
    // row is not touched.
    db.prepare("UPDATE refresh_tokens SET revoked_at_ms = ? WHERE token_hash = ? AND revoked_at_ms IS NULL")
        .bind(1, clock_.nowMs())
        .bind(2, tokenDigest(refreshToken))
        .run();
  });
}

Caller Accounts::authenticate(const CallContext& context) const {
  const std::string token = context.bearerToken();
  if (token.empty()) {
    throw RpcError(Code::unauthenticated, "the call needs a bearer token", common::v1::ERROR_REASON_AUTH_UNAUTHORIZED);
  }
  const auto checked = tokens_.verify(token);
  // The problem chooses only the wording; expired and invalid tokens share one code and reason. A
  // rejected token never gets as far as the database.
  if (!checked.claims) {
    const char* why = checked.problem == TokenProblem::expired ? "the access token has expired"
                                                               : "the access token is not valid";
    throw RpcError(Code::unauthenticated, why, common::v1::ERROR_REASON_AUTH_INVALID_TOKEN);
  }
  return database_.transaction([&](Connection& db) {
    const auto registered = device(db, checked.claims->deviceID);
    // The owner is compared as well: if a device id was registered again under another account, an
    // access token issued to the former one no longer matches and is refused.
    if (!registered || registered->userID != checked.claims->userID) {
      throw RpcError(Code::permissionDenied, "the device is not registered", common::v1::ERROR_REASON_AUTH_DEVICE_NOT_FOUND);
    }
    // Revocation is read from the row on each call, so it also stops access tokens that have not
    // yet expired.
    if (registered->revokedAtMs) {
      throw RpcError(Code::permissionDenied, "the device was revoked", common::v1::ERROR_REASON_AUTH_DEVICE_REVOKED);
    }
    // Reached only after every check, so a refused call does not move the last-seen time.
    db.prepare("UPDATE devices SET last_seen_at_ms = ? WHERE device_id = ?")
        .bind(1, clock_.nowMs())
        .bind(2, registered->deviceID)
        .run();
    return Caller{registered->userID, registered->deviceID};
  });
}

}  // namespace pandrel::devserver
