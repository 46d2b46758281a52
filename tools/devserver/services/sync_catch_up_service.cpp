// pandrel.sync.v1.CatchUpService and pandrel.sync.v1.PushTokenService, for a signed-in device.
//
// GetStatus answers the account's latest sequence number, which the control endpoint sets
// (POST /_control/sync/latest-seq; any value up to 2^64 - 1, so that clients can be shown one they
// must refuse). GetCurrent answers snapshot required with the account's active snapshot (download
// URLs on the stand-in) until the device acknowledges that snapshot; after that it answers caught
// up (the stand-in keeps no events). Without an active snapshot it answers snapshot required with
// reason no snapshot and no manifest. Ack records what the device applied; RegisterPushToken keeps
// one token per device.

#include <httplib.h>

#include "services/services.h"
#include "services/sync_state.h"
#include "sync/v1/catchup.pandrel.h"

namespace pandrel::devserver {

using rpc::Code;
namespace syncv1 = pandrel::sync::v1;

namespace {

// The defaults describe a device that has never acknowledged anything: sequence 0 and no snapshot.
struct DeviceState {
  std::uint64_t ackedSeq = 0;
  std::optional<std::string> ackedSnapshotID;
};

// A device without a row is normal and gives the default state. The lookup goes by device id
// alone.
DeviceState deviceState(Connection& db, const Caller& caller) {
  auto query = db.prepare("SELECT acked_seq, acked_snapshot_id FROM sync_device_state WHERE device_id = ?");
  query.bind(1, caller.deviceID);
  if (!query.step()) return {};
  // SQLite integers are signed 64-bit, so the upper half of the unsigned range is stored as
  // negative numbers. This cast reverses the one in acknowledge: 2^64 - 1 is stored as -1 and read
  // back as 2^64 - 1.
  return {static_cast<std::uint64_t>(query.integer(0)), query.optionalText(1)};
}

// Reads the device state, the latest sequence and the active snapshot in one transaction, so that
// the reply is put together from a single view of the database.
syncv1::GetCurrentResponse current(ServiceEnvironment& env, const Caller& caller, const CallContext& context) {
  return env.database.transaction([&](Connection& db) {
    const DeviceState state = deviceState(db, caller);
    syncv1::GetCurrentResponse reply;
    reply.set_acked_seq(state.ackedSeq);
    reply.set_latest_seq(latestSeq(db, caller.userID));
    auto manifest = activeSnapshotManifest(env, db, caller.userID, context.http.local_port);
    // The next branch compares an optional with a text, and an empty optional differs from any
    // text. A device that has acknowledged no snapshot is therefore sent the manifest. So is one
    // that acknowledged A once B is active, until it acknowledges B. Sequence numbers play no part
    // in the choice of status.
    if (!manifest) {
      reply.set_status(syncv1::CURRENT_STATUS_SNAPSHOT_REQUIRED);
      reply.set_reason(syncv1::SNAPSHOT_REASON_NO_SNAPSHOT);
    } else if (state.ackedSnapshotID != manifest->snapshot_id()) {
      reply.set_status(syncv1::CURRENT_STATUS_SNAPSHOT_REQUIRED);
      reply.set_reason(syncv1::SNAPSHOT_REASON_NO_SNAPSHOT);
      *reply.mutable_snapshot() = std::move(*manifest);
    } else {
      reply.set_status(syncv1::CURRENT_STATUS_CAUGHT_UP);
    }
    return reply;
  });
}

// Checks the snapshot and writes the device's row in one transaction. The applied sequence is
// stored as sent, without comparison to the previous or latest one, so a lower value moves it
// back.
void acknowledge(ServiceEnvironment& env, const Caller& caller, const syncv1::AckRequest& request) {
  env.database.transaction([&](Connection& db) {
    if (request.has_snapshot_id()) {
      // Matching on the account as well means that another account's snapshot is answered as not
      // found, just like an id that does not exist. The throw comes before any write, so the
      // device's state stays as it was.
      auto query = db.prepare("SELECT 1 FROM sync_snapshots WHERE snapshot_id = ? AND user_id = ?");
      query.bind(1, request.snapshot_id()).bind(2, caller.userID);
      if (!query.step()) {
        throw RpcError(Code::notFound, "no snapshot " + request.snapshot_id(),
                       common::v1::ERROR_REASON_SYNC_SNAPSHOT_NOT_FOUND);
      }
    }
    // Needed because the upsert always sets acked_snapshot_id. An acknowledgement that carries
    // only a sequence must write the earlier id back, or the device would be told to fetch the
    // same snapshot again.
    const DeviceState before = deviceState(db, caller);
    // Numbered parameters let the insert and the update share one set of bound values, so each is
    // bound once.
    auto upsert = db.prepare(
        "INSERT INTO sync_device_state (device_id, user_id, acked_seq, acked_snapshot_id, applied_at_ms, updated_at_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(device_id) DO UPDATE SET acked_seq = ?3, "
        "acked_snapshot_id = ?4, applied_at_ms = ?5, updated_at_ms = ?6");
    upsert.bind(1, caller.deviceID)
        .bind(2, caller.userID)
        .bind(3, static_cast<std::int64_t>(request.applied_seq()))
        .bind(4, request.has_snapshot_id() ? std::optional<std::string>(request.snapshot_id()) : before.ackedSnapshotID);
    if (request.has_applied_at()) {
      // Converts to whole milliseconds, dropping the rest: 5 seconds and 250,000,000 nanos give
      // 5250.
      upsert.bind(5, request.applied_at().seconds() * 1000 + request.applied_at().nanos() / 1000000);
    } else {
      // Without a time in the request the column becomes null, which also clears a time stored by
      // an earlier acknowledgement.
      upsert.bindNull(5);
    }
    upsert.bind(6, env.clock.nowMs()).run();
  });
}

void registerPushToken(ServiceEnvironment& env, const Caller& caller, const syncv1::RegisterPushTokenRequest& request) {
  // Naming the two accepted environments also turns away the unspecified value and any number
  // unknown to this build, since proto3 enums can carry either.
  if (request.token().empty() || request.bundle_id().empty() ||
      (request.environment() != syncv1::APNS_ENVIRONMENT_SANDBOX &&
       request.environment() != syncv1::APNS_ENVIRONMENT_PRODUCTION)) {
    throw RpcError(Code::invalidArgument, "a push token needs the token, its environment and the bundle id",
                   common::v1::ERROR_REASON_SYNC_INVALID_V5_REQUEST);
  }
  env.database.transaction([&](Connection& db) {
    // The conflict on device_id keeps one row per device, with the newest token replacing the old
    // one. The account is updated too, so a device that signs in to another account takes its row
    // along.
    db.prepare("INSERT INTO sync_push_tokens (device_id, user_id, token, environment, bundle_id, updated_at_ms) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(device_id) DO UPDATE SET user_id = ?2, token = ?3, "
               "environment = ?4, bundle_id = ?5, updated_at_ms = ?6")
        .bind(1, caller.deviceID)
        .bind(2, caller.userID)
        .bind(3, request.token())
        .bind(4, std::int64_t{request.environment()})
        .bind(5, request.bundle_id())
        .bind(6, env.clock.nowMs())
        .run();
  });
}

}  // namespace

// Registers the calls of two services, CatchUpService and PushTokenService. The handlers capture
// env by reference, so it must outlive them.
void addSyncCatchUpService(ServiceEnvironment& env) {
  // Must come before any call is served, since the handlers query the sync tables without creating
  // them.
  createSyncTables(env.database);
  using Methods = syncv1::CatchUpServiceClient::Metadata::Methods;
  env.router.addUnary<syncv1::GetCurrentRequest, syncv1::GetCurrentResponse>(
      Methods::getCurrent, [&env](const syncv1::GetCurrentRequest&, const CallContext& context) {
        return current(env, env.accounts.authenticate(context), context);
      });
  env.router.addUnary<syncv1::AckRequest, syncv1::AckResponse>(
      Methods::ack, [&env](const syncv1::AckRequest& request, const CallContext& context) {
        // As in the other handlers here, the device and account come from authenticate and not
        // from the request, so a caller can only change the state of its own device.
        acknowledge(env, env.accounts.authenticate(context), request);
        return syncv1::AckResponse();
      });
  env.router.addUnary<syncv1::GetStatusRequest, syncv1::GetStatusResponse>(
      Methods::getStatus, [&env](const syncv1::GetStatusRequest&, const CallContext& context) {
        const Caller caller = env.accounts.authenticate(context);
        syncv1::GetStatusResponse reply;
        // Depends on the account alone, so the answer is the same for all its devices, whatever
        // each has acknowledged.
        reply.set_latest_seq(env.database.transaction([&](Connection& db) { return latestSeq(db, caller.userID); }));
        return reply;
      });
  using PushMethods = syncv1::PushTokenServiceClient::Metadata::Methods;
  env.router.addUnary<syncv1::RegisterPushTokenRequest, syncv1::RegisterPushTokenResponse>(
      PushMethods::registerPushToken, [&env](const syncv1::RegisterPushTokenRequest& request, const CallContext& context) {
        registerPushToken(env, env.accounts.authenticate(context), request);
        return syncv1::RegisterPushTokenResponse();
      });
}

}  // namespace pandrel::devserver
