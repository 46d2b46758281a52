// Test vectors are written in hex: the bytes of a well-formed hex text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "crypto/encoding.h"

namespace pandrel::crypto {

inline std::vector<std::uint8_t> hex(std::string_view text) { return from_hex(text).value(); }

}  // namespace pandrel::crypto
