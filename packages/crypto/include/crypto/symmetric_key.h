// A 256-bit symmetric key (the sync key, keys derived from it, AES-256-GCM keys).
//
// The key's 32 bytes live in a SecretBytes, so they are wiped when the key is destroyed, assigned
// over or moved from, and every copy is an explicit clone(). A key made by one of the factories
// always holds exactly 32 bytes; a moved-from key holds none (empty() is true) and may only be
// destroyed, assigned or tested with empty().
//
// Equality compares in constant time. One key is used by one thread at a time; const members may
// be called from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/result.h"
#include "crypto/secret_bytes.h"

namespace pandrel::crypto {

inline constexpr std::size_t kSymmetricKeySize = 32;

class SymmetricKey {
 public:
  // A fresh key from the operating system's random source (RandomSourceFailure when it fails).
  static Result<SymmetricKey> generate();
  // A copy of `bytes`; anything but 32 bytes is InvalidKey.
  static Result<SymmetricKey> fromBytes(std::span<const std::uint8_t> bytes);
  // Takes over `bytes` without copying them; anything but 32 bytes is InvalidKey (and `bytes` is
  // wiped all the same).
  static Result<SymmetricKey> fromBytes(SecretBytes&& bytes);

  SymmetricKey(SymmetricKey&&) noexcept = default;
  SymmetricKey& operator=(SymmetricKey&&) noexcept = default;
  SymmetricKey(const SymmetricKey&) = delete;
  SymmetricKey& operator=(const SymmetricKey&) = delete;

  SymmetricKey clone() const { return SymmetricKey(bytes_.clone()); }

  // The raw key bytes (32, or none after a move); valid while this key lives unchanged.
  std::span<const std::uint8_t> bytes() const { return bytes_.span(); }
  const SecretBytes& secret() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }

  friend bool operator==(const SymmetricKey& a, const SymmetricKey& b) {
    return a.bytes_ == b.bytes_;
  }

 private:
  explicit SymmetricKey(SecretBytes bytes) : bytes_(std::move(bytes)) {}
  SecretBytes bytes_;
};

}  // namespace pandrel::crypto
