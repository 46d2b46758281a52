/*
 * Exercises the entropy coder through the functions the codec itself calls: counts are normalized,
 * the frequencies build encoder and decoder tables, and a bit writer's output goes back through
 * the bit reader. The header code for frequency tables is checked two ways, by round trip and
 * against stored streams. Random data comes from a fixed seed, so a failing round can be repeated.
 */
#include "fse.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <vector>

namespace pandrel::lzfse::fse {
namespace {

TEST(LzfseFse, NormalizedFrequenciesFillTheTableAndKeepEveryUsedSymbol) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> counts;
    int nstates;
  };
  // Total 1,000,255: a proportional share of 1024 states gives each rare symbol far less than one,
  // yet all 255 must keep a state, leaving at most 769 for symbol 0.
  std::vector<std::uint32_t> skewed(256, 1);
  skewed[0] = 1'000'000;
  std::vector<std::uint32_t> all_used(256, 3);
  std::vector<std::uint32_t> one(64, 0);
  one[63] = 5;
  const std::vector<Case> cases = {
      {"one dominant symbol and 255 rare ones", skewed, 1024},
      {"all 256 symbols equally", all_used, 1024},
      {"one symbol", one, 256},
      {"more used symbols than rounding can absorb", std::vector<std::uint32_t>(20, 1), 64},
      {"typical lengths", {500, 300, 120, 80, 40, 20, 10, 5, 2, 1, 0, 0, 0, 0, 0, 0, 3, 2, 1, 1}, 64},
  };
  // Both the sum and the used symbols matter: a table builder refuses a wrong sum, and a used
  // symbol with frequency 0 would have no state to encode it.
  for (const Case& c : cases) {
    std::vector<std::uint16_t> freq(c.counts.size());
    normalize(c.counts, c.nstates, freq);
    EXPECT_EQ(std::accumulate(freq.begin(), freq.end(), 0), c.nstates) << c.what;
    for (std::size_t i = 0; i < freq.size(); ++i) {
      EXPECT_EQ(freq[i] > 0, c.counts[i] > 0) << c.what << " symbol " << i;
    }
  }
  // Starts at 7 rather than 0, so the check fails unless normalize really overwrites the output.
  std::vector<std::uint16_t> none(20, 7);
  normalize(std::vector<std::uint32_t>(20, 0), 64, none);
  EXPECT_EQ(none, std::vector<std::uint16_t>(20, 0));
}

TEST(LzfseFse, FrequencyCodeRoundTripsEveryValue) {
  std::array<std::uint16_t, format::kFreqCount> freq{};
  // Starts 0, 360 and 720 cover every value 0..1047; the last table runs past 1047 and wraps to
  // 0..31.
  for (std::uint16_t start = 0; start < 1048; start += format::kFreqCount) {
    for (int i = 0; i < format::kFreqCount; ++i) freq[i] = static_cast<std::uint16_t>((start + i) % 1048);
    std::vector<std::uint8_t> bytes;
    write_freq_table(freq, bytes);
    std::array<std::uint16_t, format::kFreqCount> back{};
    ASSERT_TRUE(read_freq_table(bytes, back));
    EXPECT_EQ(back, freq);
    bytes.pop_back();
    EXPECT_FALSE(read_freq_table(bytes, back)) << "one byte short";
  }
}

// Our frequency code writes, bit for bit, the tables the standard encoder wrote in its headers.
TEST(LzfseFse, FrequencyCodeMatchesTheStandardEncoderHeaders) {
  const std::filesystem::path ref = std::filesystem::path(PANDREL_LZFSE_VECTORS) / "ref";
  int headers = 0;
  for (const char* name : {"page-64k.json.lzfse", "zeros-1m.bin.lzfse", "repeat-pattern.bin.lzfse"}) {
    std::ifstream file(ref / name, std::ios::binary);
    const std::vector<std::uint8_t> s{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ASSERT_GT(s.size(), 32u);
    // The low 32 bits of the word at byte 24 give the header's size; the frequency code fills it
    // from byte 32 to its end.
    const auto header_size = static_cast<std::size_t>(format::load_u64(s.data() + 24) & 0xffffffff);
    const std::span<const std::uint8_t> table(s.data() + 32, header_size - 32);
    std::array<std::uint16_t, format::kFreqCount> freq{};
    ASSERT_TRUE(read_freq_table(table, freq));
    std::vector<std::uint8_t> again;
    write_freq_table(freq, again);
    // The four-iterator form compares lengths too, so missing or surplus bytes also fail.
    EXPECT_TRUE(std::equal(again.begin(), again.end(), table.begin(), table.end())) << name;
    ++headers;
  }
  EXPECT_EQ(headers, 3);
}

// Symbols encoded last to first come back first to last, for tables of every shape.
TEST(LzfseFse, EncoderAndDecoderTablesAgree) {
  std::mt19937 rng(42);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::uint32_t> counts(256);
    const int used = 1 + static_cast<int>(rng() % 256);
    // Draws may hit the same symbol again, so `used` is an upper limit on distinct symbols. Even
    // rounds add 1..5 per draw for flat tables, odd rounds up to 5000 for uneven ones.
    for (int i = 0; i < used; ++i) counts[rng() % 256] += 1 + rng() % (round % 2 == 0 ? 5 : 5000);
    std::vector<std::uint16_t> freq(256);
    normalize(counts, 1024, freq);
    std::vector<std::uint8_t> symbols;
    for (int i = 0; i < 1000; ++i) {
      std::uint8_t s;
      // A symbol with count 0 owns no states and cannot be encoded, so it is drawn again; at least
      // one count is non-zero, so the loop ends.
      do s = static_cast<std::uint8_t>(rng());
      while (counts[s] == 0);
      symbols.push_back(s);
    }
    std::vector<EncoderEntry> enc(256);
    build_encoder_table(freq, 1024, enc);
    std::vector<std::uint8_t> stream, scratch;
    // Ten bits is the most one symbol takes with 1024 states, reached at frequency 1.
    BitWriter w(stream, scratch, symbols.size() * 10);
    std::uint32_t state = 0;
    for (std::size_t i = symbols.size(); i > 0; --i) {
      std::uint32_t bits;
      int count;
      encode_symbol(state, enc[symbols[i - 1]], 1024, bits, count);
      w.push(bits, count);
      w.flush();
    }
    const int final_bits = w.finish();

    std::vector<LiteralEntry> dec(1024);
    ASSERT_TRUE(build_literal_table(freq, dec));
    // `state` carries over from the encoder: its final value is where decoding starts.
    BitReader in(stream, final_bits);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      in.refill();
      ASSERT_EQ(decode_literal(state, dec.data(), in), symbols[i]) << "round " << round << " symbol " << i;
    }
    EXPECT_FALSE(in.failed());
    EXPECT_EQ(state, 0u) << "the decoder ends in the encoder's first state";
  }
}

}  // namespace
}  // namespace pandrel::lzfse::fse
