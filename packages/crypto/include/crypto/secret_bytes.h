// Bytes that must not outlive their use: keys, tokens, private key texts.
//
// SecretBytes owns one heap block of exactly size() bytes, allocated with OPENSSL_malloc. The block
// is overwritten with OPENSSL_cleanse before it goes back to the allocator, whenever that happens:
// on destruction, on clear(), on assignment over it, and when append() grows the value (the bytes
// are moved to a new block and the old one is wiped, so growth never leaves a copy behind the way a
// reallocating std::vector or std::string would). Moving hands the block over without copying it;
// the moved-from object is empty and may be reused.
//
// Copies are explicit (clone()), so every copy of a secret is visible in the code. Whatever a caller
// copies out of data() or view() (into a std::string, a std::vector, a protocol buffer) is the
// caller's to wipe.
//
// Equality compares in constant time for equal sizes (CRYPTO_memcmp); sizes themselves are not
// secret. One object is used by one thread at a time; const members may be called from several
// threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pandrel::crypto {

class SecretBytes {
 public:
  SecretBytes() = default;
  // `size` zero bytes.
  explicit SecretBytes(std::size_t size);
  // A copy of `bytes`.
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  // A copy of the text's bytes (for UTF-8 tokens and identifiers).
  static SecretBytes fromText(std::string_view text);

  ~SecretBytes();
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes clone() const;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The bytes; valid until this object is changed, moved from or destroyed. nullptr when empty.
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  // The same bytes as characters (a text secret's UTF-8); same lifetime as data().
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data_), size_};
  }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }

  // Adds `bytes` at the end. The value moves to a new block of the new size and the old block is
  // wiped before it is freed. `bytes` may point into this object.
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view text);
  // Wipes and frees the block; the value becomes empty.
  void clear() noexcept;

  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace pandrel::crypto
