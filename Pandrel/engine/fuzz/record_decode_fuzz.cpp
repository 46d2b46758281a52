// libFuzzer target over the application's reader of returned records. Any input either raises a
// BridgeInternalError or decodes to a value that survives its own encoding unchanged.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/record_codec.h"

namespace {

template <typename T>
void check(std::span<const std::uint8_t> input) {
  using namespace pandrel::engine;
  try {
    T value = decodeValue<T>(input);
    if (decodeValue<T>(encodeValue(value)) != value) std::abort();
  } catch (const BridgeInternalError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pandrel::engine;
  std::span<const std::uint8_t> input(data, size);
  check<LightweightMessageStats>(input);
  check<std::vector<OnboardingTunnelDeckMessage>>(input);
  check<PreparedSyncBootstrapBundle>(input);
  check<SyncBootstrapBuildProgress>(input);
  check<std::optional<std::uint64_t>>(input);
  return 0;
}
