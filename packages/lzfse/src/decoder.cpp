// The stream decoder: walks the blocks, checks every header field against what the stream
// holds, and decodes each block into one output buffer (matches may reach into earlier blocks).
// The buffer is sized once, from the raw sizes the block headers carry, so decoding a large
// stream neither grows nor zero-fills its output block by block.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "format.h"
#include "fse.h"
#include "lzfse/lzfse.h"
#include "lzvn.h"

namespace pandrel::lzfse {
namespace {

using namespace format;

// Bytes of spare room kept after the end of the output and of the literal buffer, so copies
// may move 16 or 32 bytes at a time without checking each step.
constexpr std::size_t kSlack = 32;

// The most bytes one LZVN payload byte can stand for (a two-byte opcode copying 271 bytes).
constexpr std::uint64_t kLzvnMaxExpansion = 136;

// The fields of a "bvx1" or "bvx2" header, whichever way they were stored.
struct LzfseHeader {
  std::uint32_t n_raw_bytes = 0;
  std::uint32_t n_literals = 0;
  std::uint32_t n_matches = 0;
  std::uint32_t n_literal_payload_bytes = 0;
  std::uint32_t n_lmd_payload_bytes = 0;
  std::int32_t literal_bits = 0;
  std::int32_t lmd_bits = 0;
  std::array<std::uint32_t, 4> literal_state{};
  std::uint32_t l_state = 0;
  std::uint32_t m_state = 0;
  std::uint32_t d_state = 0;
  std::array<std::uint16_t, kFreqCount> freq{};
};

class StreamDecoder {
 public:
  // Decodes into out[0, capacity). Sizes past `max_output` are refused as too large, sizes past
  // `capacity` as not fitting the buffer; `size()` is the output's length after `run()`.
  StreamDecoder(std::span<const std::uint8_t> in, std::size_t max_output, std::uint8_t* out, std::size_t capacity)
      : in_(in), max_output_(max_output), out_(out), capacity_(capacity) {}

  std::size_t size() const { return size_; }

  const char* run() {
    for (;;) {
      if (remaining() < 4)
        return remaining() == 0 ? "stream ends without an end-of-stream block" : "truncated block magic";
      const std::uint32_t magic = load_u32(in_.data() + pos_);
      const char* error = nullptr;
      switch (magic) {
        case kEndOfStreamMagic:
          pos_ += 4;
          if (pos_ != in_.size()) return "bytes after the end-of-stream block";
          return nullptr;
        case kRawMagic:
          error = raw_block();
          break;
        case kLzvnMagic:
          error = lzvn_block();
          break;
        case kCompressedV1Magic:
          error = v1_block();
          break;
        case kCompressedV2Magic:
          error = v2_block();
          break;
        default:
          return "unknown block magic";
      }
      if (error != nullptr) return error;
    }
  }

 private:
  std::size_t remaining() const { return in_.size() - pos_; }
  const std::uint8_t* at(std::size_t offset) const { return in_.data() + pos_ + offset; }

  // Claims the next `n` output bytes for a block; returns their start.
  const char* grow(std::uint64_t n, std::size_t& start) {
    start = size_;
    if (n > max_output_ || start > max_output_ - n) return "output larger than the allowed size";
    if (n > capacity_ - start) return "output buffer too small";
    return nullptr;
  }
  void trim(std::size_t end) { size_ = end; }

  const char* raw_block() {
    if (remaining() < kRawHeaderSize) return "truncated raw block header";
    const std::uint32_t n_raw = load_u32(at(4));
    if (remaining() - kRawHeaderSize < n_raw) return "raw block larger than the stream";
    std::size_t start = 0;
    if (const char* e = grow(n_raw, start)) return e;
    if (n_raw > 0) std::memcpy(out_ + start, at(kRawHeaderSize), n_raw);
    trim(start + n_raw);
    pos_ += kRawHeaderSize + n_raw;
    return nullptr;
  }

  const char* lzvn_block() {
    if (remaining() < kLzvnHeaderSize) return "truncated LZVN block header";
    const std::uint32_t n_raw = load_u32(at(4));
    const std::uint32_t n_payload = load_u32(at(8));
    if (remaining() - kLzvnHeaderSize < n_payload) return "LZVN payload larger than the stream";
    if (n_raw > static_cast<std::uint64_t>(n_payload) * kLzvnMaxExpansion) {
      return "LZVN block claims more bytes than its payload can hold";
    }
    std::size_t start = 0;
    if (const char* e = grow(n_raw, start)) return e;
    const char* error = lzvn::decode(std::span(at(kLzvnHeaderSize), n_payload), out_, start, start + n_raw, capacity_);
    if (error != nullptr) return error;
    trim(start + n_raw);
    pos_ += kLzvnHeaderSize + n_payload;
    return nullptr;
  }

  const char* v1_block() {
    if (remaining() < kV1HeaderSize) return "truncated LZFSE v1 block header";
    LzfseHeader h;
    const std::uint8_t* p = at(0);
    h.n_raw_bytes = load_u32(p + 4);
    // p + 8 holds the payload size, which is the sum of the two sizes below.
    h.n_literals = load_u32(p + 12);
    h.n_matches = load_u32(p + 16);
    h.n_literal_payload_bytes = load_u32(p + 20);
    h.n_lmd_payload_bytes = load_u32(p + 24);
    h.literal_bits = static_cast<std::int32_t>(load_u32(p + 28));
    for (int i = 0; i < 4; ++i) h.literal_state[i] = load_u16(p + 32 + 2 * i);
    h.lmd_bits = static_cast<std::int32_t>(load_u32(p + 40));
    h.l_state = load_u16(p + 44);
    h.m_state = load_u16(p + 46);
    h.d_state = load_u16(p + 48);
    for (int i = 0; i < kFreqCount; ++i) h.freq[i] = load_u16(p + 50 + 2 * i);
    return lzfse_block(h, kV1HeaderSize);
  }

  const char* v2_block() {
    if (remaining() < kV2FixedHeaderSize) return "truncated LZFSE block header";
    LzfseHeader h;
    const std::uint8_t* p = at(0);
    h.n_raw_bytes = load_u32(p + 4);
    const std::uint64_t w0 = load_u64(p + 8);
    const std::uint64_t w1 = load_u64(p + 16);
    const std::uint64_t w2 = load_u64(p + 24);
    h.n_literals = static_cast<std::uint32_t>(w0 & 0xfffff);
    h.n_literal_payload_bytes = static_cast<std::uint32_t>((w0 >> 20) & 0xfffff);
    h.n_matches = static_cast<std::uint32_t>((w0 >> 40) & 0xfffff);
    h.literal_bits = static_cast<std::int32_t>((w0 >> 60) & 7) - 7;
    for (int i = 0; i < 4; ++i) h.literal_state[i] = static_cast<std::uint32_t>((w1 >> (10 * i)) & 0x3ff);
    h.n_lmd_payload_bytes = static_cast<std::uint32_t>((w1 >> 40) & 0xfffff);
    h.lmd_bits = static_cast<std::int32_t>((w1 >> 60) & 7) - 7;
    const std::uint32_t header_size = static_cast<std::uint32_t>(w2 & 0xffffffff);
    h.l_state = static_cast<std::uint32_t>((w2 >> 32) & 0x3ff);
    h.m_state = static_cast<std::uint32_t>((w2 >> 42) & 0x3ff);
    h.d_state = static_cast<std::uint32_t>((w2 >> 52) & 0x3ff);
    if (header_size < kV2FixedHeaderSize) return "LZFSE header size too small";
    if (header_size > remaining()) return "truncated LZFSE block header";
    if (!fse::read_freq_table(std::span(p + kV2FixedHeaderSize, header_size - kV2FixedHeaderSize), h.freq)) {
      return "truncated frequency table";
    }
    return lzfse_block(h, header_size);
  }

  // Where the match loop of one block stands: the three decoder states, the last distance, the
  // next literal and the end of the block's literals, and the output position.
  struct MatchRun {
    std::uint32_t l_state;
    std::uint32_t m_state;
    std::uint32_t d_state;
    std::size_t distance;
    const std::uint8_t* lit;
    const std::uint8_t* lit_end;
    std::size_t op;
  };

  // Decodes `n_matches` (literal run, match) pairs into the output up to `end`. With `kRoomy` the
  // caller has checked that kSlack bytes of buffer follow `end`, so every copy may overshoot;
  // otherwise each pair checks its own room and copies exactly near the buffer's end. Every count
  // and distance is checked against the literals, the block's end and the output before any copy.
  template <bool kRoomy>
  const char* copy_matches(fse::BitReader& reader, std::uint32_t n_matches, std::size_t end, MatchRun& run) {
    // A local copy, which the compiler keeps in registers: the output stores could otherwise
    // alias the caller's reader and force it back to memory after every copy.
    fse::BitReader in = reader;
    std::uint32_t l_state = run.l_state;
    std::uint32_t m_state = run.m_state;
    std::uint32_t d_state = run.d_state;
    std::size_t distance = run.distance;
    const std::uint8_t* lit = run.lit;
    const std::uint8_t* const lit_end = run.lit_end;
    std::uint8_t* const base = out_;
    std::uint8_t* dst = out_ + run.op;
    std::uint8_t* const dst_end = out_ + end;
    const fse::ValueEntry* const l_table = l_table_.data();
    const fse::ValueEntry* const m_table = m_table_.data();
    const fse::ValueEntry* const d_table = d_table_.data();
    for (std::uint32_t i = 0; i < n_matches; ++i) {
      in.refill();
      std::size_t l, m, d;
      if (in.holds(fse::kMaxMatchBits)) [[likely]] {
        l = fse::decode_held_value(l_state, l_table, in);
        m = fse::decode_held_value(m_state, m_table, in);
        d = fse::decode_held_value(d_state, d_table, in);
      } else {
        l = fse::decode_value(l_state, l_table, in);
        m = fse::decode_value(m_state, m_table, in);
        d = fse::decode_value(d_state, d_table, in);
        if (in.failed()) return "corrupt match stream";
      }
      distance = d != 0 ? d : distance;  // zero repeats the previous distance
      if (static_cast<std::size_t>(lit_end - lit) < l) [[unlikely]] {
        return "match uses more literals than the block has";
      }
      if (static_cast<std::size_t>(dst_end - dst) < l + m) [[unlikely]] {
        return "LZFSE block produces more bytes than its header says";
      }
      // distance - 1 wraps for 0, so one comparison refuses both 0 and a reach before the start.
      if (m > 0 && distance - 1 >= static_cast<std::size_t>(dst - base) + l) [[unlikely]] {
        return "match distance before the start of the output";
      }
      if (kRoomy || static_cast<std::size_t>(out_ + capacity_ - dst) >= l + m + kSlack) [[likely]] {
        // Most literal runs are shorter than 16 bytes and most matches shorter than 32: one or two
        // fixed-size steps, no loop. The literal buffer has slack for the overshoot.
        std::memcpy(dst, lit, 16);
        if (l > 16) [[unlikely]] {
          for (std::size_t k = 16; k < l; k += 16) std::memcpy(dst + k, lit + k, 16);
        }
        lit += l;
        dst += l;
        if (m == 0) continue;  // its distance was not checked
        const std::uint8_t* from = dst - distance;
        if (distance >= 16) [[likely]] {
          // Each 16-byte step reads only bytes written before it, since they lie 16 or more behind.
          std::memcpy(dst, from, 16);
          std::memcpy(dst + 16, from + 16, 16);
          if (m > 32) [[unlikely]] {
            for (std::size_t k = 32; k < m; k += 16) std::memcpy(dst + k, from + k, 16);
          }
        } else {
          copy_close_match(dst, from, distance, m);
        }
        dst += m;
      } else {
        std::memcpy(dst, lit, l);
        lit += l;
        dst += l;
        const std::uint8_t* from = dst - distance;
        for (std::size_t k = 0; k < m; ++k) dst[k] = from[k];
        dst += m;
      }
    }
    reader = in;
    run.lit = lit;
    run.op = static_cast<std::size_t>(dst - base);
    return nullptr;
  }

  // A match that overlaps its own output (distance 1 to 15) with kSlack bytes of room after it:
  // the first bytes one at a time until the repeating pattern spans 8 bytes or more, then 8 bytes at
  // a time from a whole number of periods back, so that each step reads only bytes already written.
  static void copy_close_match(std::uint8_t* dst, const std::uint8_t* from, std::size_t distance, std::size_t m) {
    const std::size_t period = distance * ((8 + distance - 1) / distance);  // the first multiple >= 8
    const std::size_t head = std::min(m, period);
    for (std::size_t k = 0; k < head; ++k) dst[k] = from[k];
    for (std::size_t k = head; k < m; k += 8) std::memcpy(dst + k, dst + k - period, 8);
  }

  const char* lzfse_block(const LzfseHeader& h, std::size_t header_size) {
    if (h.n_literals > kLiteralsPerBlock) return "too many literals in block";
    if (h.n_matches > kMatchesPerBlock) return "too many matches in block";
    if (h.literal_bits < -7 || h.literal_bits > 0 || h.lmd_bits < -7 || h.lmd_bits > 0) {
      return "bad bit count in block header";
    }
    for (const std::uint32_t s : h.literal_state) {
      if (s >= static_cast<std::uint32_t>(kLiteralStates)) return "literal state out of range";
    }
    if (h.l_state >= static_cast<std::uint32_t>(kLStates) || h.m_state >= static_cast<std::uint32_t>(kMStates) ||
        h.d_state >= static_cast<std::uint32_t>(kDStates)) {
      return "match state out of range";
    }
    const std::uint64_t payload = static_cast<std::uint64_t>(h.n_literal_payload_bytes) + h.n_lmd_payload_bytes;
    if (remaining() - header_size < payload) return "LZFSE payload larger than the stream";
    if (h.n_raw_bytes >
        static_cast<std::uint64_t>(h.n_literals) + static_cast<std::uint64_t>(h.n_matches) * kMaxMValue) {
      return "LZFSE block claims more bytes than its matches can produce";
    }
    const std::uint8_t* literal_payload = at(header_size);
    const std::uint8_t* lmd_payload = literal_payload + h.n_literal_payload_bytes;

    // Literals: four interleaved states, one literal each in turn.
    const std::span<const std::uint16_t> freq(h.freq);
    const auto l_freq = freq.subspan(0, kLSymbols);
    const auto m_freq = freq.subspan(kLSymbols, kMSymbols);
    const auto d_freq = freq.subspan(kLSymbols + kMSymbols, kDSymbols);
    const auto literal_freq = freq.subspan(kLSymbols + kMSymbols + kDSymbols, kLiteralSymbols);
    const std::uint32_t n_literals_rounded = (h.n_literals + 3) & ~3u;
    if (n_literals_rounded > 0) {
      if (!fse::build_literal_table(literal_freq, literal_table_)) return "bad literal frequency table";
      fse::BitReader in(std::span(literal_payload, h.n_literal_payload_bytes), h.literal_bits);
      std::array<std::uint32_t, 4> state = h.literal_state;
      const fse::LiteralEntry* table = literal_table_.data();
      for (std::uint32_t i = 0; i < n_literals_rounded; i += 4) {
        in.refill();
        if (in.holds(4 * fse::kMaxLiteralBits)) [[likely]] {
          literals_[i + 0] = fse::decode_held_literal(state[0], table, in);
          literals_[i + 1] = fse::decode_held_literal(state[1], table, in);
          literals_[i + 2] = fse::decode_held_literal(state[2], table, in);
          literals_[i + 3] = fse::decode_held_literal(state[3], table, in);
        } else {
          literals_[i + 0] = fse::decode_literal(state[0], table, in);
          literals_[i + 1] = fse::decode_literal(state[1], table, in);
          literals_[i + 2] = fse::decode_literal(state[2], table, in);
          literals_[i + 3] = fse::decode_literal(state[3], table, in);
        }
      }
      if (in.failed()) return "corrupt literal stream";
    }

    std::size_t start = 0;
    if (const char* e = grow(h.n_raw_bytes, start)) return e;
    const std::size_t end = start + h.n_raw_bytes;
    std::size_t op = start;
    std::uint32_t literals_used = 0;
    if (h.n_matches > 0) {
      if (!fse::build_value_table(l_freq, kLExtraBits, kLBaseValue, l_table_) ||
          !fse::build_value_table(m_freq, kMExtraBits, kMBaseValue, m_table_) ||
          !fse::build_value_table(d_freq, kDExtraBits, kDBaseValue, d_table_)) {
        return "bad match frequency table";
      }
      fse::BitReader in(std::span(lmd_payload, h.n_lmd_payload_bytes), h.lmd_bits);
      MatchRun run{h.l_state, h.m_state, h.d_state, 0, literals_.data(), literals_.data() + h.n_literals, op};
      // A block whose every copy may overshoot its end (any block but a stream's last, when the
      // buffer is sized to the output) needs no room check per match.
      const char* error = capacity_ - end >= kSlack ? copy_matches<true>(in, h.n_matches, end, run)
                                                    : copy_matches<false>(in, h.n_matches, end, run);
      if (error != nullptr) return error;
      const std::uint8_t* lit = run.lit;
      op = run.op;
      literals_used = static_cast<std::uint32_t>(lit - literals_.data());
    }
    if (op != end) return "LZFSE block produces fewer bytes than its header says";
    // The literal count is only ever rounded up to a multiple of four.
    if (h.n_literals - literals_used >= 4) {
      return "block declares more literals than its matches use";
    }
    trim(end);
    pos_ += header_size + static_cast<std::size_t>(payload);
    return nullptr;
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  std::size_t max_output_;
  std::uint8_t* out_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  // Left uninitialised (some 50 KiB, which clearing cost as much as decoding a small stream): each
  // block builds its tables and writes its literals before reading them. The copies' 16-byte steps
  // may read past the last literal into bytes never written; those land only in output slack that
  // later steps overwrite or that lies past the output's end.
  std::array<std::uint8_t, kLiteralsPerBlock + kSlack + 4> literals_;
  std::array<fse::LiteralEntry, kLiteralStates> literal_table_;
  std::array<fse::ValueEntry, kLStates> l_table_;
  std::array<fse::ValueEntry, kMStates> m_table_;
  std::array<fse::ValueEntry, kDStates> d_table_;
};

// Reads the blocks' headers alone and adds up their raw sizes, stopping before the first header
// that is malformed, truncated, or would take the total past `max_output`: the decoder reports
// that block's fault itself when it gets there, after decoding every block before it.
std::size_t raw_size_of_wellformed_prefix(std::span<const std::uint8_t> in, std::size_t max_output) {
  std::size_t pos = 0;
  std::size_t total = 0;
  for (;;) {
    const std::size_t left = in.size() - pos;
    if (left < 8) return total;
    const std::uint8_t* p = in.data() + pos;
    const std::uint32_t magic = load_u32(p);
    const std::uint64_t n_raw = load_u32(p + 4);
    std::uint64_t block = 0;
    switch (magic) {
      case kRawMagic:
        block = kRawHeaderSize + n_raw;
        break;
      case kLzvnMagic:
        if (left < kLzvnHeaderSize) return total;
        block = kLzvnHeaderSize + static_cast<std::uint64_t>(load_u32(p + 8));
        break;
      case kCompressedV1Magic:
        if (left < kV1HeaderSize) return total;
        block = kV1HeaderSize + static_cast<std::uint64_t>(load_u32(p + 20)) + load_u32(p + 24);
        break;
      case kCompressedV2Magic: {
        if (left < kV2FixedHeaderSize) return total;
        const std::uint64_t w0 = load_u64(p + 8);
        const std::uint64_t w1 = load_u64(p + 16);
        const std::uint64_t w2 = load_u64(p + 24);
        // A header shorter than its fixed part is malformed; one of no bytes would never move on.
        if ((w2 & 0xffffffff) < kV2FixedHeaderSize) return total;
        block = (w2 & 0xffffffff) + ((w0 >> 20) & 0xfffff) + ((w1 >> 40) & 0xfffff);
        break;
      }
      default:
        return total;
    }
    if (block > left || n_raw > max_output - total) return total;
    total += static_cast<std::size_t>(n_raw);
    pos += static_cast<std::size_t>(block);
  }
}

}  // namespace

std::size_t decoded_size_bound(std::span<const std::uint8_t> stream, std::size_t max_output_size) {
  return raw_size_of_wellformed_prefix(stream, max_output_size);
}

DecodeResult decode(std::span<const std::uint8_t> stream, std::size_t max_output_size) {
  DecodeResult result;
  // Sized once, with slack so copies near the end may take their fast 16-byte steps.
  const std::size_t size = raw_size_of_wellformed_prefix(stream, max_output_size);
  result.output.resize(size + kSlack);
  auto decoder = std::make_unique<StreamDecoder>(stream, max_output_size, result.output.data(), result.output.size());
  if (const char* error = decoder->run()) {
    result.error = error;
    result.output.clear();
    result.output.shrink_to_fit();
    return result;
  }
  result.output.resize(decoder->size());
  result.ok = true;
  return result;
}

DecodeIntoResult decode_into(std::span<const std::uint8_t> stream, std::span<std::uint8_t> out) {
  DecodeIntoResult result;
  auto decoder = std::make_unique<StreamDecoder>(stream, out.size(), out.data(), out.size());
  if (const char* error = decoder->run()) {
    result.error = error;
    return result;
  }
  result.ok = true;
  result.size = decoder->size();
  return result;
}

}  // namespace pandrel::lzfse
