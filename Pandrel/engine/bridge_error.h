// The application's error for a broken bridge call: an engine fault (status 2), a returned value that
// does not decode, an unexpected status code, or a callback handle that is no longer registered.
#pragma once

#include <stdexcept>
#include <string>

namespace pandrel::engine {

class BridgeInternalError : public std::runtime_error {
 public:
  // Cases in declaration order.
  enum class Case {
    enginePanic,
    bufferOverflow,
    incompleteData,
    unexpectedOptionalTag,
    unexpectedEnumCase,
    unexpectedNullPointer,
    unexpectedEngineCallStatusCode,
    unexpectedEngineCallError,
    unexpectedStaleHandle,
  };

  // Status 2: the engine's message, or the default text when it sent none.
  static BridgeInternalError enginePanic(std::string message);
  static BridgeInternalError bufferOverflow();
  static BridgeInternalError incompleteData();
  static BridgeInternalError unexpectedOptionalTag();
  static BridgeInternalError unexpectedEnumCase();
  static BridgeInternalError unexpectedNullPointer();
  static BridgeInternalError unexpectedEngineCallStatusCode();
  static BridgeInternalError unexpectedEngineCallError();
  static BridgeInternalError unexpectedStaleHandle();

  Case kind() const { return case_; }
  // The case's description; for enginePanic the engine's message.
  std::string description() const { return what(); }

 private:
  BridgeInternalError(Case c, const std::string& description) : std::runtime_error(description), case_(c) {}
  Case case_;
};

// The text of an enginePanic whose engine message was empty.
inline constexpr const char* kDefaultEnginePanicText = "The engine panicked without a message";

}  // namespace pandrel::engine
