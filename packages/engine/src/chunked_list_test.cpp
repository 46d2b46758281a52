/*
 * Checks that ChunkedList keeps order, addresses and size consistent through appending, erasing,
 * handing over chunks, copying and moving. numbered fills a list with its own positions as text
 * and joined flattens it again, so one string comparison shows missing, extra or misplaced items.
 */
#include "chunked_list.h"

#include <gtest/gtest.h>

#include <string>

namespace engine {
namespace {

// Large enough that a chunk holds only a few, so every test crosses chunk boundaries.
struct Wide {
  std::string value;
  char padding[20000] = {};
  explicit Wide(std::string v = {}) : value(std::move(v)) {}
  bool operator==(const Wide& other) const { return value == other.value; }
};
// 65536 bytes divided by a little over 20000 rounds down to 3; the chunk sizes expected below,
// such as 3, 3 and 2 for 8 items, rest on this.
static_assert(ChunkedList<Wide>::kChunkSize == 3);

ChunkedList<Wide> numbered(int count) {
  ChunkedList<Wide> list;
  for (int i = 0; i < count; ++i) list.emplace_back(std::to_string(i));
  return list;
}

std::string joined(const ChunkedList<Wide>& list) {
  std::string out;
  for (const Wide& item : list) out += item.value + ",";
  return out;
}

TEST(ChunkedList, KeepsOrderAndAddressesAcrossChunks) {
  ChunkedList<Wide> list;
  list.emplace_back("0");
  // Stays valid because each chunk reserves its full capacity when opened: growing the outer
  // vector moves the Chunk objects, not their items.
  const Wide* first = &list.front();
  for (int i = 1; i < 10; ++i) list.push_back(Wide(std::to_string(i)));
  EXPECT_EQ(first, &list.front()) << "appending never moves what the list holds";
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list[4].value, "4");
  EXPECT_EQ(list.back().value, "9");
  EXPECT_EQ(joined(list), "0,1,2,3,4,5,6,7,8,9,");
  EXPECT_EQ(list.end() - list.begin(), 10);
}

TEST(ChunkedList, EraseIfKeepsTheOrderOfTheRest) {
  struct Case {
    const char* name;
    int count;
    int remove_multiple_of;
    std::string expected;
  };
  const Case cases[] = {
      {"only the first removed", 7, 100, "1,2,3,4,5,6,"},
      {"every other", 10, 2, "1,3,5,7,9,"},
      {"all removed", 7, 1, ""},
      {"empty list", 0, 2, ""},
  };
  for (const Case& c : cases) {
    ChunkedList<Wide> list = numbered(c.count);
    std::size_t removed = list.erase_if([&](const Wide& w) {
      int n = std::stoi(w.value);
      // Item 0 goes in every case that has items; with 100, nothing else below 7 does.
      return n == 0 || n % c.remove_multiple_of == 0;
    });
    EXPECT_EQ(joined(list), c.expected) << c.name;
    EXPECT_EQ(removed + list.size(), static_cast<std::size_t>(c.count)) << c.name;
    // Appending after an erase fills the partly used last chunk first.
    list.emplace_back("x");
    // back() goes through the last chunk and the index through the size, so both find x only if
    // the erase cut the two alike. Removing every other of 10 leaves chunks of 3 and 2, and x
    // takes the third slot of the second.
    EXPECT_EQ(list.back().value, "x") << c.name;
    EXPECT_EQ(list[list.size() - 1].value, "x") << c.name;
  }
}

TEST(ChunkedList, TakeChunksHandsOverEverythingInOrder) {
  ChunkedList<Wide> list = numbered(8);
  std::vector<ChunkedList<Wide>::Chunk> chunks = std::move(list).take_chunks();
  EXPECT_TRUE(list.empty());
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].size(), 3u);
  EXPECT_EQ(chunks[1].size(), 3u);
  EXPECT_EQ(chunks[2].size(), 2u);
  EXPECT_EQ(chunks[2][1].value, "7");
}

TEST(ChunkedList, CopiesAndComparesByContent) {
  ChunkedList<Wide> list = numbered(5);
  ChunkedList<Wide> copy = list;
  EXPECT_EQ(copy, list);
  copy[4].value = "changed";
  EXPECT_NE(copy, list);
  ChunkedList<Wide> moved = std::move(copy);
  EXPECT_EQ(moved.size(), 5u);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
  EXPECT_EQ((ChunkedList<int>{1, 2, 3}), (ChunkedList<int>{1, 2, 3}));
}

}  // namespace
}  // namespace engine
