// HKDF with SHA-256 (RFC 5869): extract, then expand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/result.h"

namespace pandrel::crypto {

// The longest output HKDF-SHA256 can give: 255 blocks of 32 bytes.
inline constexpr std::size_t kHkdfSha256MaxLength = 255 * 32;

// Derives `length` bytes from the input key material `ikm`. An empty `salt` is the same as an
// absent one (RFC 5869: a salt of 32 zero bytes); `info` may be empty. A `length` above
// kHkdfSha256MaxLength is an InvalidArgument error; a length of 0 gives no bytes.
Result<std::vector<std::uint8_t>> hkdf_sha256(std::span<const std::uint8_t> ikm,
                                              std::span<const std::uint8_t> salt,
                                              std::span<const std::uint8_t> info,
                                              std::size_t length);

// The same, writing exactly `out.size()` bytes into `out` (a key's own storage, so the derived bytes
// are never copied through a buffer nobody wipes). On failure `out` is wiped.
Result<void> hkdf_sha256_into(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                              std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

}  // namespace pandrel::crypto
