/*
 * Checks the codecs, lift and the text functions against a fake engine that hands out buffers and
 * counts how often they are released. Literal byte vectors pin the format itself, round trips
 * cover whole records, and damaged encodings check which error is raised and that the buffer still
 * goes back once. The last tests cover UTF-8 repair and record hashing. The tests share the fake
 * engine, so the fixture resets it after each one.
 */
#include "engine/record_codec.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "engine/testing/fake_engine.h"

namespace pandrel::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::fakeEngine;

class RecordCodec : public ::testing::Test {
 protected:
  void TearDown() override { fakeEngine().reset(); }

  // Expects `lift<T>` of `bytes` to fail with `expected`, and the buffer to be released exactly once.
  template <typename T>
  void expectLiftFails(const Bytes& bytes, BridgeInternalError::Case expected, const std::string& description) {
    // lift takes the handle by value, so this copy can still be used afterwards to look up how
    // often the buffer was freed.
    EngineBuffer buffer = fakeEngine().makeBuffer(bytes);
    try {
      lift<T>(buffer);
      ADD_FAILURE() << "lift succeeded; expected: " << description;
    } catch (const BridgeInternalError& error) {
      EXPECT_EQ(error.kind(), expected);
      EXPECT_EQ(error.description(), description);
    }
    EXPECT_EQ(fakeEngine().timesFreed(buffer), 1);
  }
};

// Neighbouring numbers differ, so a swap of two fields in only one of read and write shows up as
// inequality after a round trip. The accented word makes byte length and character count differ.
LightweightMessageStats sampleStats() {
  return LightweightMessageStats{true,
                                 1200,
                                 "+15551234567",
                                 "Ada",
                                 340,
                                 {0x89, 0x50, 0x4E, 0x47},
                                 9000,
                                 812,
                                 {{"hi", 3}, {"caf\xC3\xA9", 2}},
                                 1262304000000,
                                 42,
                                 {{2019, 1}, {2020, 77}},
                                 5,
                                 6,
                                 7,
                                 18,
                                 std::nullopt};
}

PreparedSyncBootstrapBundle sampleBundle() {
  PreparedSyncBootstrapBundle bundle{
      "batch-1", "/tmp/out", "ab12", R"({"n":1})",
      UploadSummary{true, 200, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, std::nullopt},
      1700000000000, 11, 12, 13, 14, 15, {}};
  // Bytes(12, 1) with parentheses is twelve bytes of value 1; braces would make two bytes, 12 and
  // 1.
  bundle.parts.push_back(PreparedSyncBootstrapBundlePart{1, 0, "chunk-1", Bytes(12, 1), Bytes(16, 2), 100, 200, 116,
                                                         "ff", "/tmp/out/part-1"});
  return bundle;
}

// Compares with literal bytes, because a round trip alone would miss a mistake that read and write
// share, such as both using the wrong byte order.
TEST_F(RecordCodec, ReferenceVectorsEncodeAndDecodeByteForByte) {
  const Bytes word = {0, 0, 0, 2, 0x68, 0x69, 0, 0, 0, 0, 0, 0, 0, 3};
  EXPECT_EQ(encodeValue(WordFrequency{"hi", 3}), word);
  EXPECT_EQ(decodeValue<WordFrequency>(word), (WordFrequency{"hi", 3}));

  const Bytes year = {0, 0, 0x07, 0xE3, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(encodeValue(YearMessageCount{2019, 1}), year);
  EXPECT_EQ(decodeValue<YearMessageCount>(year), (YearMessageCount{2019, 1}));

  EXPECT_EQ(encodeValue(std::optional<std::uint32_t>()), (Bytes{0}));
  EXPECT_EQ(encodeValue(std::optional<std::uint32_t>(5)), (Bytes{1, 0, 0, 0, 5}));
  EXPECT_EQ(decodeValue<std::optional<std::uint32_t>>(Bytes{1, 0, 0, 0, 5}), 5u);
  EXPECT_EQ(decodeValue<std::optional<std::uint32_t>>(Bytes{0}), std::nullopt);

  EXPECT_EQ(encodeValue(Bytes{}), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(encodeValue(std::string()), (Bytes{0, 0, 0, 0}));
  // Four zero bytes for the empty word's length and eight for the count.
  EXPECT_EQ(encodeValue(WordFrequency{"", 0}), Bytes(12, 0));
  // Lengths count UTF-8 bytes: three characters, four bytes.
  EXPECT_EQ(encodeValue(std::string("n\xC3\xA9!")), (Bytes{0, 0, 0, 4, 'n', 0xC3, 0xA9, '!'}));
}

TEST_F(RecordCodec, TopLevelTextsTravelWithoutPrefix) {
  EngineBuffer path = lowerText("/tmp/a");
  EXPECT_EQ(Bytes(bufferBytes(path).begin(), bufferBytes(path).end()), (Bytes{0x2F, 0x74, 0x6D, 0x70, 0x2F, 0x61}));

  EngineBuffer empty = fakeEngine().makeBuffer(Bytes{});
  EXPECT_EQ(liftText(empty), "");
  EXPECT_EQ(fakeEngine().emptyFrees, 1);

  EngineBuffer odd = fakeEngine().makeBuffer(Bytes{'a', 0xFF, 'b'});
  // 0xFF can't occur in UTF-8 and becomes the three bytes of U+FFFD. The literal is split before b
  // because b is a hex digit and would otherwise be read as part of the escape before it.
  EXPECT_EQ(liftText(odd), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(fakeEngine().timesFreed(odd), 1);
}

TEST_F(RecordCodec, BundleWithoutPartsEndsWithAnEmptyCount) {
  PreparedSyncBootstrapBundle bundle = sampleBundle();
  bundle.parts.clear();
  Bytes bytes = encodeValue(bundle);
  // parts is the last field, so its count fills the last four bytes.
  EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(decodeValue<PreparedSyncBootstrapBundle>(bytes), bundle);
}

TEST_F(RecordCodec, EveryRecordRoundTripsThroughLift) {
  auto roundTrip = [](const auto& value) {
    using T = std::decay_t<decltype(value)>;
    EngineBuffer buffer = fakeEngine().makeBuffer(encodeValue(value));
    EXPECT_EQ(lift<T>(buffer), value);
    EXPECT_EQ(fakeEngine().timesFreed(buffer), 1);
  };
  roundTrip(sampleStats());
  roundTrip(sampleBundle());
  roundTrip(std::vector<OnboardingTunnelDeckMessage>{{"g1", "see you at 8", true, std::nullopt, std::nullopt},
                                                     {"g2", "ok!", false, "Ada", "handle:ada"}});
  roundTrip(SyncBootstrapBuildProgress{"planning_pages", 0, 12, 12, 0});
  // This is 2^53 + 1, which a double can't hold, so a detour through floating point would show.
  roundTrip(std::optional<std::uint64_t>(9007199254740993ULL));
  roundTrip(std::optional<std::string>("GB"));
  // Default values leave the optionals absent and the sequences empty, so apart from errorMessage
  // this covers the shortest form of the record.
  LightweightMessageStats failed;
  failed.errorMessage = "Messages database not found";
  failed.totalMs = 3;
  roundTrip(failed);
}

// The last case announces 2147483647 elements with one byte left, so the vector asks for room for
// one and the first element's length read fails.
TEST_F(RecordCodec, MalformedResultsRaiseTheirErrorsAndAreReleasedOnce) {
  const Bytes stats = encodeValue(sampleStats());

  Bytes trailing = stats;
  trailing.push_back(0);
  expectLiftFails<LightweightMessageStats>(trailing, BridgeInternalError::Case::incompleteData,
                                           "The buffer still has data after lifting its containing value");

  // errorMessage is absent, so the last byte is its tag; without it the final read has nothing
  // left.
  Bytes cut(stats.begin(), stats.end() - 1);
  expectLiftFails<LightweightMessageStats>(cut, BridgeInternalError::Case::bufferOverflow,
                                           "Reading the requested value would read past the end of the buffer");

  // topContactHandle's tag is the tenth byte.
  Bytes badTag = stats;
  // success is at index 0 and totalSentMessages at 1 to 8, so the tag sits at 9. The assertion
  // stops the test if that byte is no longer a present tag, before a wrong one is changed.
  ASSERT_EQ(badTag[9], 1);
  badTag[9] = 2;
  expectLiftFails<LightweightMessageStats>(badTag, BridgeInternalError::Case::unexpectedOptionalTag,
                                           "Unexpected optional tag; should be 0 or 1");

  // A negative length cannot be satisfied.
  expectLiftFails<std::string>(Bytes{0xFF, 0xFF, 0xFF, 0xFE}, BridgeInternalError::Case::bufferOverflow,
                               "Reading the requested value would read past the end of the buffer");
  // A count far beyond the bytes present fails without reserving for it.
  expectLiftFails<std::vector<WordFrequency>>(Bytes{0x7F, 0xFF, 0xFF, 0xFF, 0}, BridgeInternalError::Case::bufferOverflow,
                                              "Reading the requested value would read past the end of the buffer");
}

TEST_F(RecordCodec, ReadsLeniently) {
  // A bool byte of 2 reads as true.
  Bytes message = encodeValue(OnboardingTunnelDeckMessage{"a", "b", true, std::nullopt, std::nullopt});
  // Each one-letter text takes five bytes, four of length and one of content, so isOutgoing lies
  // at index 10.
  message[10] = 2;
  EXPECT_TRUE(decodeValue<OnboardingTunnelDeckMessage>(message).isOutgoing);

  // Invalid UTF-8 inside a text becomes U+FFFD.
  EXPECT_EQ(decodeValue<std::string>(Bytes{0, 0, 0, 3, 'o', 0xC3, 'k'}), "o\xEF\xBF\xBDk");
}

// Bytes that begin a valid sequence but break off are replaced together, so E2 82 gives one
// U+FFFD. ED A0 80 gives three: A0 may not follow ED, so no two of these bytes belong together.
TEST_F(RecordCodec, Utf8RepairReplacesEachMaximalIllFormedPart) {
  struct Case {
    Bytes input;
    std::string expected;
  } cases[] = {
      {{'a', 'b'}, "ab"},
      {{0xE2, 0x82, 0xAC}, "\xE2\x82\xAC"},
      {{0xE2, 0x82}, "\xEF\xBF\xBD"},                            // truncated sequence: one replacement
      {{0xE2, 0x82, 'x'}, "\xEF\xBF\xBDx"},
      {{0xC0, 0xAF}, "\xEF\xBF\xBD\xEF\xBF\xBD"},                // overlong: each byte
      {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
      {{0xFF}, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeUtf8Lossy(c.input), c.expected);
}

TEST_F(RecordCodec, EqualRecordsHashAlike) {
  std::unordered_set<LightweightMessageStats> seen{sampleStats()};
  EXPECT_EQ(seen.count(sampleStats()), 1u);
  LightweightMessageStats other = sampleStats();
  other.topContactDisplayName.reset();
  EXPECT_NE(other, sampleStats());
  // Unequal records may collide in general; for this pair the hashes are expected to differ, which
  // shows that the optional reaches the hash.
  EXPECT_NE(std::hash<LightweightMessageStats>{}(other), std::hash<LightweightMessageStats>{}(sampleStats()));
  EXPECT_EQ(std::hash<PreparedSyncBootstrapBundle>{}(sampleBundle()),
            std::hash<PreparedSyncBootstrapBundle>{}(sampleBundle()));
}

}  // namespace
}  // namespace pandrel::engine
