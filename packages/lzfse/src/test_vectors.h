// The test vectors in testdata/ (inputs in in/, the standard encoder's streams in ref/) and
// reading them, for the encoder's and the decoder's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace pandrel::lzfse {

inline const std::filesystem::path kVectors = PANDREL_LZFSE_VECTORS;

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << path;
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace pandrel::lzfse
