/*
 * Encrypts and decrypts with AES-256-GCM through OpenSSL's EVP interface. The cipher work happens
 * in seal_in_place and open_in_place, which overwrite the caller's buffer; seal, seal_combined,
 * open and open_combined copy their input into a new vector and pass it on to those two. The key
 * is copied in by create and cleansed on destruction or when moved from, while each call makes its
 * own cipher context. Sizes are checked before the buffer is touched, and a failure once
 * processing has begun leaves the buffer zeroed.
 */
#include "crypto/aes_gcm.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <climits>

#include "crypto/random.h"
#include "openssl_util.h"

namespace pandrel::crypto {

namespace {

// EVP_*Update takes int lengths; longer buffers go through in pieces.
constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;

// OPENSSL_cleanse is not optimized away, as a memset on memory about to be freed may be. An empty
// span may hold a null pointer, so it is skipped.
void wipe(std::span<std::uint8_t> data) {
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
}

// The EVP init calls take the nonce as a bare pointer and read 12 bytes from it, so a shorter span
// has to be refused first or it would be read past its end.
Result<void> check_nonce(std::span<const std::uint8_t> nonce) {
  if (nonce.size() != kAesGcmNonceSize) {
    return Error{ErrorKind::InvalidNonce, "AES-GCM nonce must be 12 bytes"};
  }
  return {};
}

// Runs the cipher over `data` in place (encrypting or decrypting, as `ctx` was set up) after
// feeding `aad`.
bool process_in_place(EVP_CIPHER_CTX* ctx, std::span<std::uint8_t> data,
                      std::span<const std::uint8_t> aad) {
  int len = 0;
  // A null output pointer marks these bytes as additional data: authenticated, not encrypted. They
  // all have to go in before the first byte of `data`.
  for (std::size_t off = 0; off < aad.size(); off += kMaxUpdate) {
    int n = static_cast<int>(std::min(kMaxUpdate, aad.size() - off));
    if (EVP_CipherUpdate(ctx, nullptr, &len, aad.data() + off, n) != 1) return false;
  }
  for (std::size_t off = 0; off < data.size(); off += kMaxUpdate) {
    // 2.5 GiB runs as pieces of 1, 1 and 0.5 GiB, so n fits an int. Empty data skips the loop, and
    // the tag then authenticates `aad` alone.
    int n = static_cast<int>(std::min(kMaxUpdate, data.size() - off));
    if (EVP_CipherUpdate(ctx, data.data() + off, &len, data.data() + off, n) != 1) return false;
  }
  return true;
}

}  // namespace

Result<Aes256Gcm> Aes256Gcm::create(std::span<const std::uint8_t> key) {
  if (key.size() != kAes256KeySize) {
    return Error{ErrorKind::InvalidKey, "AES-256 key must be 32 bytes"};
  }
  Aes256Gcm cipher;
  std::copy(key.begin(), key.end(), cipher.key_.begin());
  return cipher;
}

Aes256Gcm::~Aes256Gcm() { OPENSSL_cleanse(key_.data(), key_.size()); }

Aes256Gcm::Aes256Gcm(Aes256Gcm&& other) noexcept : key_(other.key_) {
  OPENSSL_cleanse(other.key_.data(), other.key_.size());
}

Aes256Gcm& Aes256Gcm::operator=(Aes256Gcm&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    OPENSSL_cleanse(other.key_.data(), other.key_.size());
  }
  return *this;
}

// Replaces the plaintext with ciphertext of the same length and returns the tag separately. The
// caller must never use a nonce twice under one key: GCM then loses both secrecy and authenticity.
Result<AesGcmTag> Aes256Gcm::seal_in_place(std::span<std::uint8_t> data,
                                           std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> aad) const {
  if (auto checked = check_nonce(nonce); !checked.ok()) return std::move(checked).error();

  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    // The buffer still holds plaintext; once wiped, a caller that overlooks the error cannot send
    // it out as ciphertext.
    wipe(data);
    return detail::library_failure("cipher context");
  }
  AesGcmTag tag{};
  int len = 0;
  // The order is fixed: key and nonce, additional data, data, final, and only then the tag, which
  // is not complete before the final call.
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) == 1 &&
            process_in_place(ctx.get(), data, aad) &&
            EVP_EncryptFinal_ex(ctx.get(), nullptr, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
  if (!ok) {
    wipe(data);
    return detail::library_failure("AES-GCM encryption failed");
  }
  return tag;
}

Result<void> Aes256Gcm::open_in_place(std::span<std::uint8_t> data, std::span<const std::uint8_t> nonce,
                                      std::span<const std::uint8_t> tag,
                                      std::span<const std::uint8_t> aad) const {
  if (auto checked = check_nonce(nonce); !checked.ok()) return checked;
  if (tag.size() != kAesGcmTagSize) {
    return Error{ErrorKind::InvalidTag, "AES-GCM tag must be 16 bytes"};
  }

  detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return detail::library_failure("cipher context");
  // The expected tag is set before decrypting, as OpenSSL requires; the final call checks it.
  AesGcmTag expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()),
                          expected.data()) != 1) {
    return detail::library_failure("AES-GCM decryption failed");
  }
  if (!process_in_place(ctx.get(), data, aad)) {
    // Some pieces may already be decrypted, but nothing has been authenticated, so none of it may
    // stay in the buffer.
    wipe(data);
    return detail::library_failure("AES-GCM decryption failed");
  }
  int len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), nullptr, &len) != 1) {
    wipe(data);
    detail::take_openssl_error(ErrorKind::AuthenticationFailure, "");  // clears the queue
    return Error{ErrorKind::AuthenticationFailure, "AES-GCM authentication failed"};
  }
  return {};
}

Result<AesGcmSealedBox> Aes256Gcm::seal(std::span<const std::uint8_t> plaintext,
                                        std::span<const std::uint8_t> aad) const {
  AesGcmSealedBox box;
  auto nonce = random_array<kAesGcmNonceSize>();
  if (!nonce.ok()) return std::move(nonce).error();
  box.nonce = *nonce;
  // Copied only after the nonce was drawn, so a failing random source leaves no plaintext in
  // `box`.
  box.ciphertext.assign(plaintext.begin(), plaintext.end());
  auto tag = seal_in_place(box.ciphertext, box.nonce, aad);
  if (!tag.ok()) return std::move(tag).error();
  box.tag = *tag;
  return box;
}

Result<std::vector<std::uint8_t>> Aes256Gcm::open(std::span<const std::uint8_t> ciphertext,
                                                  std::span<const std::uint8_t> nonce,
                                                  std::span<const std::uint8_t> tag,
                                                  std::span<const std::uint8_t> aad) const {
  std::vector<std::uint8_t> out(ciphertext.begin(), ciphertext.end());
  auto opened = open_in_place(out, nonce, tag, aad);
  if (!opened.ok()) return std::move(opened).error();
  return out;
}

Result<std::vector<std::uint8_t>> Aes256Gcm::seal_combined(std::span<const std::uint8_t> plaintext,
                                                           std::span<const std::uint8_t> aad) const {
  // Must not be resized while the spans below point into it. For 5 bytes of plaintext the nonce
  // takes 0..11, the body 12..16 and the tag 17..32.
  std::vector<std::uint8_t> out(kAesGcmNonceSize + plaintext.size() + kAesGcmTagSize);
  std::span<std::uint8_t> nonce(out.data(), kAesGcmNonceSize);
  std::span<std::uint8_t> body(out.data() + kAesGcmNonceSize, plaintext.size());
  if (auto drawn = random_bytes(nonce); !drawn.ok()) return std::move(drawn).error();
  std::copy(plaintext.begin(), plaintext.end(), body.begin());
  auto tag = seal_in_place(body, nonce, aad);
  if (!tag.ok()) return std::move(tag).error();
  std::copy(tag->begin(), tag->end(), out.end() - kAesGcmTagSize);
  return out;
}

Result<std::vector<std::uint8_t>> Aes256Gcm::open_combined(std::span<const std::uint8_t> combined,
                                                           std::span<const std::uint8_t> aad) const {
  // Keeps the unsigned subtraction below from wrapping. Exactly 28 bytes is allowed and means an
  // empty body.
  if (combined.size() < kAesGcmNonceSize + kAesGcmTagSize) {
    return Error{ErrorKind::InvalidTag, "AES-GCM combined box is shorter than 28 bytes"};
  }
  auto nonce = combined.first(kAesGcmNonceSize);
  auto tag = combined.last(kAesGcmTagSize);
  auto body = combined.subspan(kAesGcmNonceSize, combined.size() - kAesGcmNonceSize - kAesGcmTagSize);
  return open(body, nonce, tag, aad);
}

}  // namespace pandrel::crypto
