// libFuzzer target: the revoked-device check over arbitrary reply bodies (outside bytes). It must
// answer, never crash or hang, whatever the bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/device_revocation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  volatile bool revoked = pandrel::core::DeviceRevocation::isRevocationReply(body);
  (void)revoked;
  return 0;
}
