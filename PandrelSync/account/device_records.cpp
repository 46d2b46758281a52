/*
 * Turns device service messages into plain records, reads and writes those records as JSON, counts
 * them, and builds clients for the service. A message passes through Device::fromServiceDevice,
 * which settles the platform word, the active flag and the text of every time; the date getters
 * parse that text again on each call, and DeviceSummary::of counts by the flag. The one piece of
 * shared state is a process-wide transport cache, through which clients of the same session share
 * a transport. A client holds no token, so callers add the bearer headers to each call.
 */
#include "account/device_records.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "core/bearer_header.h"
#include "core/connect/connect_client.h"
#include "core/connect_unary_http_client.h"
#include "core/iso8601_instant.h"

namespace pandrel::account {
namespace {

// Changes only the ASCII letters A to Z, whatever the locale, and leaves other bytes alone:
// "MacOS" becomes "macos".
std::string lowerCased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); });
  return text;
}

// A service timestamp in the form ISO8601Instant writes (UTC, milliseconds). The service's
// seconds can name any instant; those before 0001-01-01 or after 9999-12-31 are held at that end
// so the text keeps four year digits, and nanoseconds outside one second are held in [0, 1 s).
std::string timestampText(const google::protobuf::Timestamp& timestamp) {
  using namespace std::chrono;
  constexpr std::int64_t kFirstSecond = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t kLastSecond = 253402300799;   // 9999-12-31T23:59:59Z
  // Clamped before any calendar arithmetic, because a chrono year holds only -32767 to 32767 and
  // the service's 64-bit seconds reach far beyond that.
  const std::int64_t secondsValue = std::clamp<std::int64_t>(timestamp.seconds(), kFirstSecond, kLastSecond);
  const std::int32_t nanos = std::clamp<std::int32_t>(timestamp.nanos(), 0, 999'999'999);
  const sys_seconds instant{seconds(secondsValue)};
  // floor rounds down, not towards zero, so times before 1970 fall on the right day: second -1
  // gives 1969-12-31 and leaves 23:59:59, never a negative time of day.
  const auto days = floor<std::chrono::days>(instant);
  const year_month_day civil{days};
  const hh_mm_ss<seconds> time{instant - days};
  char buffer[64];
  // The division cuts off and does not round: 123456789 ns prints as 123, and the largest value
  // 999999999 as 999, so the field never needs a fourth digit.
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(civil.year()),
                static_cast<unsigned>(civil.month()), static_cast<unsigned>(civil.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(nanos / 1'000'000));
  return buffer;
}

// The device service's own cache of plain transports, one per URL session, kept for the process.
core::TransportCache& deviceTransports() {
  // Never deleted, so the cache stays usable while other static objects are destroyed at exit. The
  // language makes its first creation safe between threads.
  static auto* cache = new core::TransportCache();
  return *cache;
}

}  // namespace

Device Device::fromServiceDevice(const devices::v1::Device& message) {
  Device device;
  device.deviceId = message.device_id();
  device.platform = message.platform() == common::v1::DEVICE_PLATFORM_MACOS ? "macos" : "ios";
  // An absent name stays absent, while an empty one is kept as empty; displayName treats both
  // alike.
  if (message.has_device_name()) device.deviceName = message.device_name();
  device.hasPublicKey = message.has_public_key() && !message.public_key().empty();
  // Read without a presence check: a missing message reads as zero seconds and prints as
  // 1970-01-01T00:00:00.000Z.
  device.pairedAt = timestampText(message.paired_at());
  if (message.has_revoked_at()) device.revokedAt = timestampText(message.revoked_at());
  if (message.has_last_seen_at()) device.lastSeenAt = timestampText(message.last_seen_at());
  // Depends on the presence of the revocation time, not on its value, so even a time of zero makes
  // the device inactive.
  device.isActive = !message.has_revoked_at();
  return device;
}

std::string Device::displayName() const {
  if (deviceName && !deviceName->empty()) return *deviceName;
  const std::string kind = lowerCased(platform);
  if (kind == "ios") return "iPhone";
  if (kind == "macos" || kind == "mac") return "Mac";
  return "Device";
}

// Everything that is not ios gets the computer icon, including a platform for which displayName
// says only "Device".
std::string Device::platformIcon() const { return lowerCased(platform) == "ios" ? "iphone" : "desktopcomputer"; }

// Gives nullopt when the text is not a valid instant, which can happen in a record read from JSON.
std::optional<runtime::Date> Device::pairedDate() const { return core::ISO8601Instant::date(pairedAt); }

std::optional<runtime::Date> Device::lastSeenDate() const {
  if (!lastSeenAt) return std::nullopt;
  return core::ISO8601Instant::date(*lastSeenAt);
}

// isActive is taken as stored and not worked out again from revokedAt, so the two agree only if
// the writer kept them so.
Device Device::decode(const coding::JSONValueReader& reader) {
  const coding::JSONObjectReader object = reader.readObject();
  Device device;
  device.deviceId = object.decode<std::string>("deviceId");
  device.platform = object.decode<std::string>("platform");
  device.deviceName = object.decodeIfPresent<std::string>("deviceName");
  device.hasPublicKey = object.decode<bool>("hasPublicKey");
  device.pairedAt = object.decode<std::string>("pairedAt");
  device.revokedAt = object.decodeIfPresent<std::string>("revokedAt");
  device.lastSeenAt = object.decodeIfPresent<std::string>("lastSeenAt");
  device.isActive = object.decode<bool>("isActive");
  return device;
}

// The order of these calls is the order of the keys in the output, so moving a line changes the
// text that is written.
void Device::encode(coding::JSONValueWriter& writer) const {
  coding::JSONObjectWriter object = writer.writeObject();
  object.encode("deviceId", deviceId);
  object.encode("platform", platform);
  object.encodeIfPresent("deviceName", deviceName);
  object.encode("hasPublicKey", hasPublicKey);
  object.encode("pairedAt", pairedAt);
  object.encodeIfPresent("revokedAt", revokedAt);
  object.encodeIfPresent("lastSeenAt", lastSeenAt);
  object.encode("isActive", isActive);
}

DeviceSummary DeviceSummary::of(const std::vector<Device>& devices) {
  DeviceSummary summary;
  summary.total = static_cast<std::int64_t>(devices.size());
  summary.active = std::count_if(devices.begin(), devices.end(), [](const Device& d) { return d.isActive; });
  // Derived, not counted, so active and revoked add up to the total. decode makes no such check
  // and takes its three numbers as they come.
  summary.revoked = summary.total - summary.active;
  return summary;
}

DeviceSummary DeviceSummary::decode(const coding::JSONValueReader& reader) {
  const coding::JSONObjectReader object = reader.readObject();
  return DeviceSummary{object.decode<std::int64_t>("total"), object.decode<std::int64_t>("active"),
                       object.decode<std::int64_t>("revoked")};
}

void DeviceSummary::encode(coding::JSONValueWriter& writer) const {
  coding::JSONObjectWriter object = writer.writeObject();
  object.encode("total", total);
  object.encode("active", active);
  object.encode("revoked", revoked);
}

std::shared_ptr<connect::HTTPClient> deviceServiceTransport(const std::shared_ptr<connect::HTTPClient>& session) {
  return deviceTransports().transport(session);
}

devices::v1::DeviceServiceClient makeDeviceServiceClient(const std::string& baseURL,
                                                         const std::shared_ptr<connect::HTTPClient>& session) {
  // Binary protocol buffers, gzip-compressed answers read, no time limit of
  // the client's own: the device list bounds its calls itself.
  connect::ConnectClientOptions options;
  options.baseURL = baseURL;
  // Each call makes a new client with its own base URL; only the transport underneath is shared.
  return devices::v1::DeviceServiceClient(
      std::make_shared<connect::ConnectClient>(deviceServiceTransport(session), std::move(options)));
}

rpc::Headers bearerAuthorizationHeaders(const crypto::SecretBytes& accessToken) {
  rpc::Headers headers;
  core::setBearerToken(headers, "authorization", accessToken);
  return headers;
}

}  // namespace pandrel::account
