// AES-256-GCM (NIST SP 800-38D) with a 96-bit nonce and a detached 16-byte tag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/result.h"

namespace pandrel::crypto {

inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

using AesGcmNonce = std::array<std::uint8_t, kAesGcmNonceSize>;
using AesGcmTag = std::array<std::uint8_t, kAesGcmTagSize>;

struct AesGcmSealedBox {
  AesGcmNonce nonce{};
  std::vector<std::uint8_t> ciphertext;  // as long as the plaintext
  AesGcmTag tag{};
};

// An AES-256 key ready for GCM sealing and opening. The object keeps its own copy of the key and
// wipes it when destroyed. Every call builds its own cipher context, so one keyed object may be used
// by several threads at once. Move-only; a moved-from object may only be destroyed or assigned.
//
// Errors: a key that is not 32 bytes is InvalidKey, a nonce that is not 12 bytes InvalidNonce, a tag
// that is not 16 bytes InvalidTag, a failed authentication AuthenticationFailure.
class Aes256Gcm {
 public:
  static Result<Aes256Gcm> create(std::span<const std::uint8_t> key);

  ~Aes256Gcm();
  Aes256Gcm(Aes256Gcm&& other) noexcept;
  Aes256Gcm& operator=(Aes256Gcm&& other) noexcept;
  Aes256Gcm(const Aes256Gcm&) = delete;
  Aes256Gcm& operator=(const Aes256Gcm&) = delete;

  // Encrypts `data` in place under `nonce`, authenticating `aad` too, and returns the tag.
  // Argument errors leave `data` untouched; a failure of the cipher itself zeroes it, so no mix of
  // plaintext and ciphertext is left behind.
  Result<AesGcmTag> seal_in_place(std::span<std::uint8_t> data, std::span<const std::uint8_t> nonce,
                                  std::span<const std::uint8_t> aad = {}) const;

  // Decrypts `data` in place and checks `tag` over it and `aad`. When the check fails the result is
  // AuthenticationFailure and `data` is zeroed, so unauthenticated plaintext is never left behind.
  Result<void> open_in_place(std::span<std::uint8_t> data, std::span<const std::uint8_t> nonce,
                             std::span<const std::uint8_t> tag,
                             std::span<const std::uint8_t> aad = {}) const;

  // Copies of the above: seal with a fresh random nonce, and open a copy of the ciphertext.
  Result<AesGcmSealedBox> seal(std::span<const std::uint8_t> plaintext,
                               std::span<const std::uint8_t> aad = {}) const;
  Result<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> ciphertext,
                                         std::span<const std::uint8_t> nonce,
                                         std::span<const std::uint8_t> tag,
                                         std::span<const std::uint8_t> aad = {}) const;

  // The combined form: nonce (12 bytes), ciphertext, tag (16 bytes), one after the other.
  // seal_combined draws a fresh random nonce. open_combined fails with InvalidTag when `combined` is
  // shorter than 28 bytes.
  Result<std::vector<std::uint8_t>> seal_combined(std::span<const std::uint8_t> plaintext,
                                                  std::span<const std::uint8_t> aad = {}) const;
  Result<std::vector<std::uint8_t>> open_combined(std::span<const std::uint8_t> combined,
                                                  std::span<const std::uint8_t> aad = {}) const;

 private:
  Aes256Gcm() = default;
  std::array<std::uint8_t, kAes256KeySize> key_{};
};

}  // namespace pandrel::crypto
