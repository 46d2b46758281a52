/*
 * Checks the AES-GCM cipher against published vectors, then with altered and wrongly sized input,
 * and last through the methods that draw their own nonce and through a move. Tests decode the hex
 * strings in kVectors with hex() into the byte vectors the cipher works on; two of them pick an
 * entry by index, so the order of the table matters. Failures are judged by error kind and, for
 * the in-place calls, often by what is left in the buffer.
 */
#include "crypto/aes_gcm.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/encoding.h"
#include "test_hex.h"

namespace pandrel::crypto {
namespace {

// Every field but `name` is hex. The ciphertext is as long as the plaintext, as GCM adds no
// padding and the tag is held apart. Expected outputs must be lowercase, because they are compared
// as text with what to_hex returns.
struct GcmVector {
  const char* name;
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* aad;
  const char* ciphertext;
  const char* tag;
};

// The GCM specification's AES-256 test cases 13, 14 and 16.
const GcmVector kVectors[] = {
    {"empty plaintext", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"zero key, zero nonce, 16 zero bytes", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"with additional data", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aed"
     "f5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e"
     "6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(Aes256Gcm, KnownAnswersSealAndOpenInPlace) {
  for (const auto& v : kVectors) {
    auto cipher = Aes256Gcm::create(hex(v.key));
    ASSERT_TRUE(cipher.ok()) << v.name;
    auto data = hex(v.plaintext);
    auto tag = cipher->seal_in_place(data, hex(v.nonce), hex(v.aad));
    ASSERT_TRUE(tag.ok()) << v.name << ": " << tag.error().message;
    EXPECT_EQ(to_hex(data), v.ciphertext) << v.name;
    EXPECT_EQ(to_hex(*tag), v.tag) << v.name;

    // Opens the buffer that was just sealed, with the tag just returned, so this half runs on the
    // cipher's own output.
    auto opened = cipher->open_in_place(data, hex(v.nonce), *tag, hex(v.aad));
    ASSERT_TRUE(opened.ok()) << v.name << ": " << opened.error().message;
    EXPECT_EQ(to_hex(data), v.plaintext) << v.name;
  }
}

TEST(Aes256Gcm, AnyChangeFailsToOpenAndLeavesNoPlaintext) {
  // This entry has 20 bytes of additional data to tamper with and 60 of ciphertext; 60 = 3 * 16 +
  // 12, so the last byte lies in a partial block.
  const auto& v = kVectors[2];
  auto cipher = Aes256Gcm::create(hex(v.key));
  ASSERT_TRUE(cipher.ok());
  const auto ciphertext = hex(v.ciphertext);
  const auto nonce = hex(v.nonce);
  const auto tag = hex(v.tag);
  const auto aad = hex(v.aad);

  struct Tamper {
    const char* name;
    std::vector<std::uint8_t> ciphertext, nonce, tag, aad;
  };
  // Takes its vector by value, so the shared originals stay intact for the other cases. Only one
  // bit changes, which must be enough to fail the tag.
  auto flip = [](std::vector<std::uint8_t> bytes, std::size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
  };
  const Tamper cases[] = {
      {"ciphertext first byte", flip(ciphertext, 0), nonce, tag, aad},
      {"ciphertext last byte", flip(ciphertext, ciphertext.size() - 1), nonce, tag, aad},
      {"tag", ciphertext, nonce, flip(tag, 15), aad},
      {"nonce", ciphertext, flip(nonce, 4), tag, aad},
      {"additional data", ciphertext, nonce, tag, flip(aad, 0)},
      {"additional data left out", ciphertext, nonce, tag, {}},
  };
  for (const auto& c : cases) {
    auto data = c.ciphertext;
    auto opened = cipher->open_in_place(data, c.nonce, c.tag, c.aad);
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error().kind, ErrorKind::AuthenticationFailure) << c.name;
    // Decryption runs before the tag is checked, so the buffer held decrypted bytes for a moment;
    // all zeros shows that they were wiped.
    EXPECT_EQ(data, std::vector<std::uint8_t>(data.size(), 0)) << c.name;
  }

  auto other_key = Aes256Gcm::create(std::vector<std::uint8_t>(32, 7));
  ASSERT_TRUE(other_key.ok());
  auto wrong = other_key->open(ciphertext, nonce, tag, aad);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, ErrorKind::AuthenticationFailure);
}

TEST(Aes256Gcm, RejectsWrongSizes) {
  // One byte either side of 32, then 16, a valid length for AES-128 but not for this cipher.
  EXPECT_EQ(Aes256Gcm::create(std::vector<std::uint8_t>(31)).error().kind, ErrorKind::InvalidKey);
  EXPECT_EQ(Aes256Gcm::create(std::vector<std::uint8_t>(33)).error().kind, ErrorKind::InvalidKey);
  EXPECT_EQ(Aes256Gcm::create(std::vector<std::uint8_t>(16)).error().kind, ErrorKind::InvalidKey);

  auto cipher = Aes256Gcm::create(std::vector<std::uint8_t>(32));
  ASSERT_TRUE(cipher.ok());
  std::vector<std::uint8_t> data(16, 0xAB);
  // Sizes on both sides of 12. With a fill of 0xAB, a wipe as well as an encryption of the buffer
  // would show.
  for (std::size_t n : {0, 8, 11, 13, 16}) {
    auto sealed = cipher->seal_in_place(data, std::vector<std::uint8_t>(n), {});
    ASSERT_FALSE(sealed.ok()) << n;
    EXPECT_EQ(sealed.error().kind, ErrorKind::InvalidNonce) << n;
    EXPECT_EQ(data, std::vector<std::uint8_t>(16, 0xAB)) << "argument errors leave the data alone";
  }
  // The nonce has its proper 12 bytes because its size is checked first; otherwise InvalidNonce
  // would hide the tag error. Even a 12-byte tag is refused, though GCM itself permits that
  // length.
  for (std::size_t n : {0, 12, 15, 17}) {
    auto opened = cipher->open_in_place(data, std::vector<std::uint8_t>(12), std::vector<std::uint8_t>(n));
    ASSERT_FALSE(opened.ok()) << n;
    EXPECT_EQ(opened.error().kind, ErrorKind::InvalidTag) << n;
  }
  auto short_box = cipher->open_combined(std::vector<std::uint8_t>(27));
  ASSERT_FALSE(short_box.ok());
  EXPECT_EQ(short_box.error().kind, ErrorKind::InvalidTag);
}

TEST(Aes256Gcm, SealedBoxesUseFreshNoncesAndRoundTrip) {
  auto cipher = Aes256Gcm::create(std::vector<std::uint8_t>(32, 3));
  ASSERT_TRUE(cipher.ok());
  const std::vector<std::uint8_t> plaintext = {1, 2, 3, 4, 5};
  const std::vector<std::uint8_t> aad = {9, 9};

  auto a = cipher->seal(plaintext, aad);
  auto b = cipher->seal(plaintext, aad);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  // Key, plaintext and additional data are the same, so only the nonce drawn inside seal can make
  // the two boxes differ.
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  auto opened = cipher->open(a->ciphertext, a->nonce, a->tag, aad);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, plaintext);

  // Combined form: nonce, ciphertext, tag; 32 bytes of key seal to 60 bytes.
  const std::vector<std::uint8_t> key(32, 0x5A);
  auto combined = cipher->seal_combined(key);
  ASSERT_TRUE(combined.ok());
  ASSERT_EQ(combined->size(), 12u + 32u + 16u);
  auto unwrapped = cipher->open_combined(*combined);
  ASSERT_TRUE(unwrapped.ok());
  EXPECT_EQ(*unwrapped, key);
  (*combined)[20] ^= 0x80;
  // The byte changed above, index 20, lies past the 12-byte nonce and is byte 8 of the ciphertext.
  EXPECT_EQ(cipher->open_combined(*combined).error().kind, ErrorKind::AuthenticationFailure);
}

TEST(Aes256Gcm, MovedCipherKeepsTheKey) {
  auto created = Aes256Gcm::create(hex(kVectors[1].key));
  ASSERT_TRUE(created.ok());
  // The move constructor copies the key and then cleanses the one left in `created`, so only
  // `cipher` is used from here on.
  Aes256Gcm cipher = std::move(*created);
  auto data = hex(kVectors[1].plaintext);
  auto tag = cipher.seal_in_place(data, hex(kVectors[1].nonce));
  ASSERT_TRUE(tag.ok());
  EXPECT_EQ(to_hex(data), kVectors[1].ciphertext);
}

}  // namespace
}  // namespace pandrel::crypto
