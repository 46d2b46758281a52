/*
 * Stores credentials, keys and a small list as keychain items, and serves repeated reads of texts
 * and sync keys from process memory. Typed methods choose an account name and end in loadData,
 * saveData or deleteItem, which build a scoped query and turn the backend's status into an
 * exception. loadSecretString, loadEmail and loadSyncKey try the cache, then try it again under
 * itemLock before asking the keychain. Boolean settings beside the items record whether a sync key
 * was found and whether the refresh credential was rejected; the second one hides both tokens.
 */
#include "core/keychain_helper.h"

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/keychain_secret_service.h"
#include "core/log.h"
#include "runtime/settings_store.h"

namespace pandrel {

namespace {

// These names and prefixes address items that are already stored. Changing one makes the existing
// item read as missing and leaves it behind in the keychain.
constexpr std::string_view kUserIdAccount = "user-id";
constexpr std::string_view kDeviceIdAccount = "current-device-id";
constexpr std::string_view kDeviceKeyPrefix = "device-key-";
constexpr std::string_view kAccessTokenAccount = "access-token";
constexpr std::string_view kRefreshTokenAccount = "refresh-token";
constexpr std::string_view kAppleUserIdAccount = "apple-user-id";
constexpr std::string_view kAppleEmailAccount = "apple-email";
constexpr std::string_view kSyncKeyPrefix = "sync-key-";
constexpr std::string_view kPendingSyncKeyPrefix = "sync-key-pending-";
constexpr std::string_view kAgentAccessSigningKeyPrefix = "agent-access-signing-key-";
// No user id is appended to this account, so all users of the service share one bundle key.
constexpr std::string_view kAgentAccessBundleKeyAccount = "agent-access-bundle-key";
constexpr std::string_view kPendingSignOutsAccount = "pending-sign-outs";

constexpr std::string_view kTestHostVariable = "XCTestConfigurationFilePath";
constexpr std::string_view kMigratedSetting = "keychain-this-device-only-migrated";
constexpr std::string_view kSyncKeyPresentPrefix = "sync-key-present.";
constexpr std::string_view kRefreshRejectedPrefix = "auth.refreshCredentialRejected.";

std::string joined(std::string_view prefix, std::string_view id) {
  std::string out(prefix);
  out += id;
  return out;
}

// The keychain and settings in use; chosen on first use unless configured.
struct Environment {
  // Guards the choice of backend and settings store, not the work done with them; it is released
  // before either is used.
  std::mutex mutex;
  // Shared ownership lets a call that has fetched the backend finish with it even if configure()
  // replaces it meanwhile.
  std::shared_ptr<KeychainBackend> backend;
  runtime::SettingsStore* settings = nullptr;
};

Environment& environment() {
  // Allocated once and never freed, so the state can still be used while static objects are
  // destroyed at exit. The cache, the migration state and the two recursive mutexes are kept the
  // same way.
  static auto* env = new Environment;
  return *env;
}

std::shared_ptr<KeychainBackend> backend() {
  auto& env = environment();
  std::lock_guard lock(env.mutex);
  // Created under the mutex, so two threads making the first call cannot build two backends.
  if (!env.backend) env.backend = makeSecretServiceKeychainBackend();
  return env.backend;
}

runtime::SettingsStore& settings() {
  auto& env = environment();
  std::lock_guard lock(env.mutex);
  if (env.settings == nullptr) env.settings = &runtime::SettingsStore::standard();
  return *env.settings;
}

// Values read or written in this process, by account. An account is in at most one of the maps.
struct KeychainMemoryCache {
  std::mutex lock;
  // std::less<> lets find() take a string_view without building a std::string for each lookup.
  std::map<std::string, crypto::SecretBytes, std::less<>> stringValues;
  std::map<std::string, crypto::SecretBytes, std::less<>> dataValues;
};

KeychainMemoryCache& cache() {
  static auto* c = new KeychainMemoryCache;
  return *c;
}

struct MigrationState {
  std::mutex lock;
  // In-process shortcut for the persistent setting: once true, reads and writes no longer consult
  // the settings store about the protection change.
  bool completed = false;
};

MigrationState& migrationState() {
  static auto* m = new MigrationState;
  return *m;
}

// Looks the account up in one map (text or bytes).
std::optional<crypto::SecretBytes> cached(std::string_view account, bool text) {
  auto& c = cache();
  std::lock_guard lock(c.lock);
  auto& values = text ? c.stringValues : c.dataValues;
  auto it = values.find(account);
  if (it == values.end()) return std::nullopt;
  // The caller gets its own copy, made under the lock, because another thread may replace or erase
  // the entry as soon as the lock is released.
  return it->second.clone();
}

// Stores the value in one map and removes the account from the other.
void cacheValue(std::string_view account, crypto::SecretBytes value, bool text) {
  auto& c = cache();
  std::lock_guard lock(c.lock);
  // The key is used for the erase first and moved into the other map last; in the opposite order
  // the erase would look for a moved-from string.
  std::string key(account);
  (text ? c.dataValues : c.stringValues).erase(key);
  (text ? c.stringValues : c.dataValues).insert_or_assign(std::move(key), std::move(value));
}

std::optional<std::string> cachedText(std::string_view account) {
  auto hit = cached(account, true);
  if (!hit) return std::nullopt;
  return std::string(hit->view());
}

void cacheText(std::string_view account, crypto::SecretBytes text) {
  cacheValue(account, std::move(text), true);
}

std::optional<crypto::SecretBytes> cachedData(std::string_view account) {
  return cached(account, false);
}

void cacheData(std::string_view account, crypto::SecretBytes bytes) {
  cacheValue(account, std::move(bytes), false);
}

void uncache(std::string_view account) {
  auto& c = cache();
  std::lock_guard lock(c.lock);
  // Erases through an iterator, since find() accepts the string_view directly while erase by key
  // would need a std::string.
  if (auto it = c.stringValues.find(account); it != c.stringValues.end()) c.stringValues.erase(it);
  if (auto it = c.dataValues.find(account); it != c.dataValues.end()) c.dataValues.erase(it);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int length;
    std::uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms and are refused here, which is why
    // the range check further down has no two-byte case.
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
      // The mask keeps the payload bits of the lead byte. For C3 A9 this gives 0x03, and the loop
      // below makes it (0x03 << 6) | 0x29 = 0xE9.
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid; checking first also keeps the loop
    // from reading past the buffer.
    if (end - p < length) return false;
    for (int i = 1; i < length; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // The lead byte alone does not rule out bad values. E0 80 80 decodes to 0, an overlong form;
    // ED A0 80 decodes to 0xD800, a surrogate; F4 90 80 80 decodes to 0x110000, above the last
    // code point.
    if ((length == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (length == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    p += length;
  }
  return true;
}

KeychainQuery baseQuery(std::string_view account) {
  return KeychainQuery{KeychainHelper::serviceName(), std::string(account), std::nullopt, false};
}

// Held across a keychain call and the cache update that follows it, so a value read, written or
// deleted by one thread can never be cached after another thread's later change of the same item
// (the cache would then disagree with the keychain until the process ends). Taken after
// credentialLock and before the protection change's lock and the cache lock; cache hits skip it.
std::recursive_mutex& itemLock() {
  // Recursive because saveEmail, saveSyncKey and deleteSyncKey hold it while calling methods that
  // may take it again.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

// Step one of every read and write: the protection change, once per process when it succeeds.
void ensureMigrated() {
  auto& state = migrationState();
  // Held during the whole change, so other threads wait for its outcome instead of starting a
  // second one. The mutex is not recursive: migrateToThisDeviceOnlyIfNeeded must not call loadData
  // or saveData, which would come back here.
  std::lock_guard lock(state.lock);
  // A failed change does not stop the caller's read or write. completed stays false, and the next
  // read or write that reaches the keychain tries again.
  if (!state.completed) state.completed = KeychainHelper::migrateToThisDeviceOnlyIfNeeded();
}

// Writes a Boolean setting only when it changes: every write rewrites the settings file, and
// sync-key loads and refresh-token saves are frequent.
void setFlag(const std::string& key, bool value) {
  auto& store = settings();
  auto current = store.object(key);
  // A missing setting, or one that is not a Boolean, falls through and is written.
  if (current && current->as<bool>() && *current->as<bool>() == value) return;
  store.set(key, value);
}

void removeFlag(const std::string& key) {
  auto& store = settings();
  if (store.contains(key)) store.remove(key);
}

crypto::SymmetricKey keyFromItemBytes(crypto::SecretBytes bytes) {
  auto key = crypto::SymmetricKey::fromBytes(std::move(bytes));
  // Bytes that do not form a key become unexpectedData, so callers see the same exception type as
  // for keychain failures.
  if (!key.ok()) throw KeychainError::unexpectedData();
  return std::move(key).value();
}

}  // namespace

void KeychainHelper::configure(std::shared_ptr<KeychainBackend> newBackend,
                               runtime::SettingsStore& newSettings) {
  {
    // The three locks are taken one after another, never nested. The protection change holds its
    // own lock while it takes this mutex through settings() and backend(), so holding them here in
    // the opposite order could deadlock.
    auto& env = environment();
    std::lock_guard lock(env.mutex);
    env.backend = std::move(newBackend);
    env.settings = &newSettings;
  }
  {
    auto& state = migrationState();
    std::lock_guard lock(state.lock);
    state.completed = false;
  }
  auto& c = cache();
  std::lock_guard lock(c.lock);
  c.stringValues.clear();
  c.dataValues.clear();
}

// Building blocks.

bool KeychainHelper::keychainServiceIsTestService() {
  // getenv needs a terminated C string, which a string_view does not promise; hence the temporary
  // std::string. A variable set to an empty value also counts as present.
  return std::getenv(std::string(kTestHostVariable).c_str()) != nullptr;
}

std::string KeychainHelper::serviceName() {
  std::string name(kBundleIdentifier);
  if (keychainServiceIsTestService()) name += ".tests";
  return name;
}

std::string KeychainHelper::accessGroup() {
  std::string group(kTeamIdentifier);
  group += '.';
  group += kBundleIdentifier;
  return group;
}

KeychainQuery KeychainHelper::scopedQuery(KeychainQuery query) {
  // Inside the test host the query stays without an access group and so matches items of any
  // group; there the ".tests" service name keeps the items apart.
  if (!keychainServiceIsTestService()) {
    query.useDataProtectionKeychain = true;
    query.accessGroup = accessGroup();
  }
  return query;
}

bool KeychainHelper::migrateToThisDeviceOnlyIfNeeded() {
  // Returns before touching the settings, so a test run does not mark the change as done.
  if (keychainServiceIsTestService()) return true;
  auto& store = settings();
  const std::string migratedKey(kMigratedSetting);
  if (store.boolValue(migratedKey)) return true;

  auto keychain = backend();
  const std::string service = serviceName();
  // The account is left absent on purpose: this lists every item of the service in the access
  // group.
  KeychainListResult listed = keychain->copyAll(scopedQuery(KeychainQuery{service, std::nullopt, std::nullopt, false}));
  // With no items there is nothing to rewrite, and every later add already uses the wanted
  // accessibility, so the change counts as done for good.
  if (listed.status == kKeychainItemNotFound) {
    store.set(migratedKey, true);
    return true;
  }
  // A locked keychain or an unreadable listing proves nothing about the items. The setting stays
  // unset so that a later call tries again.
  if (listed.status != kKeychainSuccess || !listed.items) return false;

  bool failed = false;
  for (const KeychainItem& item : *listed.items) {
    // Without an account the item cannot be addressed alone: a query with an absent account
    // matches every item of the service, and an update would give them all this one value.
    if (!item.account) {
      failed = true;
      continue;
    }
    // Checked before the data, so an item that already has the wanted accessibility is no failure
    // even if its bytes could not be read. An absent accessibility compares unequal and is
    // rewritten.
    if (item.accessible == kAccessibleAfterFirstUnlockThisDeviceOnly) continue;
    if (!item.data) {
      failed = true;
      continue;
    }
    OSStatus status = keychain->update(scopedQuery(KeychainQuery{service, *item.account, std::nullopt, false}),
                                       item.data->span(), kAccessibleAfterFirstUnlockThisDeviceOnly);
    // The loop goes on after a failure. If the second of three items fails, the first and third
    // are still rewritten, and the next attempt skips them as already changed.
    if (status != kKeychainSuccess) failed = true;
  }
  if (failed) return false;
  store.set(migratedKey, true);
  return true;
}

crypto::SecretBytes KeychainHelper::loadData(std::string_view account) {
  ensureMigrated();
  // Goes to the keychain on each call and leaves the cache alone. Callers that cache the result
  // hold itemLock around both steps.
  KeychainCopyResult result = backend()->copyData(scopedQuery(baseQuery(account)));
  switch (result.status) {
    case kKeychainSuccess:
      if (!result.data) throw KeychainError::unexpectedData();
      return std::move(*result.data);
    case kKeychainItemNotFound:
      throw KeychainError::noData();
    case kKeychainInteractionNotAllowed:
      throw KeychainError::interactionNotAllowed();
    default:
      throw KeychainError::unhandledError(result.status);
  }
}

std::string KeychainHelper::loadString(std::string_view account) {
  // The temporary SecretBytes lives until the end of the statement, long enough for its view to be
  // copied. The returned string is an ordinary copy.
  return std::string(loadSecretString(account).view());
}

crypto::SecretBytes KeychainHelper::loadSecretString(std::string_view account) {
  if (auto hit = cached(account, true)) return std::move(*hit);
  std::lock_guard item(itemLock());
  // Another thread may have loaded or saved the value while this one waited for the lock; the
  // second look saves a keychain call.
  if (auto hit = cached(account, true)) return std::move(*hit);
  crypto::SecretBytes bytes = loadData(account);
  // Checked before caching, so a cache hit never needs validating again.
  if (!isValidUtf8(bytes.view())) throw KeychainError::unexpectedData();
  cacheText(account, bytes.clone());
  return bytes;
}

void KeychainHelper::saveData(std::span<const std::uint8_t> bytes, std::string_view account) {
  ensureMigrated();
  auto keychain = backend();
  KeychainQuery query = scopedQuery(baseQuery(account));
  // Tries the add first and updates only on a duplicate, which avoids a separate existence check
  // that could be out of date by the time of the write.
  OSStatus status = keychain->add(query, bytes, kAccessibleAfterFirstUnlockThisDeviceOnly);
  if (status == kKeychainDuplicateItem) {
    status = keychain->update(query, bytes, kAccessibleAfterFirstUnlockThisDeviceOnly);
    // Deleted by someone else between the add and the update: add it after all.
    if (status == kKeychainItemNotFound) {
      status = keychain->add(query, bytes, kAccessibleAfterFirstUnlockThisDeviceOnly);
    }
  }
  // The add is repeated only once. If another process has put the item back by then, the duplicate
  // status -25299 ends up here as an unhandledError.
  if (status != kKeychainSuccess) throw KeychainError::unhandledError(status);
}

void KeychainHelper::saveString(std::string_view text, std::string_view account) {
  if (!isValidUtf8(text)) throw KeychainError::encodingError();
  crypto::SecretBytes bytes = crypto::SecretBytes::fromText(text);
  std::lock_guard item(itemLock());
  saveData(bytes.span(), account);
  // Reached only when saveData did not throw; after a failed write the cache keeps what it held
  // before.
  cacheText(account, std::move(bytes));
}

void KeychainHelper::deleteItem(std::string_view account) {
  std::lock_guard item(itemLock());
  // The protection change is not run first: the query carries no accessibility, so the item
  // matches whatever value it has.
  OSStatus status = backend()->remove(scopedQuery(baseQuery(account)));
  // On a real failure the throw comes before uncache, so the value may still be served from
  // memory. A missing item does reach uncache, which drops a copy left over from an item another
  // process deleted.
  if (status != kKeychainSuccess && status != kKeychainItemNotFound) {
    throw KeychainError::unhandledError(status);
  }
  uncache(account);
}

// Texts.

std::string KeychainHelper::loadUserId() { return loadString(kUserIdAccount); }
void KeychainHelper::saveUserId(std::string_view userId) { saveString(userId, kUserIdAccount); }

std::string KeychainHelper::loadDeviceId() { return loadString(kDeviceIdAccount); }
void KeychainHelper::saveDeviceId(std::string_view deviceId) { saveString(deviceId, kDeviceIdAccount); }
void KeychainHelper::deleteDeviceId() { deleteItem(kDeviceIdAccount); }

crypto::SecretBytes KeychainHelper::loadDeviceKeySecret(std::string_view deviceId) {
  // The joined name is a temporary that outlives the call it is passed to; the cache stores its
  // own string as the key.
  return loadSecretString(joined(kDeviceKeyPrefix, deviceId));
}
std::string KeychainHelper::loadDeviceKey(std::string_view deviceId) {
  return std::string(loadDeviceKeySecret(deviceId).view());
}
void KeychainHelper::saveDeviceKey(std::string_view privateKey, std::string_view deviceId) {
  saveString(privateKey, joined(kDeviceKeyPrefix, deviceId));
}
void KeychainHelper::deleteDeviceKey(std::string_view deviceId) {
  deleteItem(joined(kDeviceKeyPrefix, deviceId));
}

crypto::SecretBytes KeychainHelper::loadAccessTokenSecret() {
  // Tested before the cache, so a token already in memory is withheld too. saveAccessToken does
  // not clear the flag; saveRefreshToken does.
  if (refreshCredentialRejectedFlag()) throw KeychainError::noData();
  return loadSecretString(kAccessTokenAccount);
}
std::string KeychainHelper::loadAccessToken() { return std::string(loadAccessTokenSecret().view()); }
void KeychainHelper::saveAccessToken(std::string_view token) { saveString(token, kAccessTokenAccount); }
void KeychainHelper::deleteAccessToken() { deleteItem(kAccessTokenAccount); }

crypto::SecretBytes KeychainHelper::loadRefreshTokenSecret() {
  if (refreshCredentialRejectedFlag()) throw KeychainError::noData();
  return loadSecretString(kRefreshTokenAccount);
}
std::string KeychainHelper::loadRefreshToken() { return std::string(loadRefreshTokenSecret().view()); }

void KeychainHelper::saveRefreshToken(std::string_view token) {
  // credentialLock comes before the item lock that saveString takes; the opposite order could
  // deadlock with another thread.
  std::lock_guard lock(credentialLock());
  saveString(token, kRefreshTokenAccount);
  // Cleared only after the new token is stored. If the save throws, the flag stays and keeps
  // hiding the old tokens.
  clearRefreshCredentialRejectedFlag();
}

void KeychainHelper::deleteRefreshToken() {
  std::lock_guard lock(credentialLock());
  deleteItem(kRefreshTokenAccount);
}

std::string KeychainHelper::loadAppleUserIdentifier() { return loadString(kAppleUserIdAccount); }
void KeychainHelper::saveAppleUserIdentifier(std::string_view identifier) {
  saveString(identifier, kAppleUserIdAccount);
}

std::optional<std::string> KeychainHelper::loadEmail() {
  if (auto hit = cachedText(kAppleEmailAccount)) return hit;
  std::lock_guard item(itemLock());
  if (auto hit = cachedText(kAppleEmailAccount)) return hit;
  crypto::SecretBytes bytes;
  try {
    bytes = loadData(kAppleEmailAccount);
  } catch (const KeychainError& error) {
    // Only a missing item means "no email"; a locked keychain and other failures still reach the
    // caller. The absence is not cached, so the next call asks the keychain again.
    if (error.kind() == KeychainError::Kind::noData) return std::nullopt;
    throw;
  }
  if (!isValidUtf8(bytes.view())) return std::nullopt;
  // Copied out before bytes is moved into the cache on the next line.
  std::string text(bytes.view());
  cacheText(kAppleEmailAccount, std::move(bytes));
  return text;
}

void KeychainHelper::saveEmail(std::optional<std::string_view> email) {
  // Covers both the delete and the save, so a loadEmail on another thread that misses the cache
  // waits instead of finding the gap between them.
  std::lock_guard item(itemLock());
  deleteItem(kAppleEmailAccount);
  if (email) saveString(*email, kAppleEmailAccount);
}

void KeychainHelper::deleteTokens() {
  {
    std::lock_guard lock(credentialLock());
    // A failure on the second account, for example, leaves "access-token" deleted and the other
    // four in place, and the throw skips the flag's removal below. The device id, device keys and
    // sync keys are not in the list and survive.
    for (std::string_view account : {kAccessTokenAccount, kRefreshTokenAccount, kUserIdAccount,
                                     kAppleUserIdAccount, kAppleEmailAccount}) {
      deleteItem(account);
    }
  }
  clearRefreshCredentialRejectedFlag();
}

// Keys.

crypto::SymmetricKey KeychainHelper::loadSyncKey(std::string_view userId) {
  const std::string account = joined(kSyncKeyPrefix, userId);
  const std::string presence = joined(kSyncKeyPresentPrefix, userId);
  if (auto hit = cachedData(account)) {
    // The setting is refreshed on a cache hit as well, in case it was changed or removed since the
    // key was cached; setFlag writes nothing when it is already true.
    setFlag(presence, true);
    return keyFromItemBytes(std::move(*hit));
  }
  std::lock_guard item(itemLock());
  if (auto hit = cachedData(account)) {
    setFlag(presence, true);
    return keyFromItemBytes(std::move(*hit));
  }
  crypto::SecretBytes bytes;
  try {
    bytes = loadData(account);
  } catch (const KeychainError& error) {
    // Only a definite "not found" records false. A locked keychain says nothing about the key, so
    // the earlier record stays.
    if (error.kind() == KeychainError::Kind::noData) setFlag(presence, false);
    throw;
  }
  // Throws on bytes of the wrong length before anything is cached or flagged. The bytes move into
  // the key, which is why the cache gets a clone of the key's secret.
  crypto::SymmetricKey key = keyFromItemBytes(std::move(bytes));
  cacheData(account, key.secret().clone());
  setFlag(presence, true);
  return key;
}

void KeychainHelper::saveSyncKey(const crypto::SymmetricKey& key, std::string_view userId) {
  const std::string account = joined(kSyncKeyPrefix, userId);
  std::lock_guard item(itemLock());
  // The write comes first: if it throws, neither the cache nor the presence setting claims a key
  // that was not stored.
  saveData(key.bytes(), account);
  cacheData(account, key.secret().clone());
  setFlag(joined(kSyncKeyPresentPrefix, userId), true);
}

void KeychainHelper::deleteSyncKey(std::string_view userId) {
  std::lock_guard item(itemLock());
  deleteItem(joined(kSyncKeyPrefix, userId));
  // Removes the setting instead of writing false, so cachedSyncKeyPresence answers nullopt after a
  // deliberate delete and false only after a load found nothing.
  removeFlag(joined(kSyncKeyPresentPrefix, userId));
}

crypto::SymmetricKey KeychainHelper::loadPendingSyncKey(std::string_view userId) {
  // Pending keys bypass the memory cache and the presence setting; each load asks the keychain and
  // checks the length again.
  return keyFromItemBytes(loadData(joined(kPendingSyncKeyPrefix, userId)));
}
void KeychainHelper::savePendingSyncKey(const crypto::SymmetricKey& key, std::string_view userId) {
  saveData(key.bytes(), joined(kPendingSyncKeyPrefix, userId));
}
void KeychainHelper::deletePendingSyncKey(std::string_view userId) {
  deleteItem(joined(kPendingSyncKeyPrefix, userId));
}

std::optional<bool> KeychainHelper::cachedSyncKeyPresence(std::string_view userId) {
  auto value = settings().object(joined(kSyncKeyPresentPrefix, userId));
  if (!value) return std::nullopt;
  // A setting of another type is treated as never recorded.
  if (const bool* b = value->as<bool>()) return *b;
  return std::nullopt;
}

crypto::SecretBytes KeychainHelper::loadAgentAccessSigningKey(std::string_view userId) {
  return loadData(joined(kAgentAccessSigningKeyPrefix, userId));
}
void KeychainHelper::saveAgentAccessSigningKey(std::span<const std::uint8_t> key,
                                               std::string_view userId) {
  saveData(key, joined(kAgentAccessSigningKeyPrefix, userId));
}
void KeychainHelper::deleteAgentAccessSigningKey(std::string_view userId) {
  deleteItem(joined(kAgentAccessSigningKeyPrefix, userId));
}
crypto::SecretBytes KeychainHelper::loadAgentAccessBundleKey() {
  return loadData(kAgentAccessBundleKeyAccount);
}
void KeychainHelper::saveAgentAccessBundleKey(std::span<const std::uint8_t> key) {
  saveData(key, kAgentAccessBundleKeyAccount);
}
void KeychainHelper::deleteAgentAccessBundleKey() { deleteItem(kAgentAccessBundleKeyAccount); }

void KeychainHelper::deleteAgentAccessKeys(std::string_view userId) {
  // If this throws, the shared bundle key is not touched.
  deleteAgentAccessSigningKey(userId);
  deleteAgentAccessBundleKey();
}

// Lists.

std::vector<std::string> KeychainHelper::loadPendingSignOuts() {
  crypto::SecretBytes bytes;
  try {
    bytes = loadData(kPendingSignOutsAccount);
  } catch (const KeychainError& error) {
    if (error.kind() == KeychainError::Kind::noData) return {};
    throw;
  }
  // Without exceptions a syntax error yields a discarded value, which the next check turns into
  // KeychainJSONError.
  auto json = nlohmann::json::parse(bytes.view(), nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_array()) {
    throw KeychainJSONError("The pending sign-outs item is not a JSON array of strings.");
  }
  std::vector<std::string> items;
  items.reserve(json.size());
  for (const auto& element : json) {
    // One element of another type rejects the whole list: ["a", 1] throws instead of returning
    // just "a".
    if (!element.is_string()) {
      throw KeychainJSONError("The pending sign-outs item is not a JSON array of strings.");
    }
    items.push_back(element.get<std::string>());
  }
  return items;
}

void KeychainHelper::savePendingSignOuts(const std::vector<std::string>& items) {
  // Nothing is stored for an empty list; loadPendingSignOuts reads the missing item back as empty.
  if (items.empty()) {
    deleteItem(kPendingSignOutsAccount);
    return;
  }
  std::string encoded;
  try {
    // Two entries a and b become the nine bytes ["a","b"]. dump() throws on a string that is not
    // valid UTF-8, and that happens before the keychain is touched, so the stored list stays.
    encoded = nlohmann::json(items).dump();
  } catch (const nlohmann::json::exception&) {
    throw KeychainJSONError("The pending sign-outs could not be encoded as JSON.");
  }
  saveData(std::span(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size()),
           kPendingSignOutsAccount);
}

// Flags.

bool KeychainHelper::refreshCredentialRejectedFlag() {
  // The service name is part of the setting's name, so the test host has a flag of its own.
  return settings().boolValue(joined(kRefreshRejectedPrefix, serviceName()));
}
void KeychainHelper::setRefreshCredentialRejectedFlag() {
  settings().set(joined(kRefreshRejectedPrefix, serviceName()), true);
}
void KeychainHelper::clearRefreshCredentialRejectedFlag() {
  removeFlag(joined(kRefreshRejectedPrefix, serviceName()));
}

std::recursive_mutex& KeychainHelper::credentialLock() {
  // Recursive so that a caller already holding it can call saveRefreshToken, deleteRefreshToken or
  // deleteTokens, which lock it again.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

}  // namespace pandrel
