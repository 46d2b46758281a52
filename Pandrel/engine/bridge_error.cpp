/*
 * Pairs each failure case of the bridge with the text that `what()` and `description()` return.
 * The constructor is private, so new errors come from these factories, and a kind cannot end up
 * with another kind's text. The braced returns call that constructor implicitly; marking it
 * `explicit` would break them.
 */
#include "engine/bridge_error.h"

namespace pandrel::engine {

BridgeInternalError BridgeInternalError::enginePanic(std::string message) {
  // An empty message is stored as it is. The default text is chosen in checkCallStatus, for a
  // buffer of length 0.
  return {Case::enginePanic, message};
}
BridgeInternalError BridgeInternalError::bufferOverflow() {
  return {Case::bufferOverflow, "Reading the requested value would read past the end of the buffer"};
}
BridgeInternalError BridgeInternalError::incompleteData() {
  return {Case::incompleteData, "The buffer still has data after lifting its containing value"};
}
BridgeInternalError BridgeInternalError::unexpectedOptionalTag() {
  return {Case::unexpectedOptionalTag, "Unexpected optional tag; should be 0 or 1"};
}
BridgeInternalError BridgeInternalError::unexpectedEnumCase() {
  return {Case::unexpectedEnumCase, "Raw enum value doesn't match any cases"};
}
BridgeInternalError BridgeInternalError::unexpectedNullPointer() {
  return {Case::unexpectedNullPointer, "Raw pointer value was null"};
}
BridgeInternalError BridgeInternalError::unexpectedEngineCallStatusCode() {
  return {Case::unexpectedEngineCallStatusCode, "Unexpected EngineCallStatus code"};
}
BridgeInternalError BridgeInternalError::unexpectedEngineCallError() {
  return {Case::unexpectedEngineCallError, "CALL_ERROR but no errorClass specified"};
}
BridgeInternalError BridgeInternalError::unexpectedStaleHandle() {
  return {Case::unexpectedStaleHandle, "The object in the handle map has been dropped already"};
}

}  // namespace pandrel::engine
