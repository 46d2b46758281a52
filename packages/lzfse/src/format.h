// Constants of the LZFSE stream format shared by the encoder and the decoder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pandrel::lzfse::format {

// Block magics, as little-endian 32-bit words of the bytes "bvx$", "bvx-", "bvx1", "bvx2", "bvxn".
inline constexpr std::uint32_t kEndOfStreamMagic = 0x24787662;
inline constexpr std::uint32_t kRawMagic = 0x2d787662;
inline constexpr std::uint32_t kCompressedV1Magic = 0x31787662;
inline constexpr std::uint32_t kCompressedV2Magic = 0x32787662;
inline constexpr std::uint32_t kLzvnMagic = 0x6e787662;

// Fixed header sizes: magic plus fields.
inline constexpr std::size_t kRawHeaderSize = 8;       // magic, n_raw_bytes
inline constexpr std::size_t kLzvnHeaderSize = 12;     // magic, n_raw_bytes, n_payload_bytes
inline constexpr std::size_t kV1HeaderSize = 772;      // the v1 header, padded to 4 bytes
inline constexpr std::size_t kV2FixedHeaderSize = 32;  // magic, n_raw_bytes, three packed words

// Per-block limits of "bvx1"/"bvx2" blocks.
inline constexpr std::uint32_t kLiteralsPerBlock = 40000;
inline constexpr std::uint32_t kMatchesPerBlock = 10000;

// Alphabets and state counts of the four FSE-coded streams.
inline constexpr int kLSymbols = 20;
inline constexpr int kMSymbols = 20;
inline constexpr int kDSymbols = 64;
inline constexpr int kLiteralSymbols = 256;
inline constexpr int kFreqCount = kLSymbols + kMSymbols + kDSymbols + kLiteralSymbols;  // 360
inline constexpr int kLStates = 64;
inline constexpr int kMStates = 64;
inline constexpr int kDStates = 256;
inline constexpr int kLiteralStates = 1024;

inline constexpr std::uint32_t kMaxLValue = 315;
inline constexpr std::uint32_t kMaxMValue = 2359;
inline constexpr std::uint32_t kMaxDValue = 262139;

// Literal lengths: symbols 0..15 are the value itself; 16..19 carry extra bits.
inline constexpr std::array<std::uint8_t, kLSymbols> kLExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                    0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
inline constexpr std::array<std::uint32_t, kLSymbols> kLBaseValue = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                                     10, 11, 12, 13, 14, 15, 16, 20, 28, 60};

// Match lengths: symbols 0..15 are the value itself; 16..19 carry extra bits.
inline constexpr std::array<std::uint8_t, kMSymbols> kMExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                    0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
inline constexpr std::array<std::uint32_t, kMSymbols> kMBaseValue = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                                                     10, 11, 12, 13, 14, 15, 16, 24, 56, 312};

// Distances: 16 groups of 4 symbols; group g has g extra bits and starts at 4 * (2^g - 1).
constexpr std::array<std::uint8_t, kDSymbols> make_d_extra_bits() {
  std::array<std::uint8_t, kDSymbols> bits{};
  for (int s = 0; s < kDSymbols; ++s) bits[s] = static_cast<std::uint8_t>(s / 4);
  return bits;
}
constexpr std::array<std::uint32_t, kDSymbols> make_d_base_value() {
  std::array<std::uint32_t, kDSymbols> base{};
  for (int s = 0; s < kDSymbols; ++s) {
    const std::uint32_t group = static_cast<std::uint32_t>(s / 4);
    base[s] = 4u * ((1u << group) - 1u) + static_cast<std::uint32_t>(s % 4) * (1u << group);
  }
  return base;
}
inline constexpr std::array<std::uint8_t, kDSymbols> kDExtraBits = make_d_extra_bits();
inline constexpr std::array<std::uint32_t, kDSymbols> kDBaseValue = make_d_base_value();

static_assert(kLBaseValue[kLSymbols - 1] + (1u << kLExtraBits[kLSymbols - 1]) - 1 == kMaxLValue);
static_assert(kMBaseValue[kMSymbols - 1] + (1u << kMExtraBits[kMSymbols - 1]) - 1 == kMaxMValue);
static_assert(kDBaseValue[kDSymbols - 1] + (1u << kDExtraBits[kDSymbols - 1]) - 1 == kMaxDValue);
static_assert(kDBaseValue[5] == 6 && kDBaseValue[14] == 44 && kDBaseValue[60] == 131068);

// Little-endian loads and stores; callers check bounds.
inline std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_u32(p)) | static_cast<std::uint64_t>(load_u32(p + 4)) << 32;
}
inline std::uint16_t load_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline void store_u64(std::uint8_t* p, std::uint64_t v) {
  store_u32(p, static_cast<std::uint32_t>(v));
  store_u32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace pandrel::lzfse::format
