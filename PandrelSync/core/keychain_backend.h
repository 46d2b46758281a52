// The keychain KeychainHelper stores into: generic-password items found by service, account and
// access group, with add / update / copy / delete calls that answer keychain statuses
// (core/keychain_error.h). Two implementations: the Secret Service (keychain_secret_service.h)
// and an in-memory one for tests (keychain_in_memory_backend.h).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/keychain_error.h"
#include "crypto/secret_bytes.h"

namespace pandrel {

// Values of an item's accessibility attribute. Every add and update writes the first; items
// written by earlier versions may carry another value (the one-time protection change rewrites them).
inline constexpr std::string_view kAccessibleAfterFirstUnlockThisDeviceOnly =
    "after-first-unlock-this-device-only";
inline constexpr std::string_view kAccessibleAfterFirstUnlock = "after-first-unlock";

// Which items a call is about. Every field that is present must match; an absent access group
// matches items of any group, an absent account every item of the service.
struct KeychainQuery {
  std::string service;
  std::optional<std::string> account;
  std::optional<std::string> accessGroup;
  // Selects the data-protection keychain. Linux has one keychain, so backends only record it.
  bool useDataProtectionKeychain = false;
};

// One item as a listing returns it. Fields a backend could not read are absent.
struct KeychainItem {
  std::optional<std::string> account;
  std::optional<std::string> accessible;
  std::optional<std::string> accessGroup;
  std::optional<crypto::SecretBytes> data;
};

struct KeychainCopyResult {
  OSStatus status = kKeychainItemNotFound;
  // On success: the first matching item's bytes, or nullopt when its value is not bytes.
  std::optional<crypto::SecretBytes> data;
};

struct KeychainListResult {
  OSStatus status = kKeychainItemNotFound;
  // On success: the matching items, or nullopt when the answer is not a list of items.
  std::optional<std::vector<KeychainItem>> items;
};

// Implementations are safe to call from any thread. A locked keychain answers
// kKeychainInteractionNotAllowed to every call and never asks the user anything.
class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;

  // Adds an item (query.account must be present). kKeychainDuplicateItem when a matching item exists.
  virtual OSStatus add(const KeychainQuery& query, std::span<const std::uint8_t> data,
                       std::string_view accessible) = 0;
  // Rewrites the value and accessibility of every matching item; kKeychainItemNotFound when none.
  virtual OSStatus update(const KeychainQuery& query, std::span<const std::uint8_t> data,
                          std::string_view accessible) = 0;
  // The first matching item's bytes.
  virtual KeychainCopyResult copyData(const KeychainQuery& query) = 0;
  // Every matching item with its attributes and bytes; kKeychainItemNotFound when none.
  virtual KeychainListResult copyAll(const KeychainQuery& query) = 0;
  // Deletes every matching item; kKeychainItemNotFound when none.
  virtual OSStatus remove(const KeychainQuery& query) = 0;
};

}  // namespace pandrel
