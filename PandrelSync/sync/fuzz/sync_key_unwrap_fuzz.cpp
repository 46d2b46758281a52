// Feeds arbitrary bytes to SyncKeyManager::unwrapSyncKey. The first byte picks the pairing secret
// (none, empty, or the rest of a fixed text), the rest is the wrapped key. Every input must end in a
// 32-byte key, a SyncKeyExchangeError or a CryptoFailure; anything else escapes and stops the fuzzer.
// A wrap made for the fixed recipient below opens; everything else fails typed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "crypto/encoding.h"
#include "sync/sync_key_manager.h"

namespace {

using pandrel::sync::CryptoFailure;
using pandrel::sync::SyncKeyExchangeError;
using pandrel::sync::SyncKeyManager;

const pandrel::crypto::P256PrivateKey& recipient() {
  static const auto* key = new pandrel::crypto::P256PrivateKey(
      pandrel::crypto::P256PrivateKey::from_raw(
          *pandrel::crypto::from_hex("1fa3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3"))
          .value());
  return *key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::optional<std::string> secret;
  if (data[0] % 3 == 1) secret = "";
  if (data[0] % 3 == 2) secret = "correct horse";
  try {
    const auto key = SyncKeyManager::unwrapSyncKey(std::span(data + 1, size - 1), recipient(), secret);
    if (key.bytes().size() != 32) std::abort();
  } catch (const SyncKeyExchangeError&) {
  } catch (const CryptoFailure&) {
  }
  return 0;
}
