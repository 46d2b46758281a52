// libFuzzer target: the decoder must reject or decode any bytes without touching memory it does
// not own; whatever it decodes, and the fuzz input itself, must survive an encode/decode round
// trip unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lzfse/lzfse.h"

namespace {

void check_round_trip(std::span<const std::uint8_t> data) {
  const auto stream = pandrel::lzfse::encode(data);
  const auto back = pandrel::lzfse::decode(stream);
  if (!back.ok || back.output.size() != data.size() ||
      !std::equal(back.output.begin(), back.output.end(), data.begin())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto result = pandrel::lzfse::decode(input, std::size_t{64} << 20);
  if (!result.ok && result.error.empty()) std::abort();
  // Decoding into a caller's buffer of the size the headers give agrees with the owned decode.
  if (size <= (std::size_t{1} << 20)) {
    std::vector<std::uint8_t> buffer(pandrel::lzfse::decoded_size_bound(input, std::size_t{64} << 20));
    const auto into = pandrel::lzfse::decode_into(input, buffer);
    if (into.ok != result.ok || (into.ok && (into.size != result.output.size() ||
                                             !std::equal(result.output.begin(), result.output.end(), buffer.begin())))) {
      std::abort();
    }
  }
  // Round trips cost far more than rejections; keep them to sizes that still reach every block
  // kind (LZVN below 4 KiB, "bvx2" above).
  if (result.ok && result.output.size() <= (std::size_t{64} << 10)) check_round_trip(result.output);
  if (size <= (std::size_t{12} << 10)) check_round_trip(input);
  return 0;
}
