/*
 * Keeps keychain items in a vector and answers add, update, copy, list and remove with keychain
 * status codes, so that callers can be tested without a system keychain. These operations take the
 * mutex and go through enterLocked, which records the call and may end it with a scripted failure
 * or the locked status before any item is touched. Failure rules, the lock and the malformed
 * listing are set from outside and affect later calls. Planting and inspecting items bypass that
 * gate: they are not recorded and work on a locked keychain.
 */
#include "core/keychain_in_memory_backend.h"

#include <string.h>

#include <algorithm>

namespace pandrel {

// An account or group left out of the query matches any item, while one that is given must be
// equal, so an item without an account never matches a named one. The data protection flag is not
// compared.
bool InMemoryKeychainBackend::matches(const StoredItem& item, const KeychainQuery& query) {
  if (item.service != query.service) return false;
  if (query.account && item.account != query.account) return false;
  if (query.accessGroup && item.accessGroup != query.accessGroup) return false;
  return true;
}

// The caller must already hold mutex_. A returned status means the operation has to stop with it;
// nullopt means go on. The call is recorded first, so refused calls count too, and a scripted
// failure wins over the locked status.
std::optional<OSStatus> InMemoryKeychainBackend::enterLocked(Operation operation,
                                                            const KeychainQuery& query) {
  calls_.push_back({operation, query.account});
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->operation != operation) continue;
    if (it->account && it->account != query.account) continue;
    // Copied out because the erase below destroys the rule. With times 1 the counter drops to 0,
    // the rule goes, and this call still fails. A rule without a count stays.
    OSStatus status = it->status;
    if (it->remaining && --*it->remaining <= 0) failures_.erase(it);
    return status;
  }
  if (locked_) return kKeychainInteractionNotAllowed;
  return std::nullopt;
}

namespace {

// A value the backend lets go of is wiped first, as a keychain would: checks of a process's memory
// then see only what the program itself leaves behind.
void wipeData(InMemoryKeychainBackend::StoredItem& item) {
  // explicit_bzero is used because a plain memset on memory about to be freed may be optimised
  // away.
  if (item.data && !item.data->empty()) ::explicit_bzero(item.data->data(), item.data->size());
}

}  // namespace

OSStatus InMemoryKeychainBackend::add(const KeychainQuery& query,
                                      std::span<const std::uint8_t> data,
                                      std::string_view accessible) {
  std::lock_guard lock(mutex_);
  if (auto failed = enterLocked(Operation::add, query)) return *failed;
  // An item cannot be added without an account, although plant can create one.
  if (!query.account) return kKeychainServiceFailure;
  // An item is one per service, account and access group.
  for (const auto& item : items_) {
    // Unlike matches, this compares exactly: a query without a group collides only with an item
    // without a group.
    if (item.service == query.service && item.account == query.account &&
        item.accessGroup == query.accessGroup) {
      return kKeychainDuplicateItem;
    }
  }
  items_.push_back({query.service, query.account, query.accessGroup,
                    query.useDataProtectionKeychain, std::string(accessible),
                    std::vector<std::uint8_t>(data.begin(), data.end())});
  return kKeychainSuccess;
}

OSStatus InMemoryKeychainBackend::update(const KeychainQuery& query,
                                         std::span<const std::uint8_t> data,
                                         std::string_view accessible) {
  std::lock_guard lock(mutex_);
  if (auto failed = enterLocked(Operation::update, query)) return *failed;
  bool found = false;
  for (auto& item : items_) {
    if (!matches(item, query)) continue;
    // Must come before the assignment, which may free the old buffer or leave old bytes beyond a
    // shorter new value.
    wipeData(item);
    item.data = std::vector<std::uint8_t>(data.begin(), data.end());
    item.accessible = std::string(accessible);
    found = true;
  }
  return found ? kKeychainSuccess : kKeychainItemNotFound;
}

KeychainCopyResult InMemoryKeychainBackend::copyData(const KeychainQuery& query) {
  std::lock_guard lock(mutex_);
  if (auto failed = enterLocked(Operation::copyData, query)) return {*failed, std::nullopt};
  for (const auto& item : items_) {
    if (!matches(item, query)) continue;
    KeychainCopyResult result{kKeychainSuccess, std::nullopt};
    // An item without data still gives success, with an empty optional, so callers must check
    // both.
    if (item.data) result.data = crypto::SecretBytes(*item.data);
    return result;
  }
  return {kKeychainItemNotFound, std::nullopt};
}

KeychainListResult InMemoryKeychainBackend::copyAll(const KeychainQuery& query) {
  std::lock_guard lock(mutex_);
  if (auto failed = enterLocked(Operation::copyAll, query)) return {*failed, std::nullopt};
  // Success without a list stands for a malformed answer. An empty search differs: it gives
  // kKeychainItemNotFound.
  if (listMalformed_) return {kKeychainSuccess, std::nullopt};
  std::vector<KeychainItem> found;
  for (const auto& item : items_) {
    if (!matches(item, query)) continue;
    KeychainItem listed{item.account, item.accessible, item.accessGroup, std::nullopt};
    if (item.data) listed.data = crypto::SecretBytes(*item.data);
    found.push_back(std::move(listed));
  }
  if (found.empty()) return {kKeychainItemNotFound, std::nullopt};
  return {kKeychainSuccess, std::move(found)};
}

OSStatus InMemoryKeychainBackend::remove(const KeychainQuery& query) {
  std::lock_guard lock(mutex_);
  if (auto failed = enterLocked(Operation::remove, query)) return *failed;
  // Wiping needs its own pass before the erase, which moves later items over the removed ones and
  // frees their buffers.
  for (auto& item : items_) {
    if (matches(item, query)) wipeData(item);
  }
  auto erased = std::erase_if(items_, [&](const StoredItem& item) { return matches(item, query); });
  return erased > 0 ? kKeychainSuccess : kKeychainItemNotFound;
}

void InMemoryKeychainBackend::setLocked(bool locked) {
  std::lock_guard lock(mutex_);
  locked_ = locked;
}

// Rules are tried in the order they were added. Without an account a rule hits calls for any
// account, and without times it lasts until clearFailures.
void InMemoryKeychainBackend::fail(Operation operation, std::optional<std::string> account,
                                   OSStatus status, std::optional<int> times) {
  std::lock_guard lock(mutex_);
  failures_.push_back({operation, std::move(account), status, times});
}

void InMemoryKeychainBackend::clearFailures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

void InMemoryKeychainBackend::setListIsMalformed(bool malformed) {
  std::lock_guard lock(mutex_);
  listMalformed_ = malformed;
}

// Without an account this counts calls for any account, including those that failed.
std::size_t InMemoryKeychainBackend::calls(Operation operation,
                                           std::optional<std::string> account) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) {
    return c.operation == operation && (!account || c.account == account);
  }));
}

std::size_t InMemoryKeychainBackend::totalCalls() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

std::vector<std::optional<std::string>> InMemoryKeychainBackend::accountsCalled(
    Operation operation) const {
  std::lock_guard lock(mutex_);
  std::vector<std::optional<std::string>> accounts;
  for (const auto& call : calls_) {
    if (call.operation == operation) accounts.push_back(call.account);
  }
  return accounts;
}

// Clears the call record alone; items, failure rules and the lock stay.
void InMemoryKeychainBackend::resetCounters() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// No duplicate check, so planting the same account twice leaves two items.
void InMemoryKeychainBackend::plant(StoredItem item) {
  std::lock_guard lock(mutex_);
  items_.push_back(std::move(item));
}

std::vector<InMemoryKeychainBackend::StoredItem> InMemoryKeychainBackend::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

std::optional<InMemoryKeychainBackend::StoredItem> InMemoryKeychainBackend::item(
    const std::string& service, const std::string& account) const {
  std::lock_guard lock(mutex_);
  std::optional<StoredItem> found;
  for (const auto& item : items_) {
    if (item.service != service || item.account != account) continue;
    // Two items with this service and account, for example in different groups, give nullopt
    // instead of an arbitrary choice.
    if (found) return std::nullopt;
    found = item;
  }
  return found;
}

}  // namespace pandrel
