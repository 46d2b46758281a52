#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "lzfse/lzfse.h"

namespace pandrel::lzfse {
namespace {

const std::filesystem::path kVectors = PANDREL_LZFSE_VECTORS;

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << path;
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string first_magic(const std::vector<std::uint8_t>& stream) {
  return stream.size() < 4 ? std::string() : std::string(stream.begin(), stream.begin() + 4);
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
    printf("%-20s %9zu -> %9zu (standard %9zu) %s\n", entry.path().filename().c_str(), input.size(),
           stream.size(), reference.size(), first_magic(stream).c_str());
  }
}

TEST(LzfseEncoder, PagesCompressWithinThreePercentOfTheStandardEncoder) {
  const auto input = read_file(kVectors / "in" / "pages-6m.json");
  const auto stream = encode(input);
  EXPECT_LE(stream.size(), 1486000u);
  EXPECT_EQ(first_magic(stream), "bvx2");
}

TEST(LzfseEncoder, ChoosesTheBlockKindBySize) {
  EXPECT_EQ(encode({}), (std::vector<std::uint8_t>{'b', 'v', 'x', '$'}));
  EXPECT_EQ(first_magic(encode(read_file(kVectors / "in" / "one-byte.bin"))), "bvx-");
  EXPECT_EQ(first_magic(encode(read_file(kVectors / "in" / "short-text.bin"))), "bvx-");
  EXPECT_EQ(first_magic(encode(read_file(kVectors / "in" / "small-page.json"))), "bvxn");
  EXPECT_EQ(first_magic(encode(read_file(kVectors / "in" / "page-64k.json"))), "bvx2");
  EXPECT_EQ(first_magic(encode(read_file(kVectors / "in" / "zeros-1m.bin"))), "bvx2");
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
      for (std::size_t i = 0; i < length && out.size() < n; ++i) out.push_back(static_cast<std::uint8_t>('a' + rng() % 20));
    }
  }
  return out;
}

TEST(LzfseEncoder, RoundTripsSizesAroundBlockAndCodeBoundaries) {
  // 4095/4096: the switch from LZVN to LZFSE. 315/316 and 2359/2360: the longest literal run and
  // match of one triple. 40000 literals and 10000 matches end a block.
  const std::size_t sizes[] = {1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 271, 272, 315, 316, 2359, 2360, 4095, 4096, 4097,
                               39999, 40000, 40001, 65535, 65536, 65537, 262139, 262140, 262144, 300000};
  for (const std::size_t n : sizes) {
    expect_round_trip(mixed_bytes(n, static_cast<std::uint32_t>(n)), "mixed " + std::to_string(n));
    std::vector<std::uint8_t> noise(n);
    std::mt19937 rng(static_cast<std::uint32_t>(n));
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    expect_round_trip(noise, "noise " + std::to_string(n));
    expect_round_trip(std::vector<std::uint8_t>(n, 0x41), "run " + std::to_string(n));
  }
}

TEST(LzfseEncoder, RoundTripsManyBlocksWithMatchesAcrossThem) {
  // Short matches make the 10000-match limit end blocks; long ones reach back over block ends.
  expect_round_trip(mixed_bytes(3'000'000, 7), "mixed 3M");
  std::vector<std::uint8_t> repeated;
  const auto unit = mixed_bytes(200'000, 9);
  for (int i = 0; i < 5; ++i) repeated.insert(repeated.end(), unit.begin(), unit.end());
  expect_round_trip(repeated, "repeated 200k");
}

}  // namespace
}  // namespace pandrel::lzfse
