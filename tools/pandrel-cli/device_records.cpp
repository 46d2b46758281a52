/*
 * Turns device messages and failed calls into the JSON and text the commands print. deviceRecord
 * builds one object per device and sends its dates through timestampDate, the two optional ones by
 * way of optionalDate. describeCallFailure works on its own, from a status code and an error that
 * may be null.
 */
#include "device_records.h"

#include <chrono>

#include "common/v1/common.pandrel.h"
#include "core/iso8601_instant.h"

namespace pandrel::cli {
namespace {

using nlohmann::ordered_json;

// The flag decides, not the value: a timestamp of zero seconds is a valid date, 1970-01-01, and
// cannot stand for absence.
ordered_json optionalDate(bool present, const google::protobuf::Timestamp& timestamp) {
  if (!present) return nullptr;
  return core::ISO8601Instant::string(timestampDate(timestamp));
}

}  // namespace

std::string trimmedBaseURL(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

runtime::Date timestampDate(const google::protobuf::Timestamp& timestamp) {
  return runtime::Date(std::chrono::duration_cast<runtime::Date::duration>(std::chrono::seconds(timestamp.seconds()) +
                                                                           std::chrono::nanoseconds(timestamp.nanos())));
}

std::string describeCallFailure(const rpc::ConnectError* error, rpc::Code code) {
  std::string text(rpc::codeName(code));
  if (error == nullptr) return text;
  // An empty message counts as none, so the cause is used instead; with neither, the code's name
  // stands alone.
  if (error->message && !error->message->empty()) {
    text += ": " + *error->message;
  } else if (error->cause && !error->cause->empty()) {
    text += ": " + *error->cause;
  }
  return text;
}

ordered_json deviceRecord(const devices::v1::Device& device, const std::string& ownDeviceID) {
  // Any platform but macOS prints as "phone". "active" rests on revoked_at being present, whatever
  // its date.
  return {
      {"device_id", device.device_id()},
      {"platform", device.platform() == common::v1::DEVICE_PLATFORM_MACOS ? "mac" : "phone"},
      {"device_name", device.has_device_name() ? ordered_json(device.device_name()) : ordered_json(nullptr)},
      {"has_public_key", device.has_public_key() && !device.public_key().empty()},
      {"paired_at", core::ISO8601Instant::string(timestampDate(device.paired_at()))},
      {"revoked_at", optionalDate(device.has_revoked_at(), device.revoked_at())},
      {"last_seen_at", optionalDate(device.has_last_seen_at(), device.last_seen_at())},
      {"active", !device.has_revoked_at()},
      {"current", device.device_id() == ownDeviceID},
  };
}

}  // namespace pandrel::cli
