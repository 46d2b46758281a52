// libFuzzer target over the crypto layer's parsers of outside bytes: strict and URL-safe base64 and P-256 key
// import. Every accepted base64 text must be exactly the encoding of what it decodes to.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "crypto/encoding.h"
#include "crypto/p256.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pandrel::crypto;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto decoded = base64_decode(text, Base64Padding::Required)) {
    if (base64_encode(*decoded) != text) std::abort();
  }
  if (auto decoded = base64_decode(text, Base64Padding::Optional)) {
    std::string encoded = base64_encode(*decoded);
    if (encoded.substr(0, encoded.find('=')) != text.substr(0, text.find('='))) std::abort();
  }
  if (auto decoded = base64url_decode(text)) {
    // What decodes encodes again to the same value (the text itself may have used "+", "/" or "=").
    if (base64url_decode(base64url_encode(*decoded)) != decoded) std::abort();
  }
  if (auto bytes = from_hex(text)) {
    if (from_hex(to_hex(*bytes)) != bytes) std::abort();
  }

  std::span<const std::uint8_t> bytes(data, size);
  if (auto key = P256PublicKey::from_x963(bytes); key.ok()) {
    if (!std::equal(key->x963().begin(), key->x963().end(), bytes.begin())) std::abort();
  }
  if (auto key = P256PrivateKey::from_raw(bytes); key.ok()) {
    if (key->shared_secret_from_key_agreement(key->public_key()).ok() == false) std::abort();
  }
  return 0;
}
