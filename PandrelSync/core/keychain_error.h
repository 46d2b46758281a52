// The keychain's status codes and errors.
//
// Statuses are those of a generic-password keychain: 0 success, -25300 item not found, -25299
// duplicate item, -25308 interaction not allowed (on Linux: the Secret Service's collection is
// locked, or the Secret Service cannot be reached), and -2070 for any other failure of the
// Secret Service. Backends report these numbers; KeychainHelper turns them into KeychainError.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace pandrel {

using OSStatus = std::int32_t;

inline constexpr OSStatus kKeychainSuccess = 0;
inline constexpr OSStatus kKeychainItemNotFound = -25300;
inline constexpr OSStatus kKeychainDuplicateItem = -25299;
inline constexpr OSStatus kKeychainInteractionNotAllowed = -25308;
inline constexpr OSStatus kKeychainServiceFailure = -2070;

// Our message for a status, or nullopt for a status we do not know.
std::optional<std::string> keychainStatusMessage(OSStatus status);

// The one error type of KeychainHelper. Cases in this order; errorDescription() gives their texts.
class KeychainError : public std::exception {
 public:
  enum class Kind { unhandledError, noData, unexpectedData, encodingError, interactionNotAllowed };

  static KeychainError unhandledError(OSStatus status) { return KeychainError(Kind::unhandledError, status); }
  static KeychainError noData() { return KeychainError(Kind::noData, 0); }
  static KeychainError unexpectedData() { return KeychainError(Kind::unexpectedData, 0); }
  static KeychainError encodingError() { return KeychainError(Kind::encodingError, 0); }
  static KeychainError interactionNotAllowed() { return KeychainError(Kind::interactionNotAllowed, 0); }

  Kind kind() const { return kind_; }
  // The status of an unhandledError; 0 for the other cases.
  OSStatus status() const { return status_; }

  // "Keychain operation failed (status -25308): <message or Unknown>", "Requested item not found
  // in keychain.", "Unexpected keychain data format.", "Failed to encode value for keychain.",
  // "Keychain access needs approval before Pandrel can continue."
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const KeychainError& a, const KeychainError& b) {
    return a.kind_ == b.kind_ && a.status_ == b.status_;
  }

 private:
  KeychainError(Kind kind, OSStatus status);
  Kind kind_;
  OSStatus status_;
  std::string description_;
};

// The pending sign-outs item could not be encoded, or its bytes are not a JSON array of strings.
class KeychainJSONError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace pandrel
