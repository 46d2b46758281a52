// libFuzzer target over the stored device-key item: whatever bytes it holds, the key pair comes
// back well formed (88 and 44 characters, the public key d·G), never a crash. An item that is the
// standard base64 of a valid scalar is kept as it is; any other is replaced by the new key's text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "account/pairing_service.h"
#include "core/fuzz/keychain_fuzz_support.h"
#include "crypto/encoding.h"
#include "crypto/p256.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pandrel;
  const std::vector<std::uint8_t> bytes(data, data + size);
  auto backend = fuzzing::keychainHolding(bytes, {"device-key-MAC"});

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
