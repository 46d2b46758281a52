#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lzfse/lzfse.h"

namespace pandrel::lzfse {
namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << path;
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

const std::filesystem::path kVectors = PANDREL_LZFSE_VECTORS;

TEST(LzfseDecoder, DecodesEveryReferenceStream) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kVectors / "in")) {
    const auto name = entry.path().filename().string();
    const auto expected = read_file(entry.path());
    const auto stream = read_file(kVectors / "ref" / (name + ".lzfse"));
    const DecodeResult result = decode(stream);
    ASSERT_TRUE(result.ok) << name << ": " << result.error;
    EXPECT_TRUE(result.output == expected) << name;
    ++count;
  }
  EXPECT_EQ(count, 10);
}

}  // namespace
}  // namespace pandrel::lzfse
