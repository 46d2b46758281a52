/*
 * Hashes text to hex in separate steps: bytes are copied without an encoding check, and an empty
 * span skips the hasher's update.
 */
#include "core/sha256_hex.h"

#include "core/log_hash.h"

namespace pandrel {

std::vector<std::uint8_t> dataFromStringUTF8(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

void sha256HashData(crypto::Sha256& hasher, std::span<const std::uint8_t> data) {
  if (!data.empty()) hasher.update(data);
}

std::string sha256DigestLowercaseHex(const crypto::Sha256Digest& digest) { return LowercaseHex::string(digest); }

}  // namespace pandrel
