/*
 * Owns a heap block of secret bytes that is wiped whenever it is given up. Blocks come from
 * allocate and go back through release, which needs the exact size to wipe them. An empty value
 * has a null pointer and size zero, and moving, clearing and growing all keep that pairing. Copies
 * are made through clone alone, not by assignment between live values.
 */
#include "crypto/secret_bytes.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <utility>

namespace pandrel::crypto {

namespace {

std::uint8_t* allocate(std::size_t size) {
  if (size == 0) return nullptr;
  void* p = OPENSSL_malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(p);
}

void release(std::uint8_t* data, std::size_t size) noexcept {
  // OPENSSL_clear_free runs OPENSSL_cleanse over the block before freeing it.
  if (data != nullptr) OPENSSL_clear_free(data, size);
}

}  // namespace

SecretBytes::SecretBytes(std::size_t size) : data_(allocate(size)), size_(size) {
  if (size_ != 0) std::memset(data_, 0, size_);
}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes)
    : data_(allocate(bytes.size())), size_(bytes.size()) {
  if (size_ != 0) std::memcpy(data_, bytes.data(), size_);
}

SecretBytes SecretBytes::fromText(std::string_view text) {
  return SecretBytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SecretBytes::~SecretBytes() { release(data_, size_); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    release(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretBytes SecretBytes::clone() const { return SecretBytes(span()); }

// Grows into a new block instead of resizing in place, since a realloc could free the old block
// without wiping it. If allocation throws, the object is unchanged.
void SecretBytes::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::size_t grown = size_ + bytes.size();
  // Unsigned addition wraps on overflow, leaving a sum smaller than size_.
  if (grown < size_) throw std::bad_alloc();
  std::uint8_t* next = allocate(grown);
  if (size_ != 0) std::memcpy(next, data_, size_);
  // `bytes` may lie inside the old block, which is still alive here.
  std::memcpy(next + size_, bytes.data(), bytes.size());
  release(data_, size_);
  data_ = next;
  size_ = grown;
}

void SecretBytes::append(std::string_view text) {
  append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                       text.size()));
}

void SecretBytes::clear() noexcept {
  release(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  if (a.size_ != b.size_) return false;
  if (a.size_ == 0) return true;
  // Takes time that depends on the length and not on where the first difference lies.
  return CRYPTO_memcmp(a.data_, b.data_, a.size_) == 0;
}

}  // namespace pandrel::crypto
