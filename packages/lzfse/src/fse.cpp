#include "fse.h"

#include <bit>
#include <cmath>

namespace pandrel::lzfse::fse {
namespace {

// k such that nstates <= (freq << k) < 2 * nstates, for 1 <= freq <= nstates (both powers-of-two
// aware: nstates is a power of two).
int state_bits(std::uint32_t freq, std::uint32_t nstates) { return std::countl_zero(freq) - std::countl_zero(nstates); }

// Calls `fill(symbol, j, bits, delta)` for each state j of each symbol's run, after checking the
// frequencies sum to exactly the table size.
template <typename Fill>
bool for_each_state(std::span<const std::uint16_t> freq, std::size_t nstates, Fill fill) {
  std::size_t sum = 0;
  for (const std::uint16_t f : freq) sum += f;
  if (sum != nstates) return false;
  const auto n = static_cast<std::uint32_t>(nstates);
  std::size_t state = 0;
  for (std::size_t symbol = 0; symbol < freq.size(); ++symbol) {
    const std::uint32_t f = freq[symbol];
    if (f == 0) continue;
    const int k = state_bits(f, n);
    const std::uint32_t j0 = ((2 * n) >> k) - f;
    for (std::uint32_t j = 0; j < f; ++j, ++state) {
      if (j < j0) {
        fill(state, symbol, k, static_cast<std::int32_t>(((f + j) << k) - n));
      } else {
        fill(state, symbol, k - 1, static_cast<std::int32_t>((j - j0) << (k - 1)));
      }
    }
  }
  return true;
}

}  // namespace

bool build_literal_table(std::span<const std::uint16_t> freq, std::span<LiteralEntry> table) {
  return for_each_state(freq, table.size(), [&](std::size_t state, std::size_t symbol, int bits, std::int32_t delta) {
    table[state] = LiteralEntry{static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(symbol),
                                static_cast<std::int16_t>(delta), (std::uint32_t{1} << bits) - 1};
  });
}

bool build_value_table(std::span<const std::uint16_t> freq, std::span<const std::uint8_t> extra_bits,
                       std::span<const std::uint32_t> base, std::span<ValueEntry> table) {
  return for_each_state(freq, table.size(), [&](std::size_t state, std::size_t symbol, int bits, std::int32_t delta) {
    const int total = bits + extra_bits[symbol];
    table[state] = ValueEntry{static_cast<std::uint8_t>(total), extra_bits[symbol], static_cast<std::int16_t>(delta),
                              base[symbol], (std::uint32_t{1} << total) - 1,
                              (std::uint32_t{1} << extra_bits[symbol]) - 1};
  });
}

void build_encoder_table(std::span<const std::uint16_t> freq, int nstates, std::span<EncoderEntry> table) {
  const auto n = static_cast<std::uint32_t>(nstates);
  std::int32_t offset = 0;
  for (std::size_t symbol = 0; symbol < freq.size(); ++symbol) {
    const std::uint32_t f = freq[symbol];
    EncoderEntry& e = table[symbol];
    e = EncoderEntry{};
    if (f == 0) continue;
    const int k = state_bits(f, n);
    e.delta_bits = (static_cast<std::uint32_t>(k) << (std::countr_zero(n) + 1)) - (f << k);
    e.state_base = offset - static_cast<std::int32_t>(f);
    offset += static_cast<std::int32_t>(f);
  }
}

void normalize(std::span<const std::uint32_t> counts, int nstates, std::span<std::uint16_t> freq) {
  std::uint64_t total = 0;
  for (const std::uint32_t c : counts) total += c;
  for (auto& f : freq) f = 0;
  if (total == 0) return;

  // Start from the proportional share rounded down, at least one state per used symbol.
  std::int64_t assigned = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    std::uint64_t share = static_cast<std::uint64_t>(counts[i]) * static_cast<std::uint64_t>(nstates) / total;
    if (share == 0) share = 1;
    freq[i] = static_cast<std::uint16_t>(share);
    assigned += static_cast<std::int64_t>(share);
  }
  // Hand out (or take back) the difference one state at a time, each time where it saves the
  // most coded bits (or costs the fewest): a symbol seen c times at frequency f costs about
  // c * log2(nstates / f) bits.
  while (assigned < nstates) {
    std::size_t best = 0;
    double best_gain = -1.0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      if (counts[i] == 0) continue;
      const double gain = counts[i] * std::log2(static_cast<double>(freq[i] + 1) / freq[i]);
      if (gain > best_gain) {
        best_gain = gain;
        best = i;
      }
    }
    ++freq[best];
    ++assigned;
  }
  while (assigned > nstates) {
    std::size_t best = 0;
    double best_loss = 0.0;
    bool found = false;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      if (freq[i] <= 1) continue;
      const double loss = counts[i] * std::log2(static_cast<double>(freq[i]) / (freq[i] - 1));
      if (!found || loss < best_loss) {
        best_loss = loss;
        best = i;
        found = true;
      }
    }
    --freq[best];
    --assigned;
  }
}

namespace {

// The frequency code: 0 and 1 in two bits, 2 and 3 in three, 4..7 in five, 8..23 in eight and
// 24..1047 in fourteen; the low bits of each code say its length.
void freq_code(std::uint32_t value, std::uint32_t& bits, int& count) {
  if (value == 0) {
    bits = 0b00, count = 2;
  } else if (value == 1) {
    bits = 0b10, count = 2;
  } else if (value == 2) {
    bits = 0b001, count = 3;
  } else if (value == 3) {
    bits = 0b101, count = 3;
  } else if (value < 8) {
    bits = ((value - 4) << 3) | 0b011, count = 5;
  } else if (value < 24) {
    bits = ((value - 8) << 4) | 0b0111, count = 8;
  } else {
    bits = ((value - 24) << 4) | 0b1111, count = 14;
  }
}

// Decodes one code from the low bits of `bits`; sets its length.
std::uint32_t freq_decode(std::uint32_t bits, int& count) {
  if ((bits & 3) == 0) return count = 2, 0;
  if ((bits & 3) == 2) return count = 2, 1;
  if ((bits & 7) == 1) return count = 3, 2;
  if ((bits & 7) == 5) return count = 3, 3;
  if ((bits & 7) == 3) return count = 5, 4 + ((bits >> 3) & 3);
  if ((bits & 15) == 7) return count = 8, 8 + ((bits >> 4) & 15);
  return count = 14, 24 + ((bits >> 4) & 1023);
}

}  // namespace

void write_freq_table(std::span<const std::uint16_t, format::kFreqCount> freq, std::vector<std::uint8_t>& out) {
  std::uint64_t accum = 0;
  int count = 0;
  for (const std::uint16_t f : freq) {
    std::uint32_t bits;
    int n;
    freq_code(f, bits, n);
    accum |= static_cast<std::uint64_t>(bits) << count;
    count += n;
    while (count >= 8) {
      out.push_back(static_cast<std::uint8_t>(accum));
      accum >>= 8;
      count -= 8;
    }
  }
  if (count > 0) out.push_back(static_cast<std::uint8_t>(accum));
}

bool read_freq_table(std::span<const std::uint8_t> in, std::span<std::uint16_t, format::kFreqCount> freq) {
  std::uint64_t accum = 0;
  int count = 0;
  std::size_t pos = 0;
  for (auto& f : freq) {
    while (count <= 24 && pos < in.size()) {
      accum |= static_cast<std::uint64_t>(in[pos++]) << count;
      count += 8;
    }
    int n = 0;
    const std::uint32_t value = freq_decode(static_cast<std::uint32_t>(accum), n);
    if (n > count) return false;
    f = static_cast<std::uint16_t>(value);
    accum >>= n;
    count -= n;
  }
  return true;
}

}  // namespace pandrel::lzfse::fse
