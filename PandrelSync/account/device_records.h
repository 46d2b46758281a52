#pragma once

// The account's devices as the Mac shows them: the Device record made from a device service
// message, the DeviceSummary counts, and the two helpers every caller of the device service uses:
// makeDeviceServiceClient (over one process-wide cache of plain transports) and
// bearerAuthorizationHeaders.
//
// Device and DeviceSummary are plain values, safe to copy between threads. Both read and write the
// keyed JSON of core/json_coding.h: keys in field order, absent optionals left out, unknown keys
// ignored.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/connect/http_client.h"
#include "core/json_coding.h"
#include "crypto/secret_bytes.h"
#include "devices/v1/devices.pandrel.h"
#include "runtime/clock.h"
#include "runtime/rpc.h"

namespace pandrel::account {

struct Device {
  std::string deviceId;
  std::string platform;  // "ios" or "macos" from the service; readers compare it ignoring case
  std::optional<std::string> deviceName;
  bool hasPublicKey = false;
  std::string pairedAt;  // ISO 8601 UTC with milliseconds
  std::optional<std::string> revokedAt;
  std::optional<std::string> lastSeenAt;
  bool isActive = true;  // exactly when there is no revocation time

  // A service message; never fails. Platform 2 (macOS) gives "macos", every other number "ios".
  // A message without paired_at is paired at the epoch. Timestamps outside the years 0001-9999
  // are clamped to the nearest end of that range, so every time prints.
  static Device fromServiceDevice(const devices::v1::Device& message);

  // deviceName when present and not empty; else "iPhone" (ios), "Mac" (macos, mac) or "Device".
  std::string displayName() const;
  // "iphone" for ios, "desktopcomputer" otherwise.
  std::string platformIcon() const;
  std::optional<runtime::Date> pairedDate() const;
  std::optional<runtime::Date> lastSeenDate() const;

  static Device decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;
  friend bool operator==(const Device&, const Device&) = default;
};

struct DeviceSummary {
  std::int64_t total = 0;
  std::int64_t active = 0;
  std::int64_t revoked = 0;

  static DeviceSummary of(const std::vector<Device>& devices);

  static DeviceSummary decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;
  friend bool operator==(const DeviceSummary&, const DeviceSummary&) = default;
};

// A device service client on `baseURL` over the plain transport of `session` (not null): one
// transport per session, shared by every client of the device service and kept for the process.
// The calls carry no credentials of their own and no time limit: pass bearerAuthorizationHeaders
// with each call and bound it from outside. Safe from any thread.
devices::v1::DeviceServiceClient makeDeviceServiceClient(const std::string& baseURL,
                                                         const std::shared_ptr<connect::HTTPClient>& session);

// The plain transport makeDeviceServiceClient uses for `session` (tests compare identities).
std::shared_ptr<connect::HTTPClient> deviceServiceTransport(const std::shared_ptr<connect::HTTPClient>& session);

// {"authorization": ["Bearer <token>"]}
rpc::Headers bearerAuthorizationHeaders(const crypto::SecretBytes& accessToken);

}  // namespace pandrel::account
