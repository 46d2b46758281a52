/*
 * Moves bytes into engine-owned buffers and hands such buffers back. Each function runs the
 * contract check first, so any of them may be the first bridge call of the process.
 */
#include "engine/engine_buffer.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "engine/call_status.h"
#include "engine/contract.h"

namespace pandrel::engine {

EngineBuffer engineBufferFrom(std::span<const std::uint8_t> bytes) {
  ensureEngineInitialized();
  // Must come before the cast below: 2147483648 bytes would turn into a negative length.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("a bridge argument cannot hold more than 2147483647 bytes (got " +
                            std::to_string(bytes.size()) + ")");
  }
  // Points at the caller's bytes without copying; they need to stay valid only until the call
  // returns.
  BorrowedBytes borrowed{static_cast<std::int32_t>(bytes.size()), bytes.data()};
  return bridgeCall([&](EngineCallStatus* status) { return engine_export_buffer_from_bytes(borrowed, status); });
}

EngineBuffer engineBufferFromText(std::string_view text) {
  return engineBufferFrom({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void deallocate(EngineBuffer buffer) {
  ensureEngineInitialized();
  bridgeCall([&](EngineCallStatus* status) { engine_export_buffer_free(buffer, status); });
}

// Calls the export directly because checkCallStatus itself uses this function; going through
// bridgeCall could throw out of a `noexcept` function or recurse.
void releaseQuietly(EngineBuffer buffer) noexcept {
  ensureEngineInitialized();
  EngineCallStatus status = makeCallStatus();
  engine_export_buffer_free(buffer, &status);
  if (status.code != ENGINE_CALL_SUCCESS && status.errorBuffer.data != nullptr) {
    // The failed release's own message buffer is well formed (the engine made it): release it too.
    EngineCallStatus ignored = makeCallStatus();
    engine_export_buffer_free(status.errorBuffer, &ignored);
  }
}

}  // namespace pandrel::engine
