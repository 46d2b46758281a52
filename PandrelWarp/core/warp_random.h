// The warp gallery's source of uniform random draws (tile placement, entrance depths). Production
// uses the system's secure random source; tests and headless runs inject a seeded or scripted one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pandrel::warp {

// Uniform 64-bit words. Used from the main thread only.
class WarpRandomSource {
 public:
  virtual ~WarpRandomSource() = default;
  virtual std::uint64_t next64() = 0;
};

// A float uniform in the closed range lo...hi: one of 2^24 + 1 evenly spaced values, rising with the
// drawn word (0 gives lo, the largest word gives hi).
float warpUniformClosed(WarpRandomSource& random, float lo, float hi);
// A float uniform in lo ≤ x < hi, rising with the drawn word (0 gives lo).
float warpUniformHalfOpen(WarpRandomSource& random, float lo, float hi);

// The kernel's random source (getrandom), read in blocks. Throws std::system_error if the kernel
// refuses (it never does once booted).
class SecureWarpRandomSource final : public WarpRandomSource {
 public:
  std::uint64_t next64() override;

 private:
  std::array<std::uint64_t, 32> buffer_{};
  std::size_t used_ = buffer_.size();
};

// A reproducible stream (SplitMix64) for tests and headless runs.
class SeededWarpRandomSource final : public WarpRandomSource {
 public:
  explicit SeededWarpRandomSource(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next64() override;

 private:
  std::uint64_t state_;
};

}  // namespace pandrel::warp
