/*
 * Pins the exact results of the hashing, hex and elapsed-time helpers with tables of inputs and
 * expected outputs. The digests are written out as literals, so a change of algorithm, digit case
 * or prefix length shows up even if the helpers still agree with each other. The time tables
 * concentrate on the edges where a result is clamped or rounded.
 */
#include "core/log_hash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace pandrel {
namespace {

using runtime::Date;

TEST(LogHashTest, HashTable) {
  struct Case {
    std::string text;
    std::string hash;
  } cases[] = {
      {"", "e3b0c44298fc1c14"},  // the empty text still has a hash
      {"abc", "ba7816bf8f01cfea"},
      {"The quick brown fox jumps over the lazy dog", "d7a8fbb307d78094"},
      {"caf\xc3\xa9", "850f7dc43910ff89"},  // UTF-8 bytes of "café"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogHash::hash(c.text), c.hash) << c.text;
    EXPECT_EQ(LogHash::hash(c.text).size(), LogHash::length);
    EXPECT_TRUE(LogHash::isHash(LogHash::hash(c.text)));
    // Ties the short hash to the start of the full digest, so the two helpers can't drift apart.
    EXPECT_EQ(LogHash::hash(c.text), LowercaseHex::sha256(c.text).substr(0, 16));
  }
}

TEST(LogHashTest, NonemptyTrimsUnicodeWhitespace) {
  // Each padded spelling of this word must give this same hash, which shows that trimming happens
  // before hashing.
  const std::string word = LogHash::hash("u-42");
  struct Case {
    std::optional<std::string_view> text;
    std::optional<std::string> hash;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \n \t\r\n ", std::nullopt},
      {"\xe2\x80\x83\xc2\xa0\xe3\x80\x80", std::nullopt},  // em space, no-break space, ideographic space
      {" u-42 ", word},
      {"\n\tu-42\xe2\x80\xa8", word},  // line separator at the end
      {"u-42", word},
      {"u 42", LogHash::hash("u 42")},  // inner space is kept
  };
  // Comparing optionals also tells a missing hash from a present one, so blank text can't pass by
  // yielding the hash of the empty text.
  for (const auto& c : cases) EXPECT_EQ(LogHash::hashNonempty(c.text), c.hash);
}

TEST(LogHashTest, IsHashTable) {
  // The false rows cover one digit too few, one too many, upper case, a letter just past f, and a
  // trailing space, which isn't trimmed here.
  struct Case {
    std::string text;
    bool isHash;
  } cases[] = {
      {"0123456789abcdef", true},  {"e3b0c44298fc1c14", true},   {"0123456789abcde", false},
      {"0123456789abcdef0", false}, {"0123456789ABCDEF", false}, {"0123456789abcdeg", false},
      {"", false},                  {"0123456789abcde ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LogHash::isHash(c.text), c.isHash) << c.text;
}

TEST(LowercaseHexTest, StringTable) {
  // The zero byte must still give two digits, so leading zeros are kept.
  EXPECT_EQ(LowercaseHex::string(std::vector<std::uint8_t>{0x00, 0xFF}), "00ff");
  EXPECT_EQ(LowercaseHex::string(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(LowercaseHex::string(std::vector<std::uint8_t>{0x01, 0xA0, 0x5c}), "01a05c");
  EXPECT_EQ(LowercaseHex::sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(LowercaseHex::sha256(std::vector<std::uint8_t>{'a', 'b', 'c'}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ElapsedMillisecondsTest, SinceTable) {
  // A fixed start keeps the table independent of the real clock.
  const Date start = Date(std::chrono::seconds(1'700'000'000));
  using std::chrono::microseconds;
  struct Case {
    Date now;
    std::uint64_t ms;
  } cases[] = {
      {start - std::chrono::seconds(5), 0},  // now before start
      {start, 0},
      {start + microseconds(1900), 1},  // 1.9 ms truncates to 1
      {start + microseconds(999), 0},
      {start + std::chrono::seconds(3), 3000},
      {start + std::chrono::hours(24 * 365), 31'536'000'000ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(ElapsedMilliseconds::since(start, c.now), c.ms);
}

TEST(ElapsedMillisecondsTest, BetweenTable) {
  // Unlike the table above, which truncates, these rows round: 1.6 ms becomes 2 here, while 1.9 ms
  // becomes 1 there. Infinite readings give an infinite difference and so the largest count.
  struct Case {
    double start, end;
    std::uint64_t ms;
  } cases[] = {
      {10.0, 9.0, 0},            // end before start
      {0.0, 0.0025, 3},          // 2.5 ms rounds half away from zero
      {0.0, 0.0014, 1},          // 1.4 ms
      {10.0, 10.0014, 1},
      {5.0, 5.0016, 2},
      {0.0, std::nan(""), 0},    // not a number
      {std::nan(""), 1.0, 0},
      {0.0, 1e300, UINT64_MAX},  // too large to count: the largest count, no crash
      {0.0, HUGE_VAL, UINT64_MAX},
      {-HUGE_VAL, 0.0, UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(ElapsedMilliseconds::between(c.start, c.end), c.ms) << c.start << " " << c.end;
}

}  // namespace
}  // namespace pandrel
