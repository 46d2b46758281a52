// libFuzzer target over the stored device-key item: whatever bytes it holds, the key pair comes
// back well formed (88 and 44 characters, the public key d·G), never a crash. An item that is the
// standard base64 of a valid scalar is kept as it is; any other is replaced by the new key's text.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "account/pairing_service.h"
#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "crypto/encoding.h"
#include "crypto/p256.h"
#include "runtime/settings_store.h"

namespace {

pandrel::runtime::SettingsStore& settings() {
  static auto* store = [] {
    char pattern[] = "/tmp/pandrel-device-key-fuzz.XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    auto* s = new pandrel::runtime::SettingsStore(std::filesystem::path(pattern) / "settings.json");
    s->set("keychain-this-device-only-migrated", true);
    return s;
  }();
  return *store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pandrel;
  auto backend = std::make_shared<InMemoryKeychainBackend>();
  KeychainHelper::configure(backend, settings());
  const std::vector<std::uint8_t> bytes(data, data + size);
  backend->plant({KeychainHelper::serviceName(), "device-key-MAC", KeychainHelper::accessGroup(), true,
                  std::string(kAccessibleAfterFirstUnlockThisDeviceOnly), bytes});

  const auto pair = account::PairingService::generateOrLoadDeviceKeypair("MAC");
  if (pair.deviceId != "MAC" || pair.publicKeyBase64.size() != 88 || pair.privateKeyBase64.size() != 44) std::abort();
  const auto scalar = crypto::base64_decode(pair.privateKeyBase64);
  const auto point = crypto::base64_decode(pair.publicKeyBase64);
  if (!scalar || !point) std::abort();
  const auto key = crypto::P256PrivateKey::from_raw(*scalar);
  if (!key.ok() || !std::equal(point->begin(), point->end(), key->public_key().x963().begin(),
                               key->public_key().x963().end())) {
    std::abort();
  }

  const std::string text(bytes.begin(), bytes.end());
  const auto given = crypto::base64_decode(text);
  const bool usable = given && crypto::P256PrivateKey::from_raw(*given).ok();
  if (usable != (pair.privateKeyBase64 == text)) std::abort();
  const auto stored = backend->item(KeychainHelper::serviceName(), "device-key-MAC");
  if (!stored || !stored->data ||
      std::string(stored->data->begin(), stored->data->end()) != pair.privateKeyBase64) {
    std::abort();
  }
  return 0;
}
