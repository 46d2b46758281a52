// For the bridge tests: the bytes of a buffer the bridge handed out, which is then freed.
#pragma once

#include <cstdint>
#include <vector>

#include "bridge/buffer.h"

namespace engine::bridge {

inline std::vector<std::uint8_t> take(EngineBuffer buffer) {
  std::vector<std::uint8_t> bytes(buffer.data, buffer.data + buffer.length);
  free_buffer(buffer);
  return bytes;
}

}  // namespace engine::bridge
