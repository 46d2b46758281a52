// The engine side of every export that takes a status: the fault guard that turns any failure into
// status 2 with a message, and the naming of arguments that fail to decode.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "bridge/buffer.h"
#include "bridge/fault.h"
#include "pandrel_engine.h"

namespace engine::bridge {

// The message of the fault being handled: the exception's text, or "Unknown panic!" when it carries
// none. Call only inside a catch block.
std::string current_fault_message();

// Sets status 2 with `message` as raw UTF-8 in a new error buffer. A null status is left alone.
void set_internal_failure(EngineCallStatus* status, const std::string& message) noexcept;

// Runs `body` (decoding, the operation, encoding) inside the fault guard. Success leaves the status as
// the caller made it and returns the body's result; any exception sets status 2 and returns the empty
// value (an empty buffer, 0, nothing). Never throws.
template <typename Body>
auto guarded_call(EngineCallStatus* status, Body&& body) noexcept -> std::invoke_result_t<Body> {
  using R = std::invoke_result_t<Body>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<Body>(body)();
    } else {
      return std::forward<Body>(body)();
    }
  } catch (...) {
    set_internal_failure(status, current_fault_message());
  }
  if constexpr (!std::is_void_v<R>) return R{};
}

// Runs an argument's decoder; a DecodeError becomes the ArgumentError naming `name`.
template <typename Decode>
auto decode_argument(const char* name, Decode&& decode) -> std::invoke_result_t<Decode> {
  try {
    return std::forward<Decode>(decode)();
  } catch (const DecodeError& error) {
    throw ArgumentError(name, error.what());
  }
}

}  // namespace engine::bridge
