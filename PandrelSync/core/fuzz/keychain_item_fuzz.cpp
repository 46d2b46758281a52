// Feeds arbitrary item bytes to the keychain readers: texts (strict UTF-8), the optional e-mail,
// the pending sign-outs (a JSON array of strings) and the sync key (exactly 32 bytes). None may
// crash; what is refused must not be cached, and what is accepted must read back the same.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/fuzz/keychain_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pandrel;
  const std::vector<std::uint8_t> bytes(data, data + size);
  auto backend = fuzzing::keychainHolding(bytes, {"user-id", "apple-email", "pending-sign-outs", "sync-key-u"});

  for (int round = 0; round < 2; ++round) {
    try {
      if (KeychainHelper::loadUserId() != std::string(bytes.begin(), bytes.end())) std::abort();
    } catch (const KeychainError& error) {
      if (error.kind() != KeychainError::Kind::unexpectedData) std::abort();
    }
    if (auto email = KeychainHelper::loadEmail()) {
      if (*email != std::string(bytes.begin(), bytes.end())) std::abort();
    }
    try {
      for (const auto& item : KeychainHelper::loadPendingSignOuts()) (void)item.size();
    } catch (const KeychainJSONError&) {
    }
    try {
      auto key = KeychainHelper::loadSyncKey("u");
      if (key.bytes().size() != 32 || size != 32) std::abort();
    } catch (const KeychainError& error) {
      if (error.kind() != KeychainError::Kind::unexpectedData || size == 32) std::abort();
    }
  }
  // Refused bytes were read from the keychain both times; accepted ones only once.
  if (backend->calls(InMemoryKeychainBackend::Operation::copyData, "sync-key-u") != (size == 32 ? 1u : 2u)) {
    std::abort();
  }
  return 0;
}
