// SHA-256 (FIPS 180-4), one-shot and incremental.
//
// Hashing cannot fail on its input, so these functions return the digest directly. Should OpenSSL
// be unable to provide SHA-256 at all (no memory for a context, a broken installation) they throw
// std::bad_alloc: a condition of the process, not of the data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace pandrel::crypto {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

// A running SHA-256. Feed bytes with update(); finish() returns the digest of everything fed since
// construction (or since the previous finish()) and starts over with an empty input.
// Move-only; one object is used by one thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pandrel::crypto
