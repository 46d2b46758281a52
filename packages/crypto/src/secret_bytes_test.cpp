// SecretBytes and SymmetricKey. This test program routes OpenSSL's allocator through hooks that
// inspect every block as it is freed, so "no copy of the secret is left in freed memory" is checked
// on the real blocks rather than assumed. It is its own executable because the hooks must be
// installed before OpenSSL allocates anything.
#include "crypto/secret_bytes.h"
#include "crypto/symmetric_key.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace pandrel::crypto {
namespace {

// A byte pattern that appears nowhere else; a freed block holding it held a secret.
constexpr std::array<std::uint8_t, 8> kMarker = {0xd1, 0x5c, 0x7e, 0x11, 0xa9, 0x03, 0xf4, 0x6b};

// Tracks live blocks by address, because the free hook is not told a block's size. The mutex
// guards the map and both counters.
struct FreedBlockWatch {
  std::mutex mutex;
  std::unordered_map<void*, std::size_t> sizes;
  std::size_t freedHoldingMarker = 0;
  std::size_t freedBlocks = 0;

  static FreedBlockWatch& instance() {
    // Allocated once and not destroyed, so hooks that OpenSSL calls during process exit still find
    // it. C++ new does not pass through OpenSSL's allocator, so creating it cannot re-enter the
    // hooks.
    static FreedBlockWatch* watch = new FreedBlockWatch;
    return *watch;
  }

  // The caller must hold the mutex, and the block must still be allocated because its bytes are
  // read. Blocks that were not recorded are ignored.
  void inspect(void* p) {
    auto it = sizes.find(p);
    if (it == sizes.end()) return;
    const auto* bytes = static_cast<const std::uint8_t*>(p);
    // std::search returns the end of the range when nothing matches, so any other result means the
    // whole marker is present.
    if (std::search(bytes, bytes + it->second, kMarker.begin(), kMarker.end()) != bytes + it->second) {
      ++freedHoldingMarker;
    }
    ++freedBlocks;
    sizes.erase(it);
  }
};

void* hookMalloc(std::size_t n, const char*, int) {
  // Asks for at least one byte, so that a null result means failure; the recorded size stays the
  // requested one.
  void* p = std::malloc(n == 0 ? 1 : n);
  auto& w = FreedBlockWatch::instance();
  std::lock_guard lock(w.mutex);
  if (p) w.sizes[p] = n;
  return p;
}

void* hookRealloc(void* old, std::size_t n, const char*, int) {
  auto& w = FreedBlockWatch::instance();
  std::lock_guard lock(w.mutex);
  // Must run before realloc, which may release the old block. The old contents count as freed even
  // if the block is resized in place.
  if (old) w.inspect(old);
  void* p = std::realloc(old, n == 0 ? 1 : n);
  if (p) w.sizes[p] = n;
  return p;
}

void hookFree(void* p, const char*, int) {
  if (!p) return;
  auto& w = FreedBlockWatch::instance();
  {
    std::lock_guard lock(w.mutex);
    // Inspection comes before std::free, while the bytes may still be read and before another
    // thread can be given the same address.
    w.inspect(p);
  }
  std::free(p);
}

// Runs during static initialisation, ahead of main. CRYPTO_set_mem_functions refuses once OpenSSL
// has allocated, and the test below asserts the outcome.
const bool hooksInstalled = CRYPTO_set_mem_functions(hookMalloc, hookRealloc, hookFree) == 1;

struct WatchCounts {
  std::size_t holdingMarker;
  std::size_t freed;
};

// Reads both counters under one lock, so they belong to the same moment.
WatchCounts counts() {
  auto& w = FreedBlockWatch::instance();
  std::lock_guard lock(w.mutex);
  return {w.freedHoldingMarker, w.freedBlocks};
}

// The size must be at least 8, the length of the marker. markedBytes(32) is the marker followed by
// 24 bytes of 0x42.
std::vector<std::uint8_t> markedBytes(std::size_t size) {
  std::vector<std::uint8_t> v(size, 0x42);
  std::copy(kMarker.begin(), kMarker.end(), v.begin());
  return v;
}

// Each case creates and gives up secrets inside its own lambda, so its blocks are freed before the
// second reading of the counters.
TEST(SecretBytes, FreedBlocksNeverHoldTheSecret) {
  ASSERT_TRUE(hooksInstalled) << "OpenSSL allocated before the test could install its hooks";
  const auto marked = markedBytes(32);
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"destroyed", [&] { SecretBytes s(marked); }},
      {"cleared", [&] {
         SecretBytes s(marked);
         s.clear();
         EXPECT_TRUE(s.empty());
       }},
      {"assigned over", [&] {
         SecretBytes s(marked);
         s = SecretBytes(std::size_t{4});
       }},
      {"moved, then both destroyed", [&] {
         SecretBytes a(marked);
         SecretBytes b(std::move(a));
         SecretBytes c;
         c = std::move(b);
       }},
      {"cloned, then both destroyed", [&] {
         SecretBytes a(marked);
         SecretBytes b = a.clone();
       }},
      {"grown by many appends", [&] {
         SecretBytes s;
         // From the eighth byte on, the block replaced by each append holds the whole marker:
         // blocks of 8 to 31 bytes are released here, each of which would be counted if it were
         // not wiped.
         for (std::uint8_t b : marked) s.append(std::span<const std::uint8_t>(&b, 1));
         s.append(s.span());  // appending from itself
         EXPECT_EQ(s.size(), 64u);
       }},
      {"text", [&] {
         SecretBytes s = SecretBytes::fromText(std::string(marked.begin(), marked.end()));
         s.append(std::string_view("tail"));
       }},
      {"symmetric key from bytes, cloned and moved", [&] {
         auto key = SymmetricKey::fromBytes(marked);
         ASSERT_TRUE(key.ok());
         SymmetricKey copy = key->clone();
         SymmetricKey moved = std::move(copy);
       }},
      {"symmetric key from owned bytes of the wrong size", [&] {
         // The rejected path matters too: the 31 bytes are owned by a SecretBytes and must be
         // wiped although no key results.
         auto key = SymmetricKey::fromBytes(SecretBytes(markedBytes(31)));
         EXPECT_FALSE(key.ok());
       }},
  };
  for (const auto& c : cases) {
    WatchCounts before = counts();
    c.run();
    WatchCounts after = counts();
    // The counters are running totals, so a case is judged by their change.
    EXPECT_EQ(after.holdingMarker, before.holdingMarker) << c.name;
    // Guards against an empty success: had the secret leaked or been allocated elsewhere, no
    // marker would be seen either.
    EXPECT_GT(after.freed, before.freed) << c.name << ": no block went through the hooks";
  }
}

TEST(SecretBytes, ValuesCopiesAndMoves) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
  SecretBytes a(bytes);
  EXPECT_EQ(a.size(), 5u);
  EXPECT_TRUE(std::equal(a.span().begin(), a.span().end(), bytes.begin(), bytes.end()));

  SecretBytes b = a.clone();
  EXPECT_EQ(a, b);
  EXPECT_NE(a.data(), b.data());
  // Changing the clone must leave the original alone, which shows that the two do not share a
  // block.
  b[4] = 6;
  EXPECT_NE(a, b);
  // The first four bytes match, so this comparison has to be decided by length.
  EXPECT_NE(a, SecretBytes(std::span(bytes).first(4)));

  const std::uint8_t* block = a.data();
  SecretBytes c(std::move(a));
  EXPECT_EQ(c.data(), block);  // handed over, not copied
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.data(), nullptr);
  a.append(std::string_view("reused"));  // a moved-from value is usable again
  EXPECT_EQ(a.view(), "reused");

  EXPECT_EQ(SecretBytes(std::size_t{3}), SecretBytes(std::vector<std::uint8_t>{0, 0, 0}));
  EXPECT_EQ(SecretBytes(), SecretBytes(std::size_t{0}));
  // The text holds a two-byte UTF-8 character, which must come back byte for byte.
  EXPECT_EQ(SecretBytes::fromText("tok\xc3\xa9n").view(), "tok\xc3\xa9n");
}

TEST(SymmetricKey, OnlyThirtyTwoBytesMakeAKey) {
  for (std::size_t size : {0u, 16u, 31u, 33u, 64u}) {
    std::vector<std::uint8_t> bytes(size, 7);
    auto key = SymmetricKey::fromBytes(bytes);
    ASSERT_FALSE(key.ok()) << size;
    EXPECT_EQ(key.error().kind, ErrorKind::InvalidKey);
    // Covers the overload that takes an owned SecretBytes, which must apply the same size rule.
    EXPECT_FALSE(SymmetricKey::fromBytes(SecretBytes(bytes)).ok()) << size;
  }
  std::vector<std::uint8_t> raw(32);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i);
  auto key = SymmetricKey::fromBytes(raw);
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(std::equal(key->bytes().begin(), key->bytes().end(), raw.begin(), raw.end()));
}

TEST(SymmetricKey, GeneratedKeysAreFreshAndMovesEmptyTheSource) {
  auto a = SymmetricKey::generate();
  auto b = SymmetricKey::generate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->bytes().size(), kSymmetricKeySize);
  // Two random 32-byte keys are equal with probability 2^-256.
  EXPECT_NE(*a, *b);
  SymmetricKey copy = a->clone();
  EXPECT_EQ(copy, *a);
  SymmetricKey moved = std::move(copy);
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(moved, *a);
}

}  // namespace
}  // namespace pandrel::crypto
