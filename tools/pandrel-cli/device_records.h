// The account's devices and failed service calls as pandrel-cli prints them: shared by the
// commands that talk to the device service (pair, devices).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "devices/v1/devices.pandrel.h"
#include "runtime/clock.h"
#include "runtime/rpc.h"

namespace pandrel::cli {

// The service's base URL without trailing slashes.
std::string trimmedBaseURL(std::string url);

// A service timestamp as a date.
runtime::Date timestampDate(const google::protobuf::Timestamp& timestamp);

// "permission_denied: the confirmation token does not match", or the transport's reason.
std::string describeCallFailure(const rpc::ConnectError* error, rpc::Code code);

template <class M>
std::string describeCallFailure(const rpc::ResponseMessage<M>& reply) {
  return describeCallFailure(reply.error(), reply.code);
}

// One device as the device list reads it: {"device_id", "platform" ("mac" or "phone"),
// "device_name", "has_public_key", "paired_at", "revoked_at", "last_seen_at", "active" (not
// revoked), "current" (the device is `ownDeviceID`)}.
nlohmann::ordered_json deviceRecord(const devices::v1::Device& device, const std::string& ownDeviceID);

}  // namespace pandrel::cli
