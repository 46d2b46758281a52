/*
 * Fills buffers from the kernel's random source and builds version 4 UUIDs on top of it.
 * random_bytes loops until the whole span is written, because getrandom may return fewer bytes
 * than requested or be interrupted by a signal.
 */
#include "crypto/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/encoding.h"

namespace pandrel::crypto {

namespace {
constexpr std::size_t kMaxRequest = 256;
}

Result<void> random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t want = std::min(kMaxRequest, out.size() - done);
    ssize_t got = getrandom(out.data() + done, want, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // A failed call leaves zeros rather than a partly random buffer; errno is saved before this.
      std::fill(out.begin(), out.end(), std::uint8_t{0});
      return Error{ErrorKind::RandomSourceFailure,
                   std::string("random source failed: ") + std::strerror(err)};
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

Result<std::string> uuid_v4() {
  auto bytes = random_array<16>();
  if (!bytes.ok()) return std::move(bytes).error();
  auto& b = *bytes;
  // Keeps the low four bits and sets the high ones: 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10xx
  std::string hex = to_hex(b);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).append(1, '-');
  out.append(hex, 8, 4).append(1, '-');
  out.append(hex, 12, 4).append(1, '-');
  out.append(hex, 16, 4).append(1, '-');
  out.append(hex, 20, 12);
  return out;
}

}  // namespace pandrel::crypto
