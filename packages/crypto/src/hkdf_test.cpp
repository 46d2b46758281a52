/*
 * Pins hkdf_sha256 to known answers and to its behaviour at the edges: an empty salt, an output of
 * length zero, the longest permitted output and one byte more, and empty key material. The vectors
 * are written as hex text; hex() turns them into bytes for the call and to_hex turns the output
 * back, so a mismatch prints as readable text.
 */
#include "crypto/hkdf.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/encoding.h"
#include "test_hex.h"

namespace pandrel::crypto {
namespace {

struct Rfc5869Case {
  const char* name;
  const char* ikm;
  const char* salt;
  const char* info;
  std::size_t length;
  const char* okm;
};

// RFC 5869, appendix A, test cases 1 to 3.
TEST(HkdfSha256, Rfc5869TestVectors) {
  const Rfc5869Case cases[] = {
      {"case 1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
       "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f"
       "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf"
       "e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3 (empty salt and info)", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    // The lengths make the output span several 32-byte hash blocks: 42 bytes is one block plus 10
    // bytes of a second, and 82 is two blocks plus 18 bytes of a third, so both the chaining
    // between blocks and the cut of the last one are checked.
    auto okm = hkdf_sha256(hex(c.ikm), hex(c.salt), hex(c.info), c.length);
    // Stops the test before the result is dereferenced. The streamed part runs on failure alone,
    // so error() is not read from a successful result.
    ASSERT_TRUE(okm.ok()) << c.name << ": " << okm.error().message;
    EXPECT_EQ(to_hex(*okm), c.okm) << c.name;
  }
}

// HMAC pads a key shorter than its 64-byte block with zeros, so an empty salt and 32 zero bytes
// give the same key block and hence the same output.
TEST(HkdfSha256, EmptySaltEqualsHashLengthOfZeros) {
  const std::vector<std::uint8_t> ikm(32, 0x42);
  const std::vector<std::uint8_t> zeros(32, 0);
  const std::string info = "chunk-batch:b1";
  std::span<const std::uint8_t> info_bytes(reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
  auto empty_salt = hkdf_sha256(ikm, {}, info_bytes, 32);
  auto zero_salt = hkdf_sha256(ikm, zeros, info_bytes, 32);
  ASSERT_TRUE(empty_salt.ok());
  ASSERT_TRUE(zero_salt.ok());
  EXPECT_EQ(*empty_salt, *zero_salt);
}

TEST(HkdfSha256, OutputLengthLimits) {
  const std::vector<std::uint8_t> ikm(32, 1);
  // A request for zero bytes succeeds with an empty result; it is not an error.
  auto none = hkdf_sha256(ikm, {}, {}, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto longest = hkdf_sha256(ikm, {}, {}, kHkdfSha256MaxLength);
  ASSERT_TRUE(longest.ok());
  EXPECT_EQ(longest->size(), kHkdfSha256MaxLength);

  auto too_long = hkdf_sha256(ikm, {}, {}, kHkdfSha256MaxLength + 1);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().kind, ErrorKind::InvalidArgument);
}

TEST(HkdfSha256, EmptyInputKeyMaterialIsAccepted) {
  // RFC 5869 puts no lower bound on the key material; the result is HMAC over an empty message.
  auto okm = hkdf_sha256({}, {}, {}, 32);
  ASSERT_TRUE(okm.ok()) << okm.error().message;
  EXPECT_EQ(to_hex(*okm), "eb70f01dede9afafa449eee1b1286504e1f62388b3f7dd4f956697b0e828fe18");
}

}  // namespace
}  // namespace pandrel::crypto
