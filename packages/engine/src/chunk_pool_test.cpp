#include "chunk_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace engine::chunk_pool {
namespace {

TEST(ChunkPool, ReusesGivenBackBlocksAndUnmapsEmptyRegions) {
  const std::size_t before = mapped_bytes();
  // More than one region's worth, each block written whole.
  const std::size_t count = kRegionBytes / kBlockBytes + 3;
  std::vector<void*> blocks;
  for (std::size_t i = 0; i < count; ++i) {
    void* block = allocate_block();
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % 64, 0u);
    std::memset(block, static_cast<int>(i), kBlockBytes);
    blocks.push_back(block);
  }
  EXPECT_EQ(mapped_bytes(), before + 2 * kRegionBytes);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(static_cast<unsigned char*>(blocks[i])[kBlockBytes - 1], static_cast<unsigned char>(i));
  }

  // A block given back is the next one handed out.
  release_block(blocks[5]);
  EXPECT_EQ(allocate_block(), blocks[5]);

  for (void* block : blocks) release_block(block);
  EXPECT_EQ(mapped_bytes(), before);
  release_block(nullptr);
}

TEST(ChunkPool, AllocatorTakesBlocksOnlyForWhatFits) {
  std::vector<int, Allocator<int>> small;
  small.reserve(100);
  std::vector<int, Allocator<int>> large;
  large.reserve(kBlockBytes);  // four times a block: from the ordinary heap
  small.assign(100, 7);
  large.assign(kBlockBytes, 9);
  EXPECT_EQ(small.back() + large.back(), 16);
}

}  // namespace
}  // namespace engine::chunk_pool
