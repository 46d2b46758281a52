// A keychain in memory, for tests: items as the Secret Service would keep them, a lock switch,
// failures switched on per operation and account, and counters of the calls made.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/keychain_backend.h"

namespace pandrel {

class InMemoryKeychainBackend final : public KeychainBackend {
 public:
  enum class Operation { add, update, copyData, copyAll, remove };

  struct StoredItem {
    std::string service;
    std::optional<std::string> account;  // absent only for items planted by tests
    std::optional<std::string> accessGroup;
    bool dataProtectionKeychain = false;
    std::string accessible;
    std::optional<std::vector<std::uint8_t>> data;  // absent: a value that is not bytes
  };

  OSStatus add(const KeychainQuery& query, std::span<const std::uint8_t> data,
               std::string_view accessible) override;
  OSStatus update(const KeychainQuery& query, std::span<const std::uint8_t> data,
                  std::string_view accessible) override;
  KeychainCopyResult copyData(const KeychainQuery& query) override;
  KeychainListResult copyAll(const KeychainQuery& query) override;
  OSStatus remove(const KeychainQuery& query) override;

  // While locked every call answers kKeychainInteractionNotAllowed and changes nothing.
  void setLocked(bool locked);
  // Makes `operation` answer `status` without doing anything, for calls about `account` (every
  // call when absent; copyAll has no account), `times` times or, with nullopt, until cleared.
  void fail(Operation operation, std::optional<std::string> account, OSStatus status,
            std::optional<int> times = std::nullopt);
  void clearFailures();
  // copyAll answers success with something that is not a list of items.
  void setListIsMalformed(bool malformed);

  // Calls made (failed ones included), per operation, for one account or all of them.
  std::size_t calls(Operation operation, std::optional<std::string> account = std::nullopt) const;
  std::size_t totalCalls() const;
  // The accounts of the calls of `operation`, in the order they were made.
  std::vector<std::optional<std::string>> accountsCalled(Operation operation) const;
  void resetCounters();

  // Places an item as an earlier version of the program, or another program, could have left it.
  void plant(StoredItem item);
  std::vector<StoredItem> items() const;
  // The item of `account` under `service`, if exactly one matches regardless of access group.
  std::optional<StoredItem> item(const std::string& service, const std::string& account) const;

 private:
  struct Failure {
    Operation operation;
    std::optional<std::string> account;
    OSStatus status;
    std::optional<int> remaining;
  };
  struct Call {
    Operation operation;
    std::optional<std::string> account;
  };

  // Records the call and answers a switched-on failure or the lock, if any.
  std::optional<OSStatus> enterLocked(Operation operation, const KeychainQuery& query);
  static bool matches(const StoredItem& item, const KeychainQuery& query);

  mutable std::mutex mutex_;
  std::vector<StoredItem> items_;
  std::vector<Failure> failures_;
  std::vector<Call> calls_;
  bool locked_ = false;
  bool listMalformed_ = false;
};

}  // namespace pandrel
