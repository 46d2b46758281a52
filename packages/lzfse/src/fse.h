// Finite-state entropy (FSE) coding as LZFSE uses it: tables built from normalized symbol
// frequencies (each symbol owns one contiguous run of states), a bit writer that the encoder fills
// front to back, and a bit reader that the decoder drains from the end of the stream backwards.
// Also the variable-length code that stores the frequency tables in a "bvx2" header.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format.h"

namespace pandrel::lzfse::fse {

// ---- Decoding ----

// One decoder state of the literal table: read `bits` bits, add them to `delta` for the next
// state, emit `symbol`. The mask of the bit count is kept beside it, which spares the literal loop
// making it.
struct LiteralEntry {
  std::uint8_t bits;
  std::uint8_t symbol;
  std::int16_t delta;
  std::uint32_t mask;  // (1 << bits) - 1
};

// One decoder state of an L, M or D table: read `total_bits` bits; the high part (above
// `value_bits`) plus `delta` is the next state, the low `value_bits` bits plus `base` the value.
// The masks of both bit counts are kept beside them, which spares the match loop making them.
struct ValueEntry {
  std::uint8_t total_bits;
  std::uint8_t value_bits;
  std::int16_t delta;
  std::uint32_t base;
  std::uint32_t total_mask;  // (1 << total_bits) - 1
  std::uint32_t value_mask;  // (1 << value_bits) - 1
};

// Builds the decoder table for `freq` over `table.size()` states. Returns false when the
// frequencies do not sum to exactly the number of states.
bool build_literal_table(std::span<const std::uint16_t> freq, std::span<LiteralEntry> table);
bool build_value_table(std::span<const std::uint16_t> freq, std::span<const std::uint8_t> extra_bits,
                       std::span<const std::uint32_t> base, std::span<ValueEntry> table);

// The most bits one decoder state reads: log2 of the literal states; and the most one match reads,
// its L, M and D states with their extra bits together.
inline constexpr int kMaxLiteralBits = std::countr_zero(unsigned{format::kLiteralStates});
inline constexpr int kMaxMatchBits = std::countr_zero(unsigned{format::kLStates}) + format::kLExtraBits.back() +
                                     std::countr_zero(unsigned{format::kMStates}) + format::kMExtraBits.back() +
                                     std::countr_zero(unsigned{format::kDStates}) + format::kDExtraBits.back();
static_assert(4 * kMaxLiteralBits <= 56 && kMaxMatchBits <= 56, "one refill must serve a group of reads");

// Reads a stream written by BitWriter, last bit first. `bits` is the header's (non-positive)
// count of padding bits in the final byte, negated. A read past the start of the stream, or
// non-zero padding, marks the reader as failed; the values read after that are meaningless.
//
// The accumulator's low `count_` bits are the next ones to read; bits above them are stale and
// masked off by every read, so a read need not clear them.
class BitReader {
 public:
  BitReader(std::span<const std::uint8_t> stream, int bits)
      : begin_(stream.data()), pos_(stream.data() + stream.size()) {
    if (bits < -7 || bits > 0 || (stream.empty() && bits != 0)) {
      failed_ = true;
      return;
    }
    if (stream.empty()) return;  // a stream of zero bits: only zero-bit reads follow
    const std::uint8_t last = *--pos_;
    const int valid = 8 + bits;
    if ((last >> valid) != 0) failed_ = true;  // the padding bits must be zero
    accum_ = last & ((1u << valid) - 1);
    count_ = valid;
    refill();
  }

  // Tops the accumulator up to at least 56 bits while stream bytes remain.
  [[gnu::always_inline]] void refill() {
    if (count_ > 55) return;
    if (pos_ - begin_ >= 8) [[likely]] {
      const int take = (63 - count_) >> 3;
      const std::uint64_t word = format::load_u64(pos_ - 8);
      accum_ = (accum_ << (8 * take)) | (word >> (64 - 8 * take));
      pos_ -= take;
      count_ += 8 * take;
      return;
    }
    while (count_ <= 55 && pos_ > begin_) {
      accum_ = (accum_ << 8) | *--pos_;
      count_ += 8;
    }
  }

  // Whether the next `n` bits are in the accumulator, so that `take(n)` may read them.
  bool holds(int n) const { return count_ >= n; }

  // Takes the next `n` (0..32) bits.
  [[gnu::always_inline]] std::uint32_t pull(int n) {
    if (n > count_) [[unlikely]] {
      failed_ = true;
      count_ = 0;
      accum_ = 0;
      return 0;
    }
    return take(n);
  }

  // Takes the next `n` (0..32) bits, which the caller knows are held (`holds(n)`).
  [[gnu::always_inline]] std::uint32_t take(int n) {
    count_ -= n;
    return static_cast<std::uint32_t>((accum_ >> count_) & ((std::uint64_t{1} << n) - 1));
  }

  // Takes the next `n` bits, which the caller knows are held, with `mask` = (1 << n) - 1.
  [[gnu::always_inline]] std::uint32_t take_masked(int n, std::uint32_t mask) {
    count_ -= n;
    return static_cast<std::uint32_t>(accum_ >> count_) & mask;
  }

  bool failed() const { return failed_; }

 private:
  const std::uint8_t* begin_;
  const std::uint8_t* pos_;
  std::uint64_t accum_ = 0;
  int count_ = 0;
  bool failed_ = false;
};

// One symbol through a decoder table. `Read` is BitReader::pull, which checks the bits are there,
// or BitReader::take, for a caller that has checked once for several symbols.
template <std::uint32_t (BitReader::*Read)(int) = &BitReader::pull>
[[gnu::always_inline]] inline std::uint8_t decode_literal(std::uint32_t& state, const LiteralEntry* table,
                                                          BitReader& in) {
  const LiteralEntry e = table[state];
  state = static_cast<std::uint32_t>(e.delta + static_cast<std::int32_t>((in.*Read)(e.bits)));
  return e.symbol;
}

template <std::uint32_t (BitReader::*Read)(int) = &BitReader::pull>
[[gnu::always_inline]] inline std::uint32_t decode_value(std::uint32_t& state, const ValueEntry* table,
                                                         BitReader& in) {
  const ValueEntry e = table[state];
  const std::uint32_t bits = (in.*Read)(e.total_bits);
  state = static_cast<std::uint32_t>(e.delta + static_cast<std::int32_t>(bits >> e.value_bits));
  return e.base + (bits & ((1u << e.value_bits) - 1));
}

// One symbol through the literal table, for a caller that has checked the bits are there.
[[gnu::always_inline]] inline std::uint8_t decode_held_literal(std::uint32_t& state, const LiteralEntry* table,
                                                               BitReader& in) {
  const LiteralEntry& e = table[state];
  state = static_cast<std::uint32_t>(e.delta + static_cast<std::int32_t>(in.take_masked(e.bits, e.mask)));
  return e.symbol;
}

// One value through a decoder table, for a caller that has checked the bits are there.
[[gnu::always_inline]] inline std::uint32_t decode_held_value(std::uint32_t& state, const ValueEntry* table,
                                                              BitReader& in) {
  const ValueEntry& e = table[state];
  const std::uint32_t bits = in.take_masked(e.total_bits, e.total_mask);
  state = static_cast<std::uint32_t>(e.delta + static_cast<std::int32_t>(bits >> e.value_bits));
  return e.base + (bits & e.value_mask);
}

// ---- Encoding ----

// How one symbol is encoded, derived from its frequency f and its run of states (which starts
// at `offset`). With k such that nstates <= (f << k) < 2 * nstates and X = state + nstates, the
// symbol takes k bits when X >= f << k and k - 1 bits otherwise; the carry of X + delta_bits
// into bit log2(2 * nstates) gives that count without a branch. The new state is
// state_base + (X >> count), i.e. offset plus the index within the run.
struct EncoderEntry {
  std::uint32_t delta_bits = 0;  // (k << log2(2 * nstates)) - (f << k)
  std::int32_t state_base = 0;   // offset - f
};

void build_encoder_table(std::span<const std::uint16_t> freq, int nstates, std::span<EncoderEntry> table);

// Encodes one symbol: `state` is the state the decoder reaches after this symbol; on return it
// is the state that decodes this symbol. Sets the bits to write and their count. `nstates` is a
// power of two.
inline void encode_symbol(std::uint32_t& state, const EncoderEntry& e, int nstates, std::uint32_t& out_bits,
                          int& out_count) {
  const std::uint32_t x = state + static_cast<std::uint32_t>(nstates);
  const int shift = std::countr_zero(static_cast<std::uint32_t>(nstates)) + 1;
  const auto count = static_cast<int>((x + e.delta_bits) >> shift);
  out_count = count;
  out_bits = x & ((1u << count) - 1);
  state = static_cast<std::uint32_t>(e.state_base + static_cast<std::int32_t>(x >> count));
}

// Collects bits least significant first; the decoder reads them back in reverse.
class BitWriter {
 public:
  // Appends to `out` on finish(), building the stream in `scratch` (reused between streams so
  // it is not cleared each time); `max_bits` bounds what will be pushed. Starts with eight zero
  // bytes: the decoder refills greedily and may read that far before the first real bit.
  BitWriter(std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& scratch, std::size_t max_bits)
      : out_(out), buf_(scratch) {
    const std::size_t need = 8 + max_bits / 8 + 16;
    if (buf_.size() < need) buf_.resize(need);
    std::fill_n(buf_.begin(), 8, std::uint8_t{0});
    pos_ = 8;
  }

  // Adds `n` bits; at most 56 bits may be pending between flushes.
  void push(std::uint64_t value, int n) {
    accum_ |= value << count_;
    count_ += n;
  }

  void flush() {
    const int bytes = count_ >> 3;
    format::store_u64(buf_.data() + pos_, accum_);
    pos_ += static_cast<std::size_t>(bytes);
    accum_ = bytes == 8 ? 0 : accum_ >> (8 * bytes);
    count_ -= 8 * bytes;
  }

  // Writes the last partial byte and appends the stream to `out`; returns the header's "bits"
  // value (the number of padding bits in the last byte, negated).
  int finish() {
    flush();
    int bits = 0;
    if (count_ > 0) {
      buf_[pos_++] = static_cast<std::uint8_t>(accum_);
      bits = count_ - 8;
    }
    out_.insert(out_.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    accum_ = 0;
    count_ = 0;
    return bits;
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::vector<std::uint8_t>& buf_;
  std::size_t pos_ = 0;
  std::uint64_t accum_ = 0;
  int count_ = 0;
};

// Scales symbol counts to frequencies summing to `nstates`, every used symbol keeping at least
// one state, chosen to keep the coded size small. All-zero counts give all-zero frequencies.
void normalize(std::span<const std::uint32_t> counts, int nstates, std::span<std::uint16_t> freq);

// ---- Frequency tables in a "bvx2" header ----

// Appends the code of the 360 frequencies (L, M, D, literal order) to `out`.
void write_freq_table(std::span<const std::uint16_t, format::kFreqCount> freq, std::vector<std::uint8_t>& out);

// Reads the 360 frequencies from `in`. Returns false when the bytes run out first.
bool read_freq_table(std::span<const std::uint8_t> in, std::span<std::uint16_t, format::kFreqCount> freq);

}  // namespace pandrel::lzfse::fse
