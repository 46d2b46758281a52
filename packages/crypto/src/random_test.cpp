/*
 * Checks that random_bytes fills a buffer needing several requests, and that uuid_v4 gives
 * distinct strings in the canonical layout.
 */
#include "crypto/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace pandrel::crypto {
namespace {

TEST(RandomBytes, FillsBuffersLongerThanOneRequest) {
  std::vector<std::uint8_t> a(1000), b(1000);
  ASSERT_TRUE(random_bytes(a).ok());
  ASSERT_TRUE(random_bytes(b).ok());
  EXPECT_NE(a, b);
  // Every 256-byte request landed: no stretch of the buffer was left at zero.
  for (std::size_t off = 0; off < a.size(); off += 100) {
    std::vector<std::uint8_t> slice(a.begin() + off, a.begin() + std::min(a.size(), off + 100));
    EXPECT_NE(slice, std::vector<std::uint8_t>(slice.size(), 0)) << off;
  }
  EXPECT_TRUE(random_bytes({}).ok());
}

TEST(UuidV4, LowercaseHyphenatedVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = uuid_v4();
    ASSERT_TRUE(id.ok());
    const std::string& s = *id;
    ASSERT_EQ(s.size(), 36u);
    for (std::size_t k = 0; k < s.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(s[k], '-') << s;
      } else {
        EXPECT_TRUE((s[k] >= '0' && s[k] <= '9') || (s[k] >= 'a' && s[k] <= 'f')) << s;
      }
    }
    // Digit 14 is the high half of byte 6, and digit 19 that of byte 8, whose leading bits 10
    // leave 8, 9, a or b.
    EXPECT_EQ(s[14], '4') << s;
    EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace pandrel::crypto
