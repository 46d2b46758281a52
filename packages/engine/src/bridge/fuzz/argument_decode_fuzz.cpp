// libFuzzer target over the engine's readers of encoded arguments (optional text, optional u32, byte
// sequence). A reader either rejects the bytes with a reason or accepts exactly one value whose
// encoding is the input again.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "bridge/codec.h"
#include "bridge/fault.h"

namespace {

std::vector<std::uint8_t> take(EngineBuffer buffer) {
  std::vector<std::uint8_t> bytes(buffer.data, buffer.data + buffer.length);
  engine::bridge::free_buffer(buffer);
  return bytes;
}

bool same(std::span<const std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace engine::bridge;
  std::span<const std::uint8_t> input(data, size);
  try {
    auto text = decode_optional_text(input);
    BufferWriter out;
    write_optional_text(out, text);
    if (!same(input, take(out.into_buffer()))) std::abort();
  } catch (const DecodeError&) {
  }
  try {
    auto limit = decode_optional_u32(input);
    BufferWriter out;
    write_optional_u32(out, limit);
    if (!same(input, take(out.into_buffer()))) std::abort();
  } catch (const DecodeError&) {
  }
  try {
    auto key = decode_byte_sequence(input);
    BufferWriter out;
    write_bytes(out, key.span());
    if (!same(input, take(out.into_buffer()))) std::abort();
  } catch (const DecodeError&) {
  }
  return 0;
}
