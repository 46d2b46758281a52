/*
 * Checks P-256 keys against points that can be known in advance, the generator G and 2G, and then
 * against properties that random keys must have. Known scalars fix the encodings and the agreement
 * result; generated keys show that both sides agree, that stored bytes restore the same pair and
 * that the compact form has the smaller Y. Two tables of malformed input cover the boundaries of
 * the private range and the forms of public key that must be refused.
 */
#include "crypto/p256.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/encoding.h"
#include "test_hex.h"

namespace pandrel::crypto {
namespace {

// The generator G and 2G of P-256, and the group order n.
constexpr const char* kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
constexpr const char* kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
constexpr const char* k2Gx = "7cf27b188d034f7e8a52380304b51ac3c08969e277f21b35a60b48fc47669978";
constexpr const char* k2Gy = "07775510db8ed040293d9ac69f7430dbba7dade63ce982299e04b79d227873d1";
constexpr const char* kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
constexpr const char* kPrime = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";

// Gives a 32-byte scalar as 64 hex digits. It works for 0 to 9, since just the last digit is set:
// scalar(2) is 63 zeros and a '2'.
std::string scalar(int value) {
  std::string s(64, '0');
  s[63] = static_cast<char>('0' + value);
  return s;
}

TEST(P256, RawScalarGivesItsPublicPoint) {
  auto one = P256PrivateKey::from_raw(hex(scalar(1)));
  ASSERT_TRUE(one.ok()) << one.error().message;
  EXPECT_EQ(to_hex(one->public_key().x963()), std::string("04") + kGx + kGy);
  EXPECT_EQ(to_hex(one->public_key().raw()), std::string(kGx) + kGy);
  EXPECT_EQ(to_hex(one->raw()), scalar(1));

  auto two = P256PrivateKey::from_raw(hex(scalar(2)));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(to_hex(two->public_key().x963()), std::string("04") + k2Gx + k2Gy);
}

TEST(P256, KeyAgreementKnownAnswerAndBothSidesAgree) {
  auto one = P256PrivateKey::from_raw(hex(scalar(1)));
  auto two = P256PrivateKey::from_raw(hex(scalar(2)));
  ASSERT_TRUE(one.ok());
  ASSERT_TRUE(two.ok());
  // 1 * (2G) and 2 * G are the same point: the secret is the X coordinate of 2G.
  auto a = one->shared_secret_from_key_agreement(two->public_key());
  auto b = two->shared_secret_from_key_agreement(one->public_key());
  ASSERT_TRUE(a.ok()) << a.error().message;
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(to_hex(*a), k2Gx);
  EXPECT_EQ(*a, *b);

  auto alice = P256PrivateKey::generate();
  auto bob = P256PrivateKey::generate();
  ASSERT_TRUE(alice.ok());
  ASSERT_TRUE(bob.ok());
  // Each side only ever sees the other's X9.63 bytes.
  auto bob_public = P256PublicKey::from_x963(bob->public_key().x963());
  auto alice_public = P256PublicKey::from_x963(alice->public_key().x963());
  ASSERT_TRUE(bob_public.ok());
  ASSERT_TRUE(alice_public.ok());
  auto s1 = alice->shared_secret_from_key_agreement(*bob_public);
  auto s2 = bob->shared_secret_from_key_agreement(*alice_public);
  ASSERT_TRUE(s1.ok());
  ASSERT_TRUE(s2.ok());
  EXPECT_EQ(*s1, *s2);
  // Agreement with her own key gives a different point, which shows that the peer's key really
  // enters the result.
  auto s3 = alice->shared_secret_from_key_agreement(alice->public_key());
  ASSERT_TRUE(s3.ok());
  EXPECT_NE(*s1, *s3);
}

TEST(P256, StoredPrivateKeyRestoresTheSamePair) {
  auto key = P256PrivateKey::generate();
  ASSERT_TRUE(key.ok());
  auto restored = P256PrivateKey::from_raw(key->raw());
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(restored->public_key(), key->public_key());
  // The move must carry both the scalar and the public key over to the new object.
  P256PrivateKey moved = std::move(*restored);
  EXPECT_EQ(moved.public_key(), key->public_key());
  EXPECT_EQ(moved.raw(), key->raw());
}

TEST(P256, RejectsInvalidPrivateScalars) {
  std::string n_minus_1 = kOrder;
  // The order ends in ...2551, so changing its last digit to '0' gives n - 1, the largest scalar
  // that is accepted.
  n_minus_1.back() = '0';
  EXPECT_TRUE(P256PrivateKey::from_raw(hex(n_minus_1)).ok());
  // The first three have the right length and fail the range check: zero, n itself and 2^256 - 1.
  // The others fail on length before their value is looked at.
  const std::vector<std::uint8_t> bad[] = {
      hex(scalar(0)), hex(kOrder), hex(std::string(64, 'f')), std::vector<std::uint8_t>(31, 1),
      std::vector<std::uint8_t>(33, 1), {}};
  for (const auto& b : bad) {
    auto key = P256PrivateKey::from_raw(b);
    ASSERT_FALSE(key.ok()) << to_hex(b);
    EXPECT_EQ(key.error().kind, ErrorKind::InvalidKey) << to_hex(b);
  }
}

TEST(P256, RejectsInvalidPublicKeys) {
  const std::string g = std::string("04") + kGx + kGy;
  std::string off_curve = g;
  off_curve.back() = '6';  // Y + 1
  // The off-curve point and (0, 0) have the right length and prefix, so they reach the curve
  // check; the other entries are turned away before it by their length or first byte.
  const std::vector<std::uint8_t> bad[] = {
      hex(off_curve),
      hex(std::string("02") + kGx),              // compressed form
      hex(std::string("06") + kGx + kGy),        // hybrid prefix
      hex(std::string("05") + kGx + kGy),
      hex(g.substr(0, 128)),                     // one byte short
      hex(g + "00"),                             // one byte long
      hex(std::string("04") + std::string(128, '0')),  // (0, 0) is not on the curve
      {},
  };
  for (const auto& b : bad) {
    auto key = P256PublicKey::from_x963(b);
    ASSERT_FALSE(key.ok()) << to_hex(b);
    EXPECT_EQ(key.error().kind, ErrorKind::InvalidKey) << to_hex(b);
  }
  EXPECT_TRUE(P256PublicKey::from_raw(hex(std::string(kGx) + kGy)).ok());
  // With its 0x04 prefix the point is 65 bytes, one more than the raw form takes.
  EXPECT_FALSE(P256PublicKey::from_raw(hex(g)).ok());
}

TEST(P256, CompactRepresentableKeysHaveTheSmallerY) {
  const auto p = hex(kPrime);
  // A random key has the smaller Y about half the time, so a single key could pass by luck;
  // sixteen in a row would do so about once in 65536 runs.
  for (int i = 0; i < 16; ++i) {
    auto key = P256PrivateKey::generate_compact_representable();
    ASSERT_TRUE(key.ok());
    const auto& q = key->public_key().x963();
    // y <= p - y  <=>  2y <= p; compare 2y with p as 33-byte big-endian numbers.
    std::vector<std::uint8_t> twice_y(33, 0);
    int carry = 0;
    for (int k = 31; k >= 0; --k) {
      // Doubles one byte at a time from the low end. A byte of 0xf5 gives 490 = 0x1ea, so 0xea is
      // stored and 1 is carried into the next byte up.
      int v = 2 * q[33 + k] + carry;
      twice_y[k + 1] = static_cast<std::uint8_t>(v & 0xff);
      carry = v >> 8;
    }
    // The 33rd byte holds the final carry; without it a Y of 2^255 or more would wrap and look
    // small.
    twice_y[0] = static_cast<std::uint8_t>(carry);
    std::vector<std::uint8_t> p33(1, 0);
    p33.insert(p33.end(), p.begin(), p.end());
    // Vectors compare byte by byte from the front, which for big-endian numbers of equal length is
    // numeric order.
    EXPECT_LE(twice_y, p33) << to_hex(q);
    // And the pair still works.
    auto restored = P256PrivateKey::from_raw(key->raw());
    ASSERT_TRUE(restored.ok());
    EXPECT_EQ(restored->public_key(), key->public_key());
  }
}

}  // namespace
}  // namespace pandrel::crypto
