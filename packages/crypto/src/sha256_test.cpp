/*
 * Checks SHA-256 against well-known digests, then checks that feeding the same bytes in pieces
 * agrees with the one-shot call and that a running hash survives a move.
 */
#include "crypto/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/encoding.h"

namespace pandrel::crypto {
namespace {

struct KnownAnswer {
  std::string input;
  const char* digest;
};

TEST(Sha256, KnownAnswers) {
  const KnownAnswer cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(sha256(c.input)), c.digest) << c.input.size() << " bytes";
  }
}

TEST(Sha256, IncrementalMatchesOneShotWhateverTheSplit) {
  std::string input;
  // i * 7 passes 255 at i = 37 (259), where the cast keeps the low byte, 3. As 7 is odd, the input
  // runs through all 256 byte values.
  for (int i = 0; i < 1000; ++i) input.push_back(static_cast<char>(i * 7));
  const Sha256Digest expected = sha256(input);
  // SHA-256 works on 64-byte blocks: 64 ends pieces on block edges, 63 and 65 straddle them, and
  // 999 leaves a last piece of one byte.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{999}}) {
    Sha256 hash;
    for (std::size_t off = 0; off < input.size(); off += piece) {
      hash.update(std::string_view(input).substr(off, piece));
    }
    EXPECT_EQ(hash.finish(), expected) << "pieces of " << piece;
  }
}

TEST(Sha256, FinishStartsOverAndMovedHashKeepsItsState) {
  Sha256 hash;
  hash.update("ab");
  Sha256 moved = std::move(hash);
  moved.update("c");
  EXPECT_EQ(to_hex(moved.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Nothing was added since the first finish, so this must be the digest of empty input.
  EXPECT_EQ(to_hex(moved.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace pandrel::crypto
