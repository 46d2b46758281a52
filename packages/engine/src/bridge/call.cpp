#include "bridge/call.h"

namespace engine::bridge {

std::string current_fault_message() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "Unknown panic!";
  }
}

void set_internal_failure(EngineCallStatus* status, const std::string& message) noexcept {
  if (status == nullptr) return;
  status->code = ENGINE_CALL_PANIC;
  try {
    status->errorBuffer = buffer_from_text(message);
  } catch (...) {
    status->errorBuffer = empty_buffer();  // out of memory: the failure is reported without its text
  }
}

}  // namespace engine::bridge
