/*
 * Turns 64-bit random words into floats within a range, and supplies those words from the kernel
 * or from a seed. Each float takes exactly one word, which is scaled to a step number and
 * interpolated between the two ends, so the same words give the same floats. The kernel source
 * hands out a buffer of 32 words and refills it when it is used up; the seeded source derives each
 * word from its running state.
 */
#include "core/warp_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <system_error>

namespace pandrel::warp {

namespace {
// A float holds whole numbers up to 2^24 exactly, so the step number converts without rounding.
constexpr std::uint64_t kSteps = std::uint64_t{1} << 24;

// floor(word × (steps + extra) ÷ 2^64): a monotone map of the word onto 0 ... steps − 1 + extra.
std::uint64_t scaled(std::uint64_t word, std::uint64_t count) {
  // The product needs up to 89 bits, hence the 128-bit type. The word 2^63 with a count of 2^24
  // gives 2^23, the middle step.
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(word) * count) >> 64);
}
}  // namespace

float warpUniformClosed(WarpRandomSource& random, float lo, float hi) {
  const auto n = scaled(random.next64(), kSteps + 1);  // 0 ... 2^24
  const float value = lo + (hi - lo) * (static_cast<float>(n) / static_cast<float>(kSteps));
  // Rounding in the interpolation may overshoot an end slightly.
  return value < lo ? lo : (value > hi ? hi : value);
}

float warpUniformHalfOpen(WarpRandomSource& random, float lo, float hi) {
  const auto n = scaled(random.next64(), kSteps);  // 0 ... 2^24 − 1
  const float value = lo + (hi - lo) * (static_cast<float>(n) / static_cast<float>(kSteps));
  if (value >= hi) return std::nextafter(hi, lo);  // rounding must not reach the excluded end
  return value < lo ? lo : value;
}

std::uint64_t SecureWarpRandomSource::next64() {
  if (used_ == buffer_.size()) {
    auto* bytes = reinterpret_cast<unsigned char*>(buffer_.data());
    std::size_t filled = 0;
    const std::size_t size = sizeof(buffer_);
    while (filled < size) {
      const ssize_t got = getrandom(bytes + filled, size - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "getrandom");
      }
      // The kernel may deliver fewer bytes than asked for, so the loop continues behind those
      // already read.
      filled += static_cast<std::size_t>(got);
    }
    // Reset only after a full read; if the read throws, the buffer still counts as used up and the
    // next call starts over.
    used_ = 0;
  }
  return buffer_[used_++];
}

std::uint64_t SeededWarpRandomSource::next64() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace pandrel::warp
