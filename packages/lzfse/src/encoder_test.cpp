#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "format.h"
#include "lzfse/lzfse.h"
#include "test_vectors.h"

namespace pandrel::lzfse {
namespace {

std::string first_magic(const std::vector<std::uint8_t>& stream) {
  return stream.size() < 4 ? std::string() : std::string(stream.begin(), stream.begin() + 4);
}

// The magics of a stream's blocks, in order (the stream must be well formed).
std::vector<std::string> block_kinds(const std::vector<std::uint8_t>& s) {
  std::vector<std::string> kinds;
  std::size_t pos = 0;
  const auto u32 = [&](std::size_t at) { return format::load_u32(s.data() + at); };
  while (pos + 4 <= s.size()) {
    const std::string magic(s.begin() + static_cast<std::ptrdiff_t>(pos),
                            s.begin() + static_cast<std::ptrdiff_t>(pos + 4));
    kinds.push_back(magic);
    if (magic == "bvx$") break;
    if (magic == "bvx-") {
      pos += 8 + u32(pos + 4);
    } else if (magic == "bvxn") {
      pos += 12 + u32(pos + 8);
    } else if (magic == "bvx2") {
      const std::uint64_t w0 = format::load_u64(s.data() + pos + 8);
      const std::uint64_t w1 = format::load_u64(s.data() + pos + 16);
      const std::uint64_t w2 = format::load_u64(s.data() + pos + 24);
      pos += (w2 & 0xffffffff) + ((w0 >> 20) & 0xfffff) + ((w1 >> 40) & 0xfffff);
    } else {
      ADD_FAILURE() << "unexpected magic " << magic;
      break;
    }
  }
  return kinds;
}

void expect_round_trip(const std::vector<std::uint8_t>& input, const std::string& what) {
  const auto stream = encode(input);
  const DecodeResult result = decode(stream);
  ASSERT_TRUE(result.ok) << what << ": " << result.error;
  EXPECT_TRUE(result.output == input) << what;
}

TEST(LzfseEncoder, RoundTripsEveryVectorInput) {
  for (const auto& entry : std::filesystem::directory_iterator(kVectors / "in")) {
    const auto input = read_file(entry.path());
    const auto stream = encode(input);
    const auto reference = read_file(kVectors / "ref" / (entry.path().filename().string() + ".lzfse"));
    const DecodeResult result = decode(stream);
    ASSERT_TRUE(result.ok) << entry.path() << ": " << result.error;
    EXPECT_TRUE(result.output == input) << entry.path();
    // Never much worse than the standard encoder (a little slack for the tiny streams).
    EXPECT_LE(stream.size(), reference.size() + reference.size() / 20 + 16) << entry.path();
    printf("%-20s %9zu -> %9zu (standard %9zu) %s\n", entry.path().filename().c_str(), input.size(), stream.size(),
           reference.size(), first_magic(stream).c_str());
  }
}

TEST(LzfseEncoder, PagesCompressWithinThreePercentOfTheStandardEncoder) {
  const auto input = read_file(kVectors / "in" / "pages-6m.json");
  const auto stream = encode(input);
  EXPECT_LE(stream.size(), 1486000u);
  // Several LZFSE blocks (each holds at most 10000 matches), nothing else but the end.
  const auto kinds = block_kinds(stream);
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.back(), "bvx$");
  for (std::size_t i = 0; i + 1 < kinds.size(); ++i) EXPECT_EQ(kinds[i], "bvx2") << i;
}

TEST(LzfseEncoder, ChoosesTheBlockKindBySize) {
  EXPECT_EQ(encode({}), (std::vector<std::uint8_t>{'b', 'v', 'x', '$'}));
  EXPECT_EQ(first_magic(encode(read_file(kVectors / "in" / "one-byte.bin"))), "bvx-");
  EXPECT_EQ(first_magic(encode(read_file(kVectors / "in" / "short-text.bin"))), "bvx-");
  EXPECT_EQ(first_magic(encode(read_file(kVectors / "in" / "small-page.json"))), "bvxn");
  EXPECT_EQ(first_magic(encode(read_file(kVectors / "in" / "page-64k.json"))), "bvx2");
  EXPECT_EQ(first_magic(encode(read_file(kVectors / "in" / "zeros-1m.bin"))), "bvx2");
  // Incompressible bytes are stored: a "bvx2" block would be larger than the input.
  EXPECT_EQ(block_kinds(encode(read_file(kVectors / "in" / "random-100k.bin"))),
            (std::vector<std::string>{"bvx-", "bvx$"}));
}

// Text-like bytes with repeats at all distances, so blocks fill with both literals and matches.
std::vector<std::uint8_t> mixed_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out;
  out.reserve(n);
  while (out.size() < n) {
    if (out.size() > 16 && rng() % 3 == 0) {
      const std::size_t distance = 1 + rng() % std::min<std::size_t>(out.size(), 300000);
      const std::size_t length = 3 + rng() % (rng() % 8 == 0 ? 3000 : 20);
      for (std::size_t i = 0; i < length && out.size() < n; ++i) out.push_back(out[out.size() - distance]);
    } else {
      const std::size_t length = 1 + rng() % 12;
      for (std::size_t i = 0; i < length && out.size() < n; ++i)
        out.push_back(static_cast<std::uint8_t>('a' + rng() % 20));
    }
  }
  return out;
}

TEST(LzfseEncoder, RoundTripsSizesAroundBlockAndCodeBoundaries) {
  // 4095/4096: the switch from LZVN to LZFSE. 315/316 and 2359/2360: the longest literal run and
  // match of one triple. 40000 literals and 10000 matches end a block.
  const std::size_t sizes[] = {1,     2,     3,     4,     5,     7,      8,      15,     16,    17,
                               271,   272,   315,   316,   2359,  2360,   4095,   4096,   4097,  39999,
                               40000, 40001, 65535, 65536, 65537, 262139, 262140, 262144, 300000};
  for (const std::size_t n : sizes) {
    expect_round_trip(mixed_bytes(n, static_cast<std::uint32_t>(n)), "mixed " + std::to_string(n));
    std::vector<std::uint8_t> noise(n);
    std::mt19937 rng(static_cast<std::uint32_t>(n));
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    expect_round_trip(noise, "noise " + std::to_string(n));
    expect_round_trip(std::vector<std::uint8_t>(n, 0x41), "run " + std::to_string(n));
  }
}

TEST(LzfseEncoder, RoundTripsBytesNoEarlierPositionHashedTo) {
  // A short run, then bytes whose hash slots were never written: a match finder must not take
  // an empty slot for a match at the start of the input.
  struct Case {
    const char* what;
    std::string prefix;
    std::string middle;
  };
  const Case cases[] = {
      {"zeros after a run", std::string(100, 'a'), std::string(4, '\0')},
      {"zeros after a short run", std::string(9, 'a'), std::string(5, '\0')},
      {"zeros after a zero start", std::string(1, '\0') + std::string(99, 'a'), std::string(4, '\0')},
  };
  for (const Case& c : cases) {
    const std::string text = c.prefix + c.middle + std::string(5000, 'b');
    expect_round_trip(std::vector<std::uint8_t>(text.begin(), text.end()), c.what);
  }
}

TEST(LzfseEncoder, RoundTripsRepeatsAroundTheLargestDistance) {
  // 64 random bytes, repeated exactly at, and one byte beyond, the farthest distance a block
  // can code, and once more just inside it.
  for (const std::size_t distance : {std::size_t{262138}, std::size_t{262139}, std::size_t{262140}}) {
    std::mt19937 rng(static_cast<std::uint32_t>(distance));
    std::vector<std::uint8_t> data(distance + 64 + 4096);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    std::copy_n(data.begin(), 64, data.begin() + static_cast<std::ptrdiff_t>(distance));
    expect_round_trip(data, "repeat at " + std::to_string(distance));
  }
}

TEST(LzfseEncoder, RoundTripsManyBlocksWithMatchesAcrossThem) {
  // Enough literals and matches for ten blocks; long matches reach back over block ends.
  const auto mixed = mixed_bytes(3'500'000, 7);
  expect_round_trip(mixed, "mixed 3.5M");
  EXPECT_GE(block_kinds(encode(mixed)).size(), 10u);
  // Literal runs fill blocks to the 40000-literal limit: text where matches are rare.
  std::vector<std::uint8_t> sparse(400'000);
  std::mt19937 rng(3);
  for (auto& b : sparse) b = static_cast<std::uint8_t>('a' + rng() % 4);
  expect_round_trip(sparse, "four letters");
  std::vector<std::uint8_t> repeated;
  const auto unit = mixed_bytes(200'000, 9);
  for (int i = 0; i < 5; ++i) repeated.insert(repeated.end(), unit.begin(), unit.end());
  expect_round_trip(repeated, "repeated 200k");
}

}  // namespace
}  // namespace pandrel::lzfse
