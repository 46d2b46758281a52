/*
 * Checks the byte form that values take between the engine and its caller, in both directions. The
 * encoding tests pass a value through `encode` or a `BufferWriter` and compare the whole result
 * with bytes written by hand, so a change in field order, width or byte order shows up. The
 * decoding tests feed small byte arrays to the `decode_` functions and expect either a value or a
 * `DecodeError` with an exact message. A last test covers `utf8_error` directly.
 */
#include "bridge/codec.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "bridge/buffer_test_support.h"
#include "bridge/fault.h"

namespace engine::bridge {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Passes the buffer that `encode` returns straight to `take`, so that expectations can compare
// plain byte vectors.
template <typename T>
Bytes encoded(const T& value) {
  return take(encode(value));
}

TEST(BridgeCodec, EncodesTheReferenceVectors) {
  // Text is a four-byte big-endian length followed by its bytes, and the count takes eight bytes.
  // So "hi" with 3 gives 0 0 0 2, 68 69, then seven zeros and a 3.
  EXPECT_EQ(encoded(api::WordFrequency{"hi", 3}),
            (Bytes{0, 0, 0, 2, 0x68, 0x69, 0, 0, 0, 0, 0, 0, 0, 3}));
  // The year takes four bytes and the count eight: 2019 is 0x07E3, hence 0 0 07 E3.
  EXPECT_EQ(encoded(api::YearMessageCount{2019, 1}), (Bytes{0, 0, 0x07, 0xE3, 0, 0, 0, 0, 0, 0, 0, 1}));

  // An optional starts with a tag byte: 0 alone means absent, and 1 is followed by the value, so 5
  // becomes 1 0 0 0 5.
  auto optional_u32 = [](std::optional<std::uint32_t> v) {
    BufferWriter out;
    write_optional_u32(out, v);
    return take(out.into_buffer());
  };
  EXPECT_EQ(optional_u32(std::nullopt), (Bytes{0}));
  EXPECT_EQ(optional_u32(5), (Bytes{1, 0, 0, 0, 5}));

  // Empty bytes and empty text still write their four-byte length, so the two calls leave eight
  // zeros.
  BufferWriter empties;
  write_bytes(empties, {});
  write_text(empties, "");
  EXPECT_EQ(take(empties.into_buffer()), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));

  // Texts are measured in UTF-8 bytes: "né!" is 3 characters, 4 bytes.
  BufferWriter accented;
  write_text(accented, "n\xC3\xA9!");
  EXPECT_EQ(take(accented.into_buffer()), (Bytes{0, 0, 0, 4, 'n', 0xC3, 0xA9, '!'}));

  // A negative year is two's complement.
  EXPECT_EQ(encoded(api::YearMessageCount{-1, 0}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(BridgeCodec, BundleWithoutPartsEndsWithAnEmptyCount) {
  api::PreparedSyncBootstrapBundle bundle;
  bundle.batchId = "b";
  bundle.uploadSummary.errorMessage = "operation cancelled";
  Bytes bytes = encoded(bundle);
  // Stops the test here if the result is too short, since `end() - 4` would otherwise point before
  // the first byte.
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), (Bytes{0, 0, 0, 0}));
  // batchId, stagingDirectoryPath, payloadSha256, previewJson (absent), then the summary's success byte.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 15), (Bytes{0, 0, 0, 1, 'b', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // 5+4+4+1 prefix, summary 1+1+80+1+4+19, six u64, count 4.
  EXPECT_EQ(bytes.size(), 14u + 106u + 48u + 4u);
}

// Compares the complete encoding because nothing in the bytes names a field: a reader can find one
// only by its position, so the order is part of the format.
TEST(BridgeCodec, EncodesTheLightStatisticsFieldByField) {
  api::LightweightMessageStats stats;
  stats.success = true;
  stats.totalSentMessages = 7;
  stats.topContactHandle = "a";
  stats.topContactMessageCount = 2;
  stats.topContactAvatarData = {0xAB};
  stats.topWords = {{"x", 1}};
  stats.firstMessageAtMs = -5;
  stats.messagesPerYear = {{2020, 9}};
  stats.totalMs = 1;
  // Optional fields carry a tag byte, while the avatar and the two lists begin directly with a
  // four-byte count. -5 is written in two's complement over eight bytes, ending in 0xFB.
  Bytes expected = {1, 0, 0, 0, 0, 0, 0, 0, 7,               // success, totalSentMessages
                    1, 0, 0, 0, 1, 'a',                      // topContactHandle
                    0,                                       // topContactDisplayName
                    1, 0, 0, 0, 0, 0, 0, 0, 2,               // topContactMessageCount
                    0, 0, 0, 1, 0xAB,                        // avatar
                    0, 0, 0, 0, 0, 0, 0, 0,                  // scannedMessages
                    0, 0, 0, 0, 0, 0, 0, 0,                  // uniqueWords
                    0, 0, 0, 1, 0, 0, 0, 1, 'x', 0, 0, 0, 0, 0, 0, 0, 1,  // topWords
                    1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB,   // firstMessageAtMs
                    0, 0, 0, 0, 0, 0, 0, 0,                  // uniqueContactCount
                    0, 0, 0, 1, 0, 0, 0x07, 0xE4, 0, 0, 0, 0, 0, 0, 0, 9,  // messagesPerYear
                    0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,  // sentCountMs, topContactMs
                    0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 1,  // wordsMs, totalMs
                    0};                                      // errorMessage
  EXPECT_EQ(encoded(stats), expected);
}

TEST(BridgeCodec, ReadsArgumentsOrNamesTheReason) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string reason;  // empty: decodes
  };
  // The numbers in a message are bytes left and bytes needed. In "short value" the tag is already
  // consumed, so 2 remain where 4 are needed.
  const Case u32_cases[] = {
      {"absent", {0}, ""},
      {"present", {1, 0, 0, 0, 5}, ""},
      {"bad tag", {2, 0, 0, 0, 5}, "unexpected tag byte for Option"},
      {"empty buffer", {}, "not enough bytes remaining in buffer (0 < 1)"},
      {"short value", {1, 0, 0}, "not enough bytes remaining in buffer (2 < 4)"},
      {"trailing byte", {0, 9}, "junk data left in buffer after lifting (count: 1)"},
  };
  for (const Case& c : u32_cases) {
    // A case that decodes although it names a reason fails on the first expectation, and one that
    // throws unexpectedly fails in the handler.
    try {
      auto value = decode_optional_u32(c.bytes);
      EXPECT_EQ(c.reason, "") << c.what;
      // "bad tag" also has five bytes but throws earlier, so only "present" gets here.
      if (c.bytes.size() == 5) {
        EXPECT_EQ(value, 5u);
      }
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.what(), c.reason) << c.what;
    }
  }

  // The index in a UTF-8 message counts from the start of the text, after tag and length: 'g' is
  // 0, the bad byte 1. 0xC3 opens a two-byte sequence, so ending there is incomplete, not invalid.
  const Case text_cases[] = {
      {"gb", {1, 0, 0, 0, 2, 'g', 'b'}, ""},
      {"absent", {0}, ""},
      {"negative length", {1, 0xFF, 0xFF, 0xFF, 0xFF}, "out of range integral type conversion attempted"},
      {"invalid utf-8", {1, 0, 0, 0, 2, 'g', 0xFF}, "invalid utf-8 sequence of 1 bytes from index 1"},
      {"cut utf-8", {1, 0, 0, 0, 2, 'g', 0xC3}, "incomplete utf-8 byte sequence from index 1"},
      {"text cut short", {1, 0, 0, 0, 3, 'g', 'b'}, "not enough bytes remaining in buffer (2 < 3)"},
      {"tag 7", {7}, "unexpected tag byte for Option"},
  };
  for (const Case& c : text_cases) {
    try {
      decode_optional_text(c.bytes);
      EXPECT_EQ(c.reason, "") << c.what;
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.what(), c.reason) << c.what;
    }
  }

  // Parentheses matter: they build 36, 35 and 37 bytes of value 7, where braces would list two
  // elements.
  Bytes key32(4 + 32, 7), key31(4 + 31, 7), key33(4 + 33, 7);
  // Writes the same count, 32, into all three prefixes, so only the number of bytes behind it
  // differs.
  for (Bytes* key : {&key32, &key31, &key33}) {
    (*key)[0] = 0, (*key)[1] = 0, (*key)[2] = 0, (*key)[3] = 32;
  }
  const Case key_cases[] = {
      {"32 bytes", key32, ""},
      {"count 32, 31 bytes", key31, "not enough bytes remaining in buffer (0 < 1)"},
      {"count 32, 33 bytes", key33, "junk data left in buffer after lifting (count: 1)"},
      {"negative count", {0x80, 0, 0, 0}, "out of range integral type conversion attempted"},
  };
  for (const Case& c : key_cases) {
    try {
      auto key = decode_byte_sequence(c.bytes);
      EXPECT_EQ(c.reason, "") << c.what;
      EXPECT_EQ(Bytes(key.span().begin(), key.span().end()), Bytes(32, 7));
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.what(), c.reason) << c.what;
    }
  }
}

TEST(BridgeCodec, Utf8CheckRejectsOverlongsSurrogatesAndOutOfRange) {
  // Valid three-byte and four-byte sequences must pass alongside plain ASCII.
  EXPECT_EQ(utf8_error("plain \xE2\x82\xAC \xF0\x9F\x98\x80"), std::nullopt);
  EXPECT_NE(utf8_error("\xC0\xAF"), std::nullopt);          // overlong "/"
  EXPECT_NE(utf8_error("\xED\xA0\x80"), std::nullopt);      // surrogate
  // These four bytes would decode to U+110000, one past the last code point.
  EXPECT_NE(utf8_error("\xF4\x90\x80\x80"), std::nullopt);  // beyond U+10FFFF
  EXPECT_NE(utf8_error("\x80"), std::nullopt);              // stray continuation byte
}

}  // namespace
}  // namespace engine::bridge
