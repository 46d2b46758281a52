// Random bytes from the operating system's cryptographic random source (getrandom(2)), and random
// (version 4) UUIDs made from them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "crypto/result.h"

namespace pandrel::crypto {

// Fills `out` from the kernel's random source, asking for at most 256 bytes per request (requests of
// that size are never cut short once the source is ready). A failure is RandomSourceFailure and
// leaves `out` zeroed. Safe to call from any thread.
Result<void> random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
Result<std::array<std::uint8_t, N>> random_array() {
  std::array<std::uint8_t, N> out{};
  auto filled = random_bytes(out);
  if (!filled.ok()) return std::move(filled).error();
  return out;
}

// A random version 4 UUID (RFC 9562) in lowercase hyphenated form: 36 characters,
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" with y one of 8, 9, a, b.
Result<std::string> uuid_v4();

}  // namespace pandrel::crypto
