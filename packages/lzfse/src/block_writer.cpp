/*
 * Turns buffered literals and (L, M, D) triples into one "bvx2" block. `flush` drives it:
 * `write_compressed` counts symbols, normalizes the counts into frequencies and appends header,
 * literal stream and triple stream to `out_`; `flush` then keeps that, or cuts it off and stores
 * the source bytes raw. Both streams are coded backwards, so the states the decoder starts from
 * are known only at the end, and the fixed header is filled in after them.
 */
#include "block_writer.h"

#include <array>
#include <bit>
#include <cstring>

#include "format.h"
#include "fse.h"

namespace pandrel::lzfse {
namespace {

using namespace format;

// Symbol of each literal length (0..315) and match length (0..2359): 0..15 stand for
// themselves, the rest fall into four ranges that carry extra bits.
template <std::size_t N>
constexpr std::array<std::uint8_t, N> make_symbol_table(const std::array<std::uint32_t, 20>& base) {
  std::array<std::uint8_t, N> table{};
  std::uint8_t symbol = 0;
  // The bases rise, so one forward sweep is enough: each `v` gets the last symbol whose base does
  // not exceed it.
  for (std::size_t v = 0; v < N; ++v) {
    while (symbol + 1 < 20 && base[symbol + 1] <= v) ++symbol;
    table[v] = symbol;
  }
  return table;
}
constexpr auto kLSymbolOf = make_symbol_table<kMaxLValue + 1>(kLBaseValue);
constexpr auto kMSymbolOf = make_symbol_table<kMaxMValue + 1>(kMBaseValue);
static_assert(kLSymbolOf[15] == 15 && kLSymbolOf[16] == 16 && kLSymbolOf[59] == 18 && kLSymbolOf[60] == 19);
static_assert(kMSymbolOf[23] == 16 && kMSymbolOf[24] == 17 && kMSymbolOf[311] == 18 && kMSymbolOf[312] == 19);

// Symbols come in groups of four; in group g each symbol spans 2^g distances, and the group starts
// at 4 * (2^g - 1). For d = 10, (10 + 4) >> 2 is 3, so the group is 1 and starts at 4; (10 - 4) >>
// 1 is 3, giving symbol 7, which covers 10 and 11.
std::uint32_t d_symbol(std::uint32_t d) {
  if (d < 4) return d;
  const auto group = static_cast<std::uint32_t>(std::bit_width((d + 4) >> 2) - 1);
  return 4 * group + ((d - 4 * ((1u << group) - 1)) >> group);
}

}  // namespace

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  store_u32(out.data() + at, v);
}

// The size field is 32 bits wide, so `bytes` must be shorter than 4 GiB.
void write_raw_block(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  put_u32(out, kRawMagic);
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

BlockWriter::BlockWriter(std::vector<std::uint8_t>& out) : out_(out), literals_(kLiteralsPerBlock + kCopyStep) {
  lmds_.reserve(kMatchesPerBlock);
}

// Leaves `previous_` alone, so a later `add` still compares with the last distance that `add`
// itself stored. As with `add`, the caller checks `fits` first.
void BlockWriter::add_coded(const std::uint8_t* literals, std::uint32_t l, std::uint32_t m, std::uint32_t coded_d) {
  if (l > 0) std::memcpy(literals_.data() + n_literals_, literals, l);
  push(l, m, coded_d);
}

void BlockWriter::flush(std::span<const std::uint8_t> source) {
  if (lmds_.empty()) return;
  const std::size_t start = out_.size();
  write_compressed();
  // A tie goes to raw: for 100 source bytes, a compressed block of 108 bytes or more is dropped,
  // since the raw header takes 8.
  if (!source.empty() && out_.size() - start >= kRawHeaderSize + source.size()) {
    out_.resize(start);
    // The end offset matches only if nothing was appended to `out_` since that raw block. The
    // second test keeps its 32-bit size from wrapping; when the sum would not fit, a new block
    // starts.
    if (raw_at_ != kNoRawBlock && out_.size() == raw_end_ &&
        load_u32(out_.data() + raw_at_ + 4) <= 0xffffffffu - source.size()) {
      // Right after our previous raw block: grow that one instead of adding a header.
      store_u32(out_.data() + raw_at_ + 4,
                static_cast<std::uint32_t>(load_u32(out_.data() + raw_at_ + 4) + source.size()));
      out_.insert(out_.end(), source.begin(), source.end());
    } else {
      raw_at_ = out_.size();
      write_raw_block(source, out_);
    }
    raw_end_ = out_.size();
  }
  n_literals_ = 0;
  lmds_.clear();
  // The decoder begins each block with distance 0, so the first match of the next block must carry
  // its own distance rather than a repeat.
  previous_ = 0;
  raw_size_ = 0;
}

// Literals are padded with zeros to a multiple of four because four states take one each in turn:
// 5 become 8. The padding is counted in the header's literal count but not in `raw_size_`, and the
// decoder accepts up to three unused literals.
void BlockWriter::write_compressed() {
  while (n_literals_ % 4 != 0) literals_[n_literals_++] = 0;
  const auto n_literals = static_cast<std::uint32_t>(n_literals_);
  const auto n_matches = static_cast<std::uint32_t>(lmds_.size());

  std::array<std::uint32_t, kLSymbols> l_count{};
  std::array<std::uint32_t, kMSymbols> m_count{};
  std::array<std::uint32_t, kDSymbols> d_count{};
  std::array<std::uint32_t, kLiteralSymbols> literal_count{};
  {
    // Four partial counts, so runs of one byte do not wait on their own increments.
    std::array<std::array<std::uint32_t, kLiteralSymbols>, 4> partial{};
    for (std::size_t i = 0; i < n_literals_; i += 4) {
      ++partial[0][literals_[i]];
      ++partial[1][literals_[i + 1]];
      ++partial[2][literals_[i + 2]];
      ++partial[3][literals_[i + 3]];
    }
    for (int s = 0; s < kLiteralSymbols; ++s) {
      literal_count[s] = partial[0][s] + partial[1][s] + partial[2][s] + partial[3][s];
    }
  }
  symbols_.resize(lmds_.size());
  for (std::size_t i = 0; i < lmds_.size(); ++i) {
    const Lmd& x = lmds_[i];
    // The lengths index the tables directly, so `l` must not pass 315 nor `m` 2359. The symbols
    // are kept for the encoding pass below.
    const Symbols s{kLSymbolOf[x.l], kMSymbolOf[x.m], static_cast<std::uint8_t>(d_symbol(x.d))};
    symbols_[i] = s;
    ++l_count[s.l];
    ++m_count[s.m];
    ++d_count[s.d];
  }
  std::array<std::uint16_t, kFreqCount> freq{};
  // The slices must stay in the order L, M, D, literals, because the decoder cuts its frequency
  // table the same way.
  const std::span<std::uint16_t> all(freq);
  const auto l_freq = all.subspan(0, kLSymbols);
  const auto m_freq = all.subspan(kLSymbols, kMSymbols);
  const auto d_freq = all.subspan(kLSymbols + kMSymbols, kDSymbols);
  const auto literal_freq = all.subspan(kLSymbols + kMSymbols + kDSymbols, kLiteralSymbols);
  fse::normalize(l_count, kLStates, l_freq);
  fse::normalize(m_count, kMStates, m_freq);
  fse::normalize(d_count, kDStates, d_freq);
  fse::normalize(literal_count, kLiteralStates, literal_freq);

  // Header: the fixed part is filled in last; the frequency tables follow it.
  const std::size_t header_at = out_.size();
  out_.resize(header_at + kV2FixedHeaderSize);
  fse::write_freq_table(std::span<const std::uint16_t, kFreqCount>(freq), out_);
  const std::size_t header_size = out_.size() - header_at;

  // Literals, four interleaved states, encoded last to first.
  std::array<std::uint32_t, 4> literal_state{};
  int literal_bits = 0;
  {
    std::array<fse::EncoderEntry, kLiteralSymbols> table;
    fse::build_encoder_table(literal_freq, kLiteralStates, table);
    fse::BitWriter w(out_, scratch_, static_cast<std::size_t>(n_literals) * 10);
    // With 8 literals the indexes run 7 down to 4, then 3 down to 0, and the decoder gets them
    // back from 0 upwards. Without the padding to a multiple of four, the unsigned `i` would wrap
    // instead of reaching 0.
    for (std::uint32_t i = n_literals; i > 0; i -= 4) {
      for (int k = 3; k >= 0; --k) {
        std::uint32_t bits;
        int count;
        fse::encode_symbol(literal_state[k], table[literals_[i - 4 + k]], kLiteralStates, bits, count);
        w.push(bits, count);
      }
      w.flush();
    }
    literal_bits = w.finish();
  }
  const std::size_t literal_payload = out_.size() - header_at - header_size;

  // Triples, last to first; within one, D then M then L so the decoder reads L first.
  std::uint32_t l_state = 0, m_state = 0, d_state = 0;
  int lmd_bits = 0;
  {
    std::array<fse::EncoderEntry, kLSymbols> l_table;
    std::array<fse::EncoderEntry, kMSymbols> m_table;
    std::array<fse::EncoderEntry, kDSymbols> d_table;
    fse::build_encoder_table(l_freq, kLStates, l_table);
    fse::build_encoder_table(m_freq, kMStates, m_table);
    fse::build_encoder_table(d_freq, kDStates, d_table);
    fse::BitWriter w(out_, scratch_, static_cast<std::size_t>(n_matches) * 54);
    const auto put = [&w](std::uint32_t& state, const fse::EncoderEntry& e, int nstates, std::uint32_t value,
                          std::uint32_t base, int extra) {
      std::uint32_t bits;
      int count;
      fse::encode_symbol(state, e, nstates, bits, count);
      // The state's bits go above the extra bits, which hold the offset from the symbol's base: a
      // match length of 320 has symbol 19 with base 312, so the low bits hold 8.
      w.push((static_cast<std::uint64_t>(bits) << extra) | (value - base), count + extra);
    };
    for (std::size_t i = lmds_.size(); i > 0; --i) {
      const Lmd& x = lmds_[i - 1];
      const std::uint32_t ds = symbols_[i - 1].d, ms = symbols_[i - 1].m, ls = symbols_[i - 1].l;
      put(d_state, d_table[ds], kDStates, x.d, kDBaseValue[ds], kDExtraBits[ds]);
      put(m_state, m_table[ms], kMStates, x.m, kMBaseValue[ms], kMExtraBits[ms]);
      put(l_state, l_table[ls], kLStates, x.l, kLBaseValue[ls], kLExtraBits[ls]);
      w.flush();
    }
    lmd_bits = w.finish();
  }
  const std::size_t lmd_payload = out_.size() - header_at - header_size - literal_payload;

  // Taken only now, since the appends above may have reallocated `out_` and left an earlier
  // pointer dangling.
  std::uint8_t* h = out_.data() + header_at;
  store_u32(h, kCompressedV2Magic);
  store_u32(h + 4, static_cast<std::uint32_t>(raw_size_));
  // Fields are combined without masks, so a value wider than its slot would spill into the next
  // one; counts and payload sizes get 20 bits. The bit counts run from -7 to 0 and are stored plus
  // 7 to fit three bits: -3 becomes 4, and the decoder subtracts 7 again.
  const std::uint64_t w0 = static_cast<std::uint64_t>(n_literals) | static_cast<std::uint64_t>(literal_payload) << 20 |
                           static_cast<std::uint64_t>(n_matches) << 40 |
                           static_cast<std::uint64_t>(literal_bits + 7) << 60;
  const std::uint64_t w1 =
      static_cast<std::uint64_t>(literal_state[0]) | static_cast<std::uint64_t>(literal_state[1]) << 10 |
      static_cast<std::uint64_t>(literal_state[2]) << 20 | static_cast<std::uint64_t>(literal_state[3]) << 30 |
      static_cast<std::uint64_t>(lmd_payload) << 40 | static_cast<std::uint64_t>(lmd_bits + 7) << 60;
  // `header_size` includes the variable-length frequency table, which is how the decoder finds
  // where the literal payload starts.
  const std::uint64_t w2 = static_cast<std::uint64_t>(header_size) | static_cast<std::uint64_t>(l_state) << 32 |
                           static_cast<std::uint64_t>(m_state) << 42 | static_cast<std::uint64_t>(d_state) << 52;
  store_u64(h + 8, w0);
  store_u64(h + 16, w1);
  store_u64(h + 24, w2);
}

}  // namespace pandrel::lzfse
