/*
 * Exercises gzipCompress and gzipDecompress on data built in the tests: one test inflates what was
 * just compressed, the other feeds damaged or too long input and expects nullopt together with the
 * matching reason.
 */
#include "core/connect/gzip.h"

#include <gtest/gtest.h>

namespace pandrel::connect {
namespace {

TEST(Gzip, RoundTripsAndReadsConcatenatedMembers) {
  const std::string text(100000, 'a');
  const std::string packed = gzipCompress(text);
  EXPECT_LT(packed.size(), text.size() / 10);
  EXPECT_EQ(packed.substr(0, 2), std::string("\x1f\x8b", 2));
  // The limit is inclusive: 100000 bytes fit a limit of 100000, while 99999 in the next test is
  // one too few.
  EXPECT_EQ(gzipDecompress(packed, text.size()), text);
  EXPECT_EQ(gzipDecompress(gzipCompress(""), 10), "");
  EXPECT_EQ(gzipDecompress(gzipCompress("one ") + gzipCompress("two"), 100), "one two");
}

TEST(Gzip, RejectsCorruptTruncatedAndOversizedInput) {
  const std::string packed = gzipCompress(std::string(100000, 'a'));
  EXPECT_EQ(gzipDecompress("not gzip at all", 100), std::nullopt);
  EXPECT_EQ(gzipDecompress(packed.substr(0, packed.size() / 2), 200000), std::nullopt);
  // Bytes after a complete member must begin another member, so trailing text spoils the whole
  // body.
  EXPECT_EQ(gzipDecompress(packed + "junk", 200000), std::nullopt);
  EXPECT_EQ(gzipDecompress(packed, 99999), std::nullopt) << "inflating past the limit must stop";
  EXPECT_EQ(gzipDecompress("", 10), std::nullopt);

  // The two failures are told apart.
  struct Case {
    std::string data;
    std::size_t limit;
    GzipFailure failure;
  };
  const Case cases[] = {
      {"not gzip at all", 100, GzipFailure::corrupt},
      {packed.substr(0, packed.size() / 2), 200000, GzipFailure::corrupt},
      {packed + "junk", 200000, GzipFailure::corrupt},
      {packed, 99999, GzipFailure::tooLarge},
      {gzipCompress(std::string(4694, 'x')), 2048, GzipFailure::tooLarge},
  };
  for (const Case& c : cases) {
    // Starts from the opposite value, so a call that leaves `failure` unwritten cannot pass.
    GzipFailure failure = c.failure == GzipFailure::corrupt ? GzipFailure::tooLarge : GzipFailure::corrupt;
    EXPECT_EQ(gzipDecompress(c.data, c.limit, &failure), std::nullopt);
    EXPECT_EQ(failure, c.failure) << c.data.size() << " bytes, limit " << c.limit;
  }
}

}  // namespace
}  // namespace pandrel::connect
