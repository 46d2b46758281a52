// pandrel.devices.v1.DeviceService: the caller's account's devices, behind a bearer token.

#include "devices/v1/devices.pandrel.h"
#include "services/services.h"

namespace pandrel::devserver {

using rpc::Code;
namespace devicesV1 = pandrel::devices::v1;

namespace {

// The named device when it belongs to the caller's account; not found otherwise (another
// account's devices are not revealed).
DeviceRecord deviceOfCaller(ServiceEnvironment& env, Connection& db, const Caller& caller, const std::string& deviceID) {
  // A missing device and one of another account take the same branch and give the same message, so
  // a caller cannot tell the two apart.
  auto device = env.accounts.device(db, deviceID);
  if (!device || device->userID != caller.userID) {
    fail(Code::notFound, "no device " + deviceID + " in this account", common::v1::ERROR_REASON_COMMON_NOT_FOUND);
  }
  // `device` holds the record inside a wrapper, so the explicit move is what avoids copying it
  // out.
  return std::move(*device);
}

}  // namespace

// Each handler authenticates the bearer token first, then does its database work in a transaction.
// The account always comes from the authenticated caller and never from the request, which is what
// confines listing, reading and revoking to the caller's own devices.
void addDeviceService(ServiceEnvironment& env) {
  using Methods = devicesV1::DeviceServiceClient::Metadata::Methods;

  env.router.addUnary<devicesV1::ListDevicesRequest, devicesV1::ListDevicesResponse>(
      Methods::listDevices, [&env](const devicesV1::ListDevicesRequest&, const CallContext& context) {
        const Caller caller = env.accounts.authenticate(context);
        return env.database.transaction([&](Connection& db) {
          devicesV1::ListDevicesResponse reply;
          // An account without devices gives an empty list, not an error.
          for (const DeviceRecord& device : env.accounts.devices(db, caller.userID)) {
            *reply.add_devices() = device.toMessage();
          }
          return reply;
        });
      });

  env.router.addUnary<devicesV1::GetDeviceRequest, devicesV1::GetDeviceResponse>(
      Methods::getDevice, [&env](const devicesV1::GetDeviceRequest& request, const CallContext& context) {
        const Caller caller = env.accounts.authenticate(context);
        return env.database.transaction([&](Connection& db) {
          devicesV1::GetDeviceResponse reply;
          *reply.mutable_device() = deviceOfCaller(env, db, caller, request.device_id()).toMessage();
          return reply;
        });
      });

  env.router.addUnary<devicesV1::RevokeDeviceRequest, devicesV1::RevokeDeviceResponse>(
      Methods::revokeDevice, [&env](const devicesV1::RevokeDeviceRequest& request, const CallContext& context) {
        const Caller caller = env.accounts.authenticate(context);
        return env.database.transaction([&](Connection& db) {
          // Called for its check alone: it fails with not found unless the device belongs to the
          // caller. Without it, any signed-in caller could revoke any device by its id. It shares
          // the transaction with the revocation, so both look at the same state.
          deviceOfCaller(env, db, caller, request.device_id());
          devicesV1::RevokeDeviceResponse reply;
          *reply.mutable_revoked_at() = timestampFromMs(*env.accounts.revoke(db, request.device_id()));
          return reply;
        });
      });
}

}  // namespace pandrel::devserver
