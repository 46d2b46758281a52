// pandrel.devices.v1.PairingService: QR pairing of a Mac with a signed-in phone. The Mac's calls
// (StartMacPairing, GetPairingStatus, GetPairingSession, ConfirmPairing) need no token: the session
// id and confirmation token stand for the Mac. ClaimPairing is the phone's and needs its token.
//
// A session is pending until a phone claims it, claimable until it expires, and confirmable once;
// the confirmation registers the Mac in the phone's account and signs it in.

#include "crypto/encoding.h"
#include "crypto/p256.h"
#include "devices/v1/pairing.pandrel.h"
#include "services/services.h"
#include "text_util.h"

namespace pandrel::devserver {

using rpc::Code;
namespace devicesV1 = pandrel::devices::v1;

namespace {

constexpr std::string_view kShortCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// Eight characters out of 32 give 32^8 = 2^40, about 1.1 trillion codes, so a clash with a stored
// session is rare, though StartMacPairing still checks for it.
constexpr std::size_t kShortCodeLength = 8;

// One row of pairing_sessions. No state is stored as such; it follows from the optional fields and
// the clock: claimedDeviceID set means claimed, confirmedAtMs set means confirmed, and neither
// means pending until expiresAtMs and expired from then on.
struct PairingSession {
  std::string sessionID;
  std::string shortCode;
  std::string confirmationToken;
  std::string macDeviceID;
  std::optional<std::string> macDeviceName;
  std::string macPublicKey;
  std::int64_t expiresAtMs = 0;
  // claimPairing writes the user, device and time of a claim in one update, so testing
  // claimedDeviceID is enough to know that claimedUserID and claimedAtMs are set. The name may
  // still be empty after a claim.
  std::optional<std::string> claimedUserID;
  std::optional<std::string> claimedDeviceID;
  std::optional<std::string> claimedDeviceName;
  std::optional<std::int64_t> claimedAtMs;
  std::optional<std::int64_t> confirmedAtMs;
};

// findSession reads these by position, 0 to 11, so a change in the order here needs the same
// change there.
constexpr std::string_view kSessionColumns =
    "session_id, short_code, confirmation_token, mac_device_id, mac_device_name, mac_public_key, expires_at_ms, "
    "claimed_user_id, claimed_device_id, claimed_device_name, claimed_at_ms, confirmed_at_ms";

// The column name is pasted into the SQL text, since a placeholder can't stand for a name, so pass
// fixed names only, as the callers do with "short_code" and "session_id". The value is bound. The
// result is a copy of the row and does not change with later updates.
std::optional<PairingSession> findSession(Connection& db, std::string_view column, const std::string& value) {
  auto query = db.prepare("SELECT " + std::string(kSessionColumns) + " FROM pairing_sessions WHERE " +
                          std::string(column) + " = ?");
  query.bind(1, value);
  if (!query.step()) return std::nullopt;
  PairingSession s;
  s.sessionID = query.text(0);
  s.shortCode = query.text(1);
  s.confirmationToken = query.text(2);
  s.macDeviceID = query.text(3);
  s.macDeviceName = query.optionalText(4);
  s.macPublicKey = query.text(5);
  s.expiresAtMs = query.integer(6);
  s.claimedUserID = query.optionalText(7);
  s.claimedDeviceID = query.optionalText(8);
  s.claimedDeviceName = query.optionalText(9);
  s.claimedAtMs = query.optionalInteger(10);
  s.confirmedAtMs = query.optionalInteger(11);
  return s;
}

// A device key as the pairing requests carry it: standard base64 with padding of a P-256 X9.63 point.
void requireDeviceKey(const std::string& text) {
  // The order of the test matters: the decoded bytes are looked at only when decoding gave a
  // result.
  const auto bytes = crypto::base64_decode(text);
  if (!bytes || !crypto::P256PublicKey::from_x963(*bytes).ok()) {
    fail(Code::invalidArgument, "public_key must be base64 of a P-256 X9.63 public key",
         common::v1::ERROR_REASON_COMMON_VALIDATION);
  }
}

// Throws on a mismatch and returns nothing otherwise. Callers run it straight after finding the
// session, before they reveal or change anything in it.
void requireToken(const PairingSession& session, const std::string& token) {
  if (!constantTimeEquals(session.confirmationToken, token)) {
    fail(Code::permissionDenied, "the confirmation token does not match", common::v1::ERROR_REASON_PAIRING_CONFIRMATION_INVALID);
  }
}

std::string newShortCode() {
  const std::string bytes = randomBytes(kShortCodeLength);
  std::string code;
  // Since 256 is a multiple of 32, the remainder favours no character. A byte of 200 gives 200 %
  // 32 = 8, which is 'J'. An alphabet whose length does not divide 256 would make its first
  // characters more frequent.
  for (unsigned char b : bytes) code += kShortCodeAlphabet[b % kShortCodeAlphabet.size()];
  return code;
}

}  // namespace

// Claims a session for a caller who is already authenticated. Repeating the call from the same
// device is harmless: it changes nothing and returns the same session with the time of the first
// claim, so a phone that lost the reply can try again.
devicesV1::ClaimPairingResponse claimPairing(ServiceEnvironment& env, const Caller& caller,
                                           const devicesV1::ClaimPairingRequest& request) {
  // An empty device_id is accepted, because the claim is recorded under the device of the token in
  // any case; a filled one only has to agree with it.
  if (!request.device_id().empty() && request.device_id() != caller.deviceID) {
    fail(Code::permissionDenied, "device_id is not the calling device", common::v1::ERROR_REASON_COMMON_FORBIDDEN);
  }
  if (request.has_public_key()) requireDeviceKey(request.public_key());
  return env.database.transaction([&](Connection& db) {
    const auto session = findSession(db, "short_code", request.short_code());
    if (!session) fail(Code::notFound, "no pairing session has this code", common::v1::ERROR_REASON_PAIRING_INVALID_CODE);
    requireToken(*session, request.confirmation_token());
    const std::int64_t now = env.clock.nowMs();
    // Tested ahead of expiry, so a second phone learns that the session is taken even when its
    // time has also passed.
    if (session->claimedDeviceID && *session->claimedDeviceID != caller.deviceID) {
      fail(Code::alreadyExists, "another device has claimed this session", common::v1::ERROR_REASON_COMMON_CONFLICT);
    }
    // Expiry counts only against a first claim. The device that already holds the session may
    // repeat its call after that time. The bound is inclusive: at exactly expiresAtMs the session
    // is too old.
    if (!session->claimedDeviceID && now >= session->expiresAtMs) {
      fail(Code::failedPrecondition, "the pairing session has expired", common::v1::ERROR_REASON_PAIRING_SESSION_EXPIRED);
    }
    std::int64_t claimedAt = session->claimedAtMs.value_or(now);
    // Only the first claim writes. The name is the one in the request, or else the one in the
    // device's record, or else NULL; a name sent with a repeated claim is ignored.
    if (!session->claimedDeviceID) {
      std::optional<std::string> name;
      if (request.has_device_name()) {
        name = request.device_name();
      } else if (const auto device = env.accounts.device(db, caller.deviceID)) {
        name = device->deviceName;
      }
      db.prepare(
            "UPDATE pairing_sessions SET claimed_user_id = ?, claimed_device_id = ?, claimed_device_name = ?, "
            "claimed_at_ms = ? WHERE session_id = ?")
          .bind(1, caller.userID)
          .bind(2, caller.deviceID)
          .bind(3, name)
          .bind(4, now)
          .bind(5, session->sessionID)
          .run();
      claimedAt = now;
    }
    devicesV1::ClaimPairingResponse reply;
    reply.set_session_id(session->sessionID);
    reply.set_mac_device_id(session->macDeviceID);
    if (session->macDeviceName) reply.set_mac_device_name(*session->macDeviceName);
    *reply.mutable_claimed_at() = timestampFromMs(claimedAt);
    return reply;
  });
}

// The handlers share no state in memory: the session's row carries everything from StartMacPairing
// through the claim to ConfirmPairing, while GetPairingStatus and GetPairingSession only read it.
// They hold env by reference, so it must outlive them.
void addPairingService(ServiceEnvironment& env) {
  using Methods = devicesV1::PairingServiceClient::Metadata::Methods;

  env.router.addUnary<devicesV1::StartMacPairingRequest, devicesV1::StartMacPairingResponse>(
      Methods::startMacPairing, [&env](const devicesV1::StartMacPairingRequest& request, const CallContext&) {
        if (request.device_id().empty()) {
          fail(Code::invalidArgument, "device_id is required", common::v1::ERROR_REASON_COMMON_VALIDATION);
        }
        requireDeviceKey(request.public_key());
        return env.database.transaction([&](Connection& db) {
          // The same reading sets the expiry and the cut-off of the cleanup below. Ended sessions
          // stay for a day past their expiry, so a late status call still gets a proper answer
          // instead of "not found". Sessions claimed but not confirmed are kept beyond that, as
          // they can still be confirmed.
          const std::int64_t now = env.clock.nowMs();
          // The lifetime's count is taken as seconds and turned into milliseconds: a count of 300
          // adds 300,000.
          const std::int64_t expiresAt = now + env.options.pairingSessionLifetime.count() * 1000;
          // Codes of sessions that have ended are reused: free them before drawing a new one.
          db.prepare("DELETE FROM pairing_sessions WHERE expires_at_ms < ? AND (claimed_at_ms IS NULL OR confirmed_at_ms IS NOT NULL)")
              .bind(1, now - 24LL * 3600 * 1000)
              .run();
          // A code counts as taken as long as its row exists, even if that session has expired,
          // because claimPairing finds sessions by code alone. The check and the insert share this
          // transaction.
          std::string shortCode = newShortCode();
          while (findSession(db, "short_code", shortCode)) shortCode = newShortCode();
          // The reply is filled first and the row is then bound from it, so the Mac gets exactly
          // the values that later calls are compared with.
          devicesV1::StartMacPairingResponse reply;
          reply.set_session_id(newUUID());
          reply.set_short_code(shortCode);
          // 24 random bytes make 32 base64 characters, with no padding needed as 24 is divisible
          // by 3.
          reply.set_confirmation_token(base64URL(randomBytes(24)));
          *reply.mutable_expires_at() = timestampFromMs(expiresAt);
          db.prepare(
                "INSERT INTO pairing_sessions (session_id, short_code, confirmation_token, mac_device_id, "
                "mac_device_name, mac_public_key, created_at_ms, expires_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
              .bind(1, reply.session_id())
              .bind(2, reply.short_code())
              .bind(3, reply.confirmation_token())
              .bind(4, request.device_id())
              .bind(5, request.has_device_name() ? std::optional<std::string>(request.device_name()) : std::nullopt)
              .bind(6, request.public_key())
              .bind(7, now)
              .bind(8, expiresAt)
              .run();
          return reply;
        });
      });

  env.router.addUnary<devicesV1::ClaimPairingRequest, devicesV1::ClaimPairingResponse>(
      Methods::claimPairing, [&env](const devicesV1::ClaimPairingRequest& request, const CallContext& context) {
        return claimPairing(env, env.accounts.authenticate(context), request);
      });

  env.router.addUnary<devicesV1::GetPairingStatusRequest, devicesV1::GetPairingStatusResponse>(
      Methods::getPairingStatus, [&env](const devicesV1::GetPairingStatusRequest& request, const CallContext&) {
        return env.database.transaction([&](Connection& db) {
          devicesV1::GetPairingStatusResponse reply;
          const auto session = findSession(db, "session_id", request.session_id());
          // An unknown session is reported as a status, not as an error, unlike in the other
          // calls. The claim is tested before the clock, so a session claimed in time stays
          // claimed after its expiry, and also once it is confirmed.
          if (!session) {
            reply.set_status(devicesV1::PAIRING_STATUS_NOT_FOUND);
          } else if (session->claimedDeviceID) {
            reply.set_status(devicesV1::PAIRING_STATUS_CLAIMED);
            reply.set_claimed_by(*session->claimedDeviceID);
          } else if (env.clock.nowMs() >= session->expiresAtMs) {
            reply.set_status(devicesV1::PAIRING_STATUS_EXPIRED);
          } else {
            reply.set_status(devicesV1::PAIRING_STATUS_PENDING);
          }
          return reply;
        });
      });

  env.router.addUnary<devicesV1::GetPairingSessionRequest, devicesV1::GetPairingSessionResponse>(
      Methods::getPairingSession, [&env](const devicesV1::GetPairingSessionRequest& request, const CallContext&) {
        return env.database.transaction([&](Connection& db) {
          const auto session = findSession(db, "session_id", request.session_id());
          if (!session) fail(Code::notFound, "no such pairing session", common::v1::ERROR_REASON_PAIRING_INVALID_CODE);
          requireToken(*session, request.confirmation_token());
          // Must come before the email lookup, which dereferences claimedUserID; that field is
          // empty until a claim.
          if (!session->claimedDeviceID) {
            fail(Code::failedPrecondition, "no device has claimed the session yet", common::v1::ERROR_REASON_UNSPECIFIED);
          }
          devicesV1::GetPairingSessionResponse reply;
          if (session->claimedDeviceName) reply.set_device_name(*session->claimedDeviceName);
          if (const auto email = env.accounts.accountEmail(db, *session->claimedUserID)) reply.set_apple_id_email(*email);
          return reply;
        });
      });

  env.router.addUnary<devicesV1::ConfirmPairingRequest, devicesV1::ConfirmPairingResponse>(
      Methods::confirmPairing, [&env](const devicesV1::ConfirmPairingRequest& request, const CallContext&) {
        return env.database.transaction([&](Connection& db) {
          const auto session = findSession(db, "session_id", request.session_id());
          if (!session) fail(Code::notFound, "no such pairing session", common::v1::ERROR_REASON_PAIRING_INVALID_CODE);
          requireToken(*session, request.confirmation_token());
          if (request.device_id() != session->macDeviceID) {
            fail(Code::permissionDenied, "the session was started by another device", common::v1::ERROR_REASON_COMMON_FORBIDDEN);
          }
          // The stored and the sent key are compared as text, so the Mac must repeat the very
          // string it gave to StartMacPairing.
          if (request.has_public_key() && request.public_key() != session->macPublicKey) {
            fail(Code::permissionDenied, "the public key is not the one the session started with",
                 common::v1::ERROR_REASON_COMMON_FORBIDDEN);
          }
          // Makes the confirmation work once only: a repeat is refused here, before a second
          // device registration or a second pair of tokens.
          if (session->confirmedAtMs) {
            fail(Code::alreadyExists, "the pairing session was already confirmed", common::v1::ERROR_REASON_COMMON_CONFLICT);
          }
          // Time matters only while nobody has claimed: the Mac then hears either that it is too
          // late or that it should keep waiting. A claimed session may be confirmed after its
          // expiry.
          if (!session->claimedDeviceID) {
            if (env.clock.nowMs() >= session->expiresAtMs) {
              fail(Code::failedPrecondition, "the pairing session has expired", common::v1::ERROR_REASON_PAIRING_SESSION_EXPIRED);
            }
            fail(Code::failedPrecondition, "no device has claimed the session yet", common::v1::ERROR_REASON_COMMON_CONFLICT);
          }
          const std::int64_t now = env.clock.nowMs();
          // The Mac joins the account of the phone that claimed. Its id, name and key come from
          // the session's row, not from this request.
          DeviceRecord mac;
          mac.deviceID = session->macDeviceID;
          mac.userID = *session->claimedUserID;
          mac.platform = common::v1::DEVICE_PLATFORM_MACOS;
          mac.deviceName = session->macDeviceName;
          mac.publicKey = session->macPublicKey;
          mac.pairedAtMs = now;
          // Registration, the confirmed mark and the new tokens go through the same connection in
          // one transaction. The device is registered before a session is issued for it.
          env.accounts.registerDevice(db, mac);
          db.prepare("UPDATE pairing_sessions SET confirmed_at_ms = ? WHERE session_id = ?")
              .bind(1, now)
              .bind(2, session->sessionID)
              .run();
          const IssuedSession issued = env.accounts.issueSession(db, mac.userID, mac.deviceID);
          devicesV1::ConfirmPairingResponse reply;
          reply.mutable_session()->set_access_token(issued.accessToken);
          reply.mutable_session()->set_refresh_token(issued.refreshToken);
          reply.mutable_session()->set_user_id(issued.userID);
          reply.mutable_session()->set_device_id(issued.deviceID);
          // Tells the Mac which phone it is now paired with.
          reply.set_ios_device_id(*session->claimedDeviceID);
          return reply;
        });
      });
}

}  // namespace pandrel::devserver
