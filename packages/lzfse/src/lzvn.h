// LZVN, the byte-oriented LZ77 code of "bvxn" blocks: one-byte opcodes (with up to two bytes of
// distance) followed by their literal bytes, ending with an eight-byte end-of-stream opcode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pandrel::lzfse::lzvn {

// Decodes `payload` into out[begin, end), which the caller owns. Matches may reach back to
// out[0]. Returns nullptr on success, else what was wrong. Copies may run on into out[end, capacity)
// (`capacity` >= `end`), 16 bytes at a time where there is room, leaving scratch bytes there; nothing
// is written at or past `capacity`.
const char* decode(std::span<const std::uint8_t> payload, std::uint8_t* out, std::size_t begin, std::size_t end,
                   std::size_t capacity);

// Appends the LZVN payload (with its end-of-stream opcode) for `input` to `out`.
void encode(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out);

}  // namespace pandrel::lzfse::lzvn
