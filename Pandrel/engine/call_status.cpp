#include "engine/call_status.h"

#include <string>

#include "engine/bridge_error.h"
#include "engine/engine_buffer.h"
#include "engine/fatal.h"
#include "engine/utf8.h"

namespace pandrel::engine {

void checkCallStatus(EngineCallStatus& callStatus, const ErrorHandler& errorHandler) {
  switch (callStatus.code) {
    case ENGINE_CALL_SUCCESS:
      return;
    case ENGINE_CALL_ERROR:
      if (errorHandler) {
        errorHandler(callStatus.errorBuffer);
        // A handler that found nothing to raise still must not let the call pass as a success.
        throw BridgeInternalError::unexpectedEngineCallError();
      }
      releaseQuietly(callStatus.errorBuffer);
      throw BridgeInternalError::unexpectedEngineCallError();
    case ENGINE_CALL_PANIC: {
      EngineBuffer buffer = callStatus.errorBuffer;
      if (buffer.length == 0) {
        releaseQuietly(buffer);
        throw BridgeInternalError::enginePanic(kDefaultEnginePanicText);
      }
      // bufferBytes reads a null data pointer as no bytes: the message is then empty.
      std::string message = decodeUtf8Lossy(bufferBytes(buffer));
      releaseQuietly(buffer);
      throw BridgeInternalError::enginePanic(std::move(message));
    }
    case ENGINE_CALL_CANCELLED:
      fatalError("Cancellation not supported yet");
    default:
      throw BridgeInternalError::unexpectedEngineCallStatusCode();
  }
}

}  // namespace pandrel::engine
