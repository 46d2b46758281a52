// The SHA-256 of texts and byte buffers as lowercase hexadecimal text, in three small steps:
// text to its UTF-8 bytes, bytes fed into a running digest, the finished digest to 64 hex digits.
// Names over crypto::Sha256 and LowercaseHex (log_hash.h); the log hash and the sync key's
// fingerprint are built from the same pieces.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/sha256.h"

namespace pandrel {

// The text's UTF-8 bytes, without a terminator.
std::vector<std::uint8_t> dataFromStringUTF8(std::string_view text);

// Feeds exactly `data`'s bytes, in order, into `hasher`; an empty buffer feeds nothing.
void sha256HashData(crypto::Sha256& hasher, std::span<const std::uint8_t> data);

// 64 characters from "0123456789abcdef", high nibble first.
std::string sha256DigestLowercaseHex(const crypto::Sha256Digest& digest);

}  // namespace pandrel
