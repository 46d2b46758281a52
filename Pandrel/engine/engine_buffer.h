// Engine buffers on the application side. The application never allocates or frees an EngineBuffer
// itself: it asks the engine for a copy of its bytes and hands every buffer it receives back once.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "pandrel_engine.h"

namespace pandrel::engine {

inline EngineBuffer emptyEngineBuffer() { return EngineBuffer{0, 0, nullptr}; }

// The bytes of a received buffer, read in place (no copy). A null `data` reads as no bytes.
inline std::span<const std::uint8_t> bufferBytes(const EngineBuffer& buffer) {
  if (buffer.data == nullptr) return {};
  return {buffer.data, static_cast<std::size_t>(buffer.length)};
}

// A new engine buffer holding a copy of `bytes` (a bridge call). The count must fit a signed 32-bit
// length: a larger one throws std::length_error before the engine is called. Throws
// BridgeInternalError when the engine fails.
EngineBuffer engineBufferFrom(std::span<const std::uint8_t> bytes);
EngineBuffer engineBufferFromText(std::string_view text);

// Hands a received buffer back to the engine (a bridge call); throws BridgeInternalError when the
// engine reports a failure.
void deallocate(EngineBuffer buffer);

// Hands a buffer back on a path that is already failing: a failure of the release itself is ignored.
void releaseQuietly(EngineBuffer buffer) noexcept;

}  // namespace pandrel::engine
