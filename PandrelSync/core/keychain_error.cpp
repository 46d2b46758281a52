/*
 * Turns keychain status codes and error kinds into the English texts that a KeychainError carries.
 * The constructor builds the text once and stores it, so what() can hand out a pointer that stays
 * valid as long as the error object is neither changed nor destroyed.
 */
#include "core/keychain_error.h"

namespace pandrel {

std::optional<std::string> keychainStatusMessage(OSStatus status) {
  switch (status) {
    case kKeychainSuccess:
      return "No error.";
    case kKeychainItemNotFound:
      return "The item could not be found in the keychain.";
    case kKeychainDuplicateItem:
      return "The item already exists in the keychain.";
    case kKeychainInteractionNotAllowed:
      return "The keychain is locked or the Secret Service is not available.";
    case kKeychainServiceFailure:
      return "The Secret Service could not complete the request.";
    default:
      return std::nullopt;
  }
}

KeychainError::KeychainError(Kind kind, OSStatus status) : kind_(kind), status_(status) {
  switch (kind) {
    case Kind::unhandledError:
      // Status -25299 gives "Keychain operation failed (status -25299): The item already exists in
      // the keychain."; a status outside the switch, such as 5, ends in "Unknown".
      description_ = "Keychain operation failed (status " + std::to_string(status) +
                     "): " + keychainStatusMessage(status).value_or("Unknown");
      break;
    case Kind::noData:
      description_ = "Requested item not found in keychain.";
      break;
    case Kind::unexpectedData:
      description_ = "Unexpected keychain data format.";
      break;
    case Kind::encodingError:
      description_ = "Failed to encode value for keychain.";
      break;
    case Kind::interactionNotAllowed:
      description_ = "Keychain access needs approval before Pandrel can continue.";
      break;
  }
}

}  // namespace pandrel
