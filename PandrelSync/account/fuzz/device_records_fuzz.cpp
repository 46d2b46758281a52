// libFuzzer target over device list answers: the input read as a ListDevicesResponse gives one
// Device per message whatever the numbers in it (timestamps at any distance from 1970, platforms
// the schema does not know), each with a printable time, a display name and a JSON form that reads
// back to the same record; the counts add up. The input as JSON text reads as a Device or fails
// cleanly.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "account/device_records.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool printableTime(const std::string& text) {
  return text.size() == 24 && text[4] == '-' && text[10] == 'T' && text[19] == '.' && text[23] == 'Z';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pandrel;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)coding::decodeJSON<account::Device>(bytes);

  devices::v1::ListDevicesResponse response;
  if (!response.ParseFromArray(data, static_cast<int>(size))) return 0;
  std::vector<account::Device> list;
  for (const devices::v1::Device& message : response.devices()) {
    const account::Device device = account::Device::fromServiceDevice(message);
    require(device.platform == "ios" || device.platform == "macos");
    require(printableTime(device.pairedAt));
    require(!device.revokedAt || printableTime(*device.revokedAt));
    require(!device.lastSeenAt || printableTime(*device.lastSeenAt));
    require(device.isActive == !device.revokedAt);
    require(!device.displayName().empty());
    const auto back = coding::decodeJSON<account::Device>(coding::encodeJSON(device));
    require(back.isSuccess() && back.value() == device);
    list.push_back(device);
  }
  const account::DeviceSummary summary = account::DeviceSummary::of(list);
  require(summary.total == static_cast<std::int64_t>(list.size()) && summary.active + summary.revoked == summary.total);
  return 0;
}
