// The call status of every bridge call: how the application makes a call and reads its outcome.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "pandrel_engine.h"

namespace pandrel::engine {

// A fresh status: code 0 and an empty error buffer.
inline EngineCallStatus makeCallStatus() { return EngineCallStatus{ENGINE_CALL_SUCCESS, EngineBuffer{0, 0, nullptr}}; }

// Decodes a declared error from a status-1 error buffer and throws it. No call of this interface
// declares one.
using ErrorHandler = std::function<void(EngineBuffer errorBuffer)>;

// Interprets a filled status. Code 0 returns. Code 1 hands the buffer to `errorHandler`, or without one
// releases it and throws unexpectedEngineCallError. Code 2 reads the message (invalid UTF-8 replaced by
// U+FFFD), releases the buffer and throws enginePanic. Code 3 stops the process ("Cancellation not
// supported yet"). Any other code throws unexpectedEngineCallStatusCode and leaves the buffer alone.
void checkCallStatus(EngineCallStatus& callStatus, const ErrorHandler& errorHandler = nullptr);

// One bridge call: a fresh status, the export called with it, then checkCallStatus. `call` receives the
// status pointer and returns the export's result, which is returned here.
template <typename Call>
auto bridgeCall(Call&& call) -> std::invoke_result_t<Call, EngineCallStatus*> {
  EngineCallStatus status = makeCallStatus();
  if constexpr (std::is_void_v<std::invoke_result_t<Call, EngineCallStatus*>>) {
    std::forward<Call>(call)(&status);
    checkCallStatus(status);
  } else {
    auto result = std::forward<Call>(call)(&status);
    checkCallStatus(status);
    return result;
  }
}

}  // namespace pandrel::engine
