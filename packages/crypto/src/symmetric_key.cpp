/*
 * Builds symmetric keys of one fixed size from random bytes or from the caller's bytes, and
 * returns an error instead of a key when the size is wrong or the random source fails.
 */
#include "crypto/symmetric_key.h"

#include <utility>

#include "crypto/random.h"

namespace pandrel::crypto {

namespace {

Error wrong_size() { return Error{ErrorKind::InvalidKey, "symmetric key must be 32 bytes"}; }

}  // namespace

Result<SymmetricKey> SymmetricKey::generate() {
  SecretBytes bytes(kSymmetricKeySize);
  auto filled = random_bytes(bytes.span());
  if (!filled.ok()) return std::move(filled).error();
  return SymmetricKey(std::move(bytes));
}

Result<SymmetricKey> SymmetricKey::fromBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSymmetricKeySize) return wrong_size();
  return SymmetricKey(SecretBytes(bytes));
}

Result<SymmetricKey> SymmetricKey::fromBytes(SecretBytes&& bytes) {
  // Taken over before the size check, so bytes of the wrong size also end with this local.
  SecretBytes owned = std::move(bytes);
  if (owned.size() != kSymmetricKeySize) return wrong_size();
  return SymmetricKey(std::move(owned));
}

}  // namespace pandrel::crypto
