// What the fuzz targets over keychain items share: a fresh in-memory keychain per input, with the
// one-time protection change already done, holding the input's bytes under the given accounts.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "runtime/settings_store.h"

namespace pandrel::fuzzing {

// One settings store for the whole run, in a folder of its own.
inline runtime::SettingsStore& keychainFuzzSettings() {
  static auto* store = [] {
    char pattern[] = "/tmp/pandrel-keychain-fuzz.XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    auto* s = new runtime::SettingsStore(std::filesystem::path(pattern) / "settings.json");
    s->set("keychain-this-device-only-migrated", true);
    return s;
  }();
  return *store;
}

// A new keychain for KeychainHelper in which every account of `accounts` holds `bytes`.
inline std::shared_ptr<InMemoryKeychainBackend> keychainHolding(const std::vector<std::uint8_t>& bytes,
                                                                std::initializer_list<const char*> accounts) {
  auto backend = std::make_shared<InMemoryKeychainBackend>();
  KeychainHelper::configure(backend, keychainFuzzSettings());
  for (const char* account : accounts) {
    backend->plant({KeychainHelper::serviceName(), account, KeychainHelper::accessGroup(), true,
                    std::string(kAccessibleAfterFirstUnlockThisDeviceOnly), bytes});
  }
  return backend;
}

}  // namespace pandrel::fuzzing
