// Reading engine texts: UTF-8 with every ill-formed sequence replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace pandrel::engine {

// Well-formed input is returned unchanged; each maximal ill-formed subpart becomes one U+FFFD.
std::string decodeUtf8Lossy(std::span<const std::uint8_t> bytes);

}  // namespace pandrel::engine
