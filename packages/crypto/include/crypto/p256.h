// P-256 (secp256r1) key-agreement keys and ECDH.
//
// Forms:
//   private key, raw:      the 32-byte big-endian scalar d, 1 <= d < n
//   public key, X9.63:     65 bytes, 0x04 then X and Y (32 bytes each, big-endian), the uncompressed point
//   public key, raw:       64 bytes, X then Y (the X9.63 form without its leading 0x04)
//   shared secret:         the 32-byte X coordinate of d * Q (SEC 1 ECDH), to be fed to a KDF
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "crypto/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace pandrel::crypto {

inline constexpr std::size_t kP256PrivateKeySize = 32;
inline constexpr std::size_t kP256X963Size = 65;
inline constexpr std::size_t kP256RawPublicKeySize = 64;
inline constexpr std::size_t kP256SharedSecretSize = 32;

using P256SharedSecret = std::array<std::uint8_t, kP256SharedSecretSize>;

// A P-256 public key. Copies share one immutable OpenSSL key; safe to use from several threads.
class P256PublicKey {
 public:
  // Parses the X9.63 uncompressed form. Anything else (other lengths, a compressed or hybrid prefix,
  // a point not on the curve) is InvalidKey.
  static Result<P256PublicKey> from_x963(std::span<const std::uint8_t> bytes);
  // Parses the 64-byte raw form (X then Y); failures as for from_x963.
  static Result<P256PublicKey> from_raw(std::span<const std::uint8_t> bytes);

  const std::array<std::uint8_t, kP256X963Size>& x963() const { return x963_; }
  std::array<std::uint8_t, kP256RawPublicKeySize> raw() const;

  bool operator==(const P256PublicKey& other) const { return x963_ == other.x963_; }

 private:
  friend class P256PrivateKey;
  P256PublicKey() = default;
  std::shared_ptr<EVP_PKEY> key_;
  std::array<std::uint8_t, kP256X963Size> x963_{};
};

// A P-256 private key with its public key. Keeps its own copy of the scalar and wipes it when
// destroyed. Move-only; const operations may run on several threads at once.
class P256PrivateKey {
 public:
  // A fresh key from the operating system's random source.
  static Result<P256PrivateKey> generate();
  // A fresh key whose public point has a compact representation: its Y is the smaller of the two
  // values Y and p - Y, so X alone identifies the point.
  static Result<P256PrivateKey> generate_compact_representable();
  // The key of a raw 32-byte scalar; a wrong length, zero, or a value not below the group order is
  // InvalidKey.
  static Result<P256PrivateKey> from_raw(std::span<const std::uint8_t> scalar);

  ~P256PrivateKey();
  P256PrivateKey(P256PrivateKey&&) noexcept;
  P256PrivateKey& operator=(P256PrivateKey&&) noexcept;
  P256PrivateKey(const P256PrivateKey&) = delete;
  P256PrivateKey& operator=(const P256PrivateKey&) = delete;

  // The 32-byte scalar, valid while this key lives. Copies of it are the copier's to wipe.
  const std::array<std::uint8_t, kP256PrivateKeySize>& raw() const { return raw_; }
  const P256PublicKey& public_key() const { return public_key_; }

  // ECDH with a peer's public key: the shared X coordinate. Both sides of a pair get the same bytes.
  Result<P256SharedSecret> shared_secret_from_key_agreement(const P256PublicKey& peer) const;

 private:
  P256PrivateKey() = default;
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_{nullptr, nullptr};
  std::array<std::uint8_t, kP256PrivateKeySize> raw_{};
  P256PublicKey public_key_;
};

}  // namespace pandrel::crypto
