// KeychainHelper: the one way to the program's credentials and keys.
//
// Every value is a generic-password item of one service name (the bundle identifier; with ".tests"
// appended inside the test host) and one account ("user-id", "access-token", "sync-key-" + user id,
// ...), in the access group team identifier + "." + bundle identifier, written with the
// accessibility "after first unlock, this device only". On Linux the items live in the Secret
// Service (the desktop's keyring) through libsecret; a locked collection, or a Secret Service that
// cannot be reached, is a locked keychain: reads fail with interactionNotAllowed, writes and
// deletes with unhandledError(-25308). Nothing here ever asks the user to unlock.
//
// Process-wide state, all behind this class: a memory cache of the text and key values read or
// written (a value another process changes later is not seen once cached), the state of the
// one-time protection change, and the recursive credentialLock(). A further lock is held across a
// keychain call and the cache update that follows it, so concurrent reads, writes and deletes of
// one item always leave the cache agreeing with the keychain; cache hits do not take it. Lock
// order: credentialLock(), that item lock, the protection change's lock, the cache's lock; the
// cache lock is never held across a keychain call.
//
// Flags live in the settings store (Booleans): "sync-key-present." + user id,
// "auth.refreshCredentialRejected." + service name, "keychain-this-device-only-migrated".
//
// Every operation is synchronous and may be called from any thread. Failures are thrown as
// KeychainError (the pending sign-outs also throw KeychainJSONError); the values of credentials
// never appear in an error or a log line. KeychainHelper writes no log lines.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/keychain_backend.h"
#include "core/keychain_error.h"
#include "crypto/secret_bytes.h"
#include "crypto/symmetric_key.h"

namespace pandrel::runtime {
class SettingsStore;
}

namespace pandrel {

// The developer team identifier, the prefix of the keychain access group.
inline constexpr std::string_view kTeamIdentifier = "P4NDR3LAPP";

class KeychainHelper {
 public:
  KeychainHelper() = delete;

  // The keychain and settings store every later call uses, for tests and tools. Without a call, the
  // first operation picks the Secret Service and SettingsStore::standard(). Also starts the
  // process-wide state afresh, as at process start: empty memory cache, protection change not yet
  // done. Call it while no other thread is inside KeychainHelper; `settings` must outlive every
  // later call (until the next configure).
  static void configure(std::shared_ptr<KeychainBackend> backend, runtime::SettingsStore& settings);

  // Texts.
  static std::string loadUserId();
  static void saveUserId(std::string_view userId);
  static std::string loadDeviceId();
  static void saveDeviceId(std::string_view deviceId);
  static void deleteDeviceId();
  // The device's private key text; the Secret form keeps it in wiped storage.
  static crypto::SecretBytes loadDeviceKeySecret(std::string_view deviceId);
  static std::string loadDeviceKey(std::string_view deviceId);
  static void saveDeviceKey(std::string_view privateKey, std::string_view deviceId);
  static void deleteDeviceKey(std::string_view deviceId);
  // noData while the refresh-credential-rejected flag is set. The Secret form keeps the token in
  // wiped storage; the text form is a copy for callers that put it straight into a request.
  static crypto::SecretBytes loadAccessTokenSecret();
  static std::string loadAccessToken();
  static void saveAccessToken(std::string_view token);
  static void deleteAccessToken();
  // noData while the refresh-credential-rejected flag is set. Secret and text forms as above.
  static crypto::SecretBytes loadRefreshTokenSecret();
  static std::string loadRefreshToken();
  // Under credentialLock(); a successful save clears the refresh-credential-rejected flag.
  static void saveRefreshToken(std::string_view token);
  // Under credentialLock().
  static void deleteRefreshToken();
  static std::string loadAppleUserIdentifier();
  static void saveAppleUserIdentifier(std::string_view identifier);
  // nullopt for a missing item and for bytes that are not UTF-8 (those are not cached).
  static std::optional<std::string> loadEmail();
  // Deletes the item first; nullopt leaves none.
  static void saveEmail(std::optional<std::string_view> email);
  // Under credentialLock(): deletes "access-token", "refresh-token", "user-id", "apple-user-id",
  // "apple-email" in this order; the first failure is thrown and the rest stay, with the flag.
  // After the fifth, clears the refresh-credential-rejected flag.
  static void deleteTokens();

  // Keys. A stored sync key that is not 32 bytes is unexpectedData (not cached, flag untouched).
  static crypto::SymmetricKey loadSyncKey(std::string_view userId);
  static void saveSyncKey(const crypto::SymmetricKey& key, std::string_view userId);
  static void deleteSyncKey(std::string_view userId);
  static crypto::SymmetricKey loadPendingSyncKey(std::string_view userId);
  static void savePendingSyncKey(const crypto::SymmetricKey& key, std::string_view userId);
  static void deletePendingSyncKey(std::string_view userId);
  // "sync-key-present." + user id: true (found or stored), false (found missing), nullopt (never
  // recorded). Touches no item; cannot fail.
  static std::optional<bool> cachedSyncKeyPresence(std::string_view userId);
  static crypto::SecretBytes loadAgentAccessSigningKey(std::string_view userId);
  static void saveAgentAccessSigningKey(std::span<const std::uint8_t> key, std::string_view userId);
  static void deleteAgentAccessSigningKey(std::string_view userId);
  static crypto::SecretBytes loadAgentAccessBundleKey();
  static void saveAgentAccessBundleKey(std::span<const std::uint8_t> key);
  static void deleteAgentAccessBundleKey();
  // The user's signing key, then the bundle key; stops at the first failure.
  static void deleteAgentAccessKeys(std::string_view userId);

  // Lists: a JSON array of strings. A missing item reads as the empty list; an empty list deletes
  // the item. Bytes that are not such an array throw KeychainJSONError.
  static std::vector<std::string> loadPendingSignOuts();
  static void savePendingSignOuts(const std::vector<std::string>& items);

  // The refresh-credential-rejected flag ("auth.refreshCredentialRejected." + service name).
  static bool refreshCredentialRejectedFlag();
  static void setRefreshCredentialRejectedFlag();
  static void clearRefreshCredentialRejectedFlag();

  // Serialises writes and deletes of the refresh token with the token provider's compare-and-store
  // and compare-and-erase. Recursive; held across keychain calls.
  static std::recursive_mutex& credentialLock();

  // Building blocks.
  // The item's bytes, after making sure of the protection change; no memory cache.
  static crypto::SecretBytes loadData(std::string_view account);
  // The item as UTF-8 text, through the memory cache; bytes that are not UTF-8: unexpectedData.
  static std::string loadString(std::string_view account);
  // loadString() in wiped storage, for credentials and keys.
  static crypto::SecretBytes loadSecretString(std::string_view account);
  // Adds the item, or updates it when it exists (and adds it again when it vanished between the
  // two), after making sure of the protection change.
  static void saveData(std::span<const std::uint8_t> bytes, std::string_view account);
  // Text that is not valid UTF-8 is encodingError, with no keychain call; then saveData and the cache.
  static void saveString(std::string_view text, std::string_view account);
  // A missing item is no failure. Success removes the account from the memory cache.
  static void deleteItem(std::string_view account);
  // Adds the access group and the data-protection flag, outside the test host.
  static KeychainQuery scopedQuery(KeychainQuery query);
  // Whether the process runs inside the test host: the environment holds
  // "XCTestConfigurationFilePath" (with any value). Decided afresh at every use.
  static bool keychainServiceIsTestService();
  // The bundle identifier, with ".tests" inside the test host.
  static std::string serviceName();
  static std::string accessGroup();
  // The one-time protection change: rewrites items stored with another accessibility. True when
  // it is done (also when it was done before, and always inside the test host).
  static bool migrateToThisDeviceOnlyIfNeeded();
};

}  // namespace pandrel
