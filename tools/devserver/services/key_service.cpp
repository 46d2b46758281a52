// pandrel.sync.v1.KeyService: sync keys wrapped by one device of an account for another, behind a
// bearer token. The service stores the wrapped bytes as they came and cannot open them.
//
// PublishKey: the target must be a device of the caller's account that is not revoked (not_found
// otherwise) and the wrapped key must not be empty (invalid_argument). GetKey: the newest key
// published for the caller's own device, or not_found. AckKey: records that the caller's device
// took the key; a key of another device is not_found. Each not_found carries a `Refusal` detail
// (TARGET_DEVICE_NOT_FOUND for PublishKey, KEY_NOT_FOUND otherwise) beside its ErrorInfo.
//
// Keys live in the table "sync_keys", made here when missing.

#include "services/services.h"
#include "sync/v1/key.pandrel.h"
#include "text_util.h"

namespace pandrel::devserver {

using rpc::Code;
namespace keys = pandrel::sync::v1;

namespace {

void createKeyTable(Database& database) {
  database.transaction([](Connection& db) {
    db.execute(R"sql(
      CREATE TABLE IF NOT EXISTS sync_keys (
        key_id TEXT PRIMARY KEY,
        user_id TEXT NOT NULL,
        source_device_id TEXT NOT NULL,
        target_device_id TEXT NOT NULL,
        wrapped_key_hex TEXT NOT NULL,
        created_at_ms INTEGER NOT NULL,
        acked_at_ms INTEGER
      );
      CREATE INDEX IF NOT EXISTS sync_keys_by_target ON sync_keys (target_device_id, created_at_ms);
    )sql");
  });
}

std::string toHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

std::string fromHex(const std::string& text) {
  std::string out;
  out.reserve(text.size() / 2);
  const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>((nibble(text[i]) << 4) | nibble(text[i + 1])));
  }
  return out;
}

}  // namespace

void addKeyService(ServiceEnvironment& env) {
  using Methods = keys::KeyServiceClient::Metadata::Methods;
  createKeyTable(env.database);

  env.router.addUnary<keys::PublishKeyRequest, keys::PublishKeyResponse>(
      Methods::publishKey, [&env](const keys::PublishKeyRequest& request, const CallContext& context) {
        const Caller caller = env.accounts.authenticate(context);
        if (request.wrapped_key().empty()) {
          fail(Code::invalidArgument, "wrapped_key is empty", common::v1::ERROR_REASON_COMMON_VALIDATION);
        }
        return env.database.transaction([&](Connection& db) {
          const auto target = env.accounts.device(db, request.target_device_id());
          if (!target || target->userID != caller.userID || target->revokedAtMs) {
            refuse(Code::notFound, "no device " + request.target_device_id() + " in this account",
                   keys::REFUSAL_REASON_TARGET_DEVICE_NOT_FOUND, common::v1::ERROR_REASON_COMMON_NOT_FOUND);
          }
          db.prepare("INSERT INTO sync_keys (key_id, user_id, source_device_id, target_device_id, wrapped_key_hex, "
                     "created_at_ms) VALUES (?, ?, ?, ?, ?, ?)")
              .bind(1, newUUID())
              .bind(2, caller.userID)
              .bind(3, caller.deviceID)
              .bind(4, request.target_device_id())
              .bind(5, toHex(request.wrapped_key()))
              .bind(6, env.clock.nowMs())
              .run();
          return keys::PublishKeyResponse();
        });
      });

  env.router.addUnary<keys::GetKeyRequest, keys::GetKeyResponse>(
      Methods::getKey, [&env](const keys::GetKeyRequest&, const CallContext& context) {
        const Caller caller = env.accounts.authenticate(context);
        return env.database.transaction([&](Connection& db) {
          auto query = db.prepare(
              "SELECT key_id, wrapped_key_hex, created_at_ms FROM sync_keys WHERE user_id = ? AND target_device_id = ? "
              "ORDER BY created_at_ms DESC, rowid DESC LIMIT 1");
          query.bind(1, caller.userID).bind(2, caller.deviceID);
          if (!query.step()) {
            refuse(Code::notFound, "no key for this device yet", keys::REFUSAL_REASON_KEY_NOT_FOUND,
                   common::v1::ERROR_REASON_COMMON_NOT_FOUND);
          }
          keys::GetKeyResponse reply;
          reply.set_key_id(query.text(0));
          reply.set_wrapped_key(fromHex(query.text(1)));
          *reply.mutable_created_at() = timestampFromMs(query.integer(2));
          return reply;
        });
      });

  env.router.addUnary<keys::AckKeyRequest, keys::AckKeyResponse>(
      Methods::ackKey, [&env](const keys::AckKeyRequest& request, const CallContext& context) {
        const Caller caller = env.accounts.authenticate(context);
        return env.database.transaction([&](Connection& db) {
          db.prepare("UPDATE sync_keys SET acked_at_ms = COALESCE(acked_at_ms, ?) "
                     "WHERE key_id = ? AND user_id = ? AND target_device_id = ?")
              .bind(1, env.clock.nowMs())
              .bind(2, request.key_id())
              .bind(3, caller.userID)
              .bind(4, caller.deviceID)
              .run();
          if (db.changes() == 0) {
            refuse(Code::notFound, "no key " + request.key_id() + " for this device", keys::REFUSAL_REASON_KEY_NOT_FOUND,
                   common::v1::ERROR_REASON_COMMON_NOT_FOUND);
          }
          return keys::AckKeyResponse();
        });
      });
}

}  // namespace pandrel::devserver
