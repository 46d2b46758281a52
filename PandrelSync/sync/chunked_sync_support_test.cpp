/*
 * Follows a sync key from the keychain to a readable page: a batch key is derived from the stored
 * key and a batch id, then opens an AES-256-GCM chunk whose plaintext is LZFSE data. The fixture
 * stores a known key before each of its tests, so the derived key can be compared with a fixed hex
 * value. Chunks are sealed here with the same cipher and compressor, which lets the failure cases
 * start from a valid chunk and spoil chosen inputs. The progress tests stand apart and need no
 * keychain.
 */
#include "sync/chunked_sync_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/keychain_helper.h"
#include "core/keychain_in_memory_backend.h"
#include "crypto/aes_gcm.h"
#include "crypto/encoding.h"
#include "crypto/symmetric_key.h"
#include "lzfse/lzfse.h"
#include "runtime/settings_store.h"
#include "sync/chunk_progress.h"
#include "testing/messages_db_test_support.h"

namespace pandrel::sync {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Phase = ChunkProgress::Phase;
using ErrorKind = ChunkedSyncSupport::Error::Kind;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Each byte equals its index, 00 to 1f. The hex value expected in the batch key test depends on
// this pattern, so the two must change together.
Bytes countingKey() {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// The cap turns 5 of 4 (1.25) into 1.0, while -1 of 4 stays at -0.25. With a total of zero or less
// the cases expect 0.0 when nothing is uploaded and 1.0 when something is, never a division by
// zero.
TEST(ChunkProgress, FractionCompletedIsCappedAboveButNotBelow) {
  const std::tuple<std::int64_t, std::int64_t, double> cases[] = {
      {3, 4, 0.75}, {5, 4, 1.0}, {0, 0, 0.0}, {2, 0, 1.0}, {-1, 4, -0.25}, {4, 4, 1.0}, {0, -3, 0.0}, {1, -3, 1.0},
  };
  for (const auto& [uploaded, total, fraction] : cases) {
    const ChunkProgress progress{uploaded, total, Phase::downloading, std::nullopt, std::nullopt};
    EXPECT_DOUBLE_EQ(progress.fractionCompleted(), fraction) << uploaded << " of " << total;
  }
}

TEST(ChunkProgress, EqualOnlyWhenEveryFieldIsEqual) {
  const ChunkProgress base{1, 2, Phase::downloading, std::nullopt, std::nullopt};
  EXPECT_EQ(base, (ChunkProgress{1, 2, Phase::downloading, std::nullopt, std::nullopt}));
  EXPECT_NE(base, (ChunkProgress{1, 2, Phase::decrypting, std::nullopt, std::nullopt}));
  // A present zero differs from an absent optional, so a 0 in either of the last two fields must
  // break equality.
  EXPECT_NE(base, (ChunkProgress{1, 2, Phase::downloading, 0, std::nullopt}));
  EXPECT_NE(base, (ChunkProgress{1, 2, Phase::downloading, std::nullopt, 0}));
}

// The keychain in memory, with the sync key 00..1f stored for "user-1".
class ChunkedSyncSupportTest : public ::testing::Test {
 protected:
  // The settings store and backend must exist before configure receives them, and the key can be
  // saved only once the helper is configured. The helper is reached through static calls, so
  // configuring it anew gives each test its own backend.
  void SetUp() override {
    settings_ = std::make_unique<runtime::SettingsStore>(dir_ / "settings.json");
    backend_ = std::make_shared<InMemoryKeychainBackend>();
    KeychainHelper::configure(backend_, *settings_);
    KeychainHelper::saveSyncKey(crypto::SymmetricKey::fromBytes(countingKey()).value(), "user-1");
  }

  // Returns the thrown error as a value so that a test can compare it whole; nullopt means the
  // call returned normally. Exceptions of other types pass through and fail the test.
  std::optional<KeychainError> keychainErrorOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const KeychainError& error) {
      return error;
    }
    return std::nullopt;
  }

  // Declared first and therefore destroyed last, so the directory outlives the settings store
  // whose file lies in it.
  fixtures::TempDir dir_{"pandrel-chunks-test"};
  std::unique_ptr<runtime::SettingsStore> settings_;
  std::shared_ptr<InMemoryKeychainBackend> backend_;
};

TEST_F(ChunkedSyncSupportTest, BatchKeyIsTheEnginesHkdfOfTheStoredSyncKey) {
  const crypto::SecretBytes key = ChunkedSyncSupport::deriveBatchKey("user-1", "b1");
  // The batch key the bundle builder seals batch "b1" with under the sync key 00..1f.
  EXPECT_EQ(crypto::to_hex(key.span()), "afd6ce6f5405dc192fdd30698e8d6f5e08e4556da498e456841a9ca38d4d5d68");
  EXPECT_EQ(ChunkedSyncSupport::deriveBatchKey("user-1", "b1"), key);
  // The trailing space counts: the batch id goes into the derivation untrimmed.
  EXPECT_NE(ChunkedSyncSupport::deriveBatchKey("user-1", "b1 "), key);
  EXPECT_NE(ChunkedSyncSupport::deriveBatchKey("user-1", "b2"), key);
}

TEST_F(ChunkedSyncSupportTest, BatchKeyPassesTheKeychainsFailuresOnUnchanged) {
  EXPECT_EQ(keychainErrorOf([] { (void)ChunkedSyncSupport::deriveBatchKey("user-2", "b1"); }),
            KeychainError::noData());

  // A fresh process (nothing cached) meets a locked keychain.
  KeychainHelper::configure(backend_, *settings_);
  // The key for "user-1" is still in this same backend, so the error expected next comes from the
  // lock and not from a missing item.
  backend_->setLocked(true);
  EXPECT_EQ(keychainErrorOf([] { (void)ChunkedSyncSupport::deriveBatchKey("user-1", "b1"); }),
            KeychainError::interactionNotAllowed());
}

// One chunk as the bundle builder seals it: LZFSE, then AES-256-GCM.
struct SealedChunk {
  Bytes nonce;
  Bytes tag;
  Bytes ciphertext;
};

// Seals the plaintext as given. Compression is left to the caller, which allows a chunk that
// authenticates but holds no LZFSE stream. No nonce is passed in; the one the cipher used comes
// back in the box and has to travel with the chunk.
SealedChunk seal(std::span<const std::uint8_t> key, const Bytes& plaintext, const Bytes& aad = {}) {
  const auto cipher = crypto::Aes256Gcm::create(key);
  EXPECT_TRUE(cipher.ok());
  const auto box = cipher->seal(plaintext, aad);
  EXPECT_TRUE(box.ok());
  return {Bytes(box->nonce.begin(), box->nonce.end()), Bytes(box->tag.begin(), box->tag.end()), box->ciphertext};
}

TEST_F(ChunkedSyncSupportTest, DecryptChunkOpensAndDecompresses) {
  const crypto::SecretBytes key = ChunkedSyncSupport::deriveBatchKey("user-1", "b1");
  Bytes page = bytesOf(R"({"version":2,"page_index":0})");
  // Adds 2000 bytes that cycle through a to g, a repetitive body that gives the compressor real
  // work after the short JSON head.
  for (int i = 0; i < 2000; ++i) page.push_back(static_cast<std::uint8_t>('a' + i % 7));
  const Bytes aad = bytesOf("part-1");
  // Covers opening with and without associated data; both sides must use the same bytes.
  for (const Bytes& associated : {Bytes{}, aad}) {
    const SealedChunk chunk = seal(key.span(), lzfse::encode(page), associated);
    EXPECT_EQ(ChunkedSyncSupport::decryptChunk(chunk.nonce, chunk.tag, chunk.ciphertext, key.span(), associated), page);
  }
}

TEST_F(ChunkedSyncSupportTest, DecryptChunkFailures) {
  const crypto::SecretBytes key = ChunkedSyncSupport::deriveBatchKey("user-1", "b1");
  const crypto::SecretBytes otherKey = ChunkedSyncSupport::deriveBatchKey("user-1", "b2");
  const Bytes aad = bytesOf("part-1");
  const SealedChunk good = seal(key.span(), lzfse::encode(bytesOf("hello")));
  const SealedChunk withAad = seal(key.span(), lzfse::encode(bytesOf("hello")), aad);
  // Sealed correctly but never compressed, so authentication succeeds and decompression is the
  // step that fails.
  const SealedChunk notLzfse = seal(key.span(), bytesOf("{\"version\":2} is not an LZFSE stream"));

  // Takes the bytes by value, so the valid chunk stays intact for the other cases. The index must
  // lie inside the buffer; 15 is the last byte of a 16-byte tag.
  auto flipped = [](Bytes bytes, std::size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
  };
  auto shortened = [](Bytes bytes) {
    bytes.pop_back();
    return bytes;
  };

  // Each case sets exactly one of the two expected kinds. An exception of the other type is then
  // compared with nullopt and fails the case.
  struct Case {
    const char* name;
    Bytes nonce, tag, ciphertext;
    // Refers to one of the two keys declared above, which outlive the table.
    const crypto::SecretBytes& key;
    Bytes aad;
    std::optional<ErrorKind> error;                  // ChunkedSyncSupport::Error
    std::optional<crypto::ErrorKind> cipherFailure;  // ChunkedSyncSupport::CipherError
  };
  // Wrong lengths are reported as the helper's own errors, with the nonce judged before the tag.
  // Altered contents, a different key or different associated data surface as the cipher's
  // authentication failure.
  const Case cases[] = {
      {"empty nonce", {}, good.tag, good.ciphertext, key, {}, ErrorKind::invalidInitializationVector, {}},
      {"13-byte nonce", Bytes(13, 0), good.tag, good.ciphertext, key, {}, ErrorKind::invalidInitializationVector, {}},
      {"empty nonce beats a short tag", {}, shortened(good.tag), good.ciphertext, key, {},
       ErrorKind::invalidInitializationVector, {}},
      {"15-byte tag", good.nonce, shortened(good.tag), good.ciphertext, key, {}, ErrorKind::invalidSealedBox, {}},
      {"sealed with associated data, opened without", withAad.nonce, withAad.tag, withAad.ciphertext, key, {}, {},
       crypto::ErrorKind::AuthenticationFailure},
      {"wrong associated data", good.nonce, good.tag, good.ciphertext, key, aad, {},
       crypto::ErrorKind::AuthenticationFailure},
      {"flipped ciphertext byte", good.nonce, good.tag, flipped(good.ciphertext, 0), key, {}, {},
       crypto::ErrorKind::AuthenticationFailure},
      {"flipped tag byte", good.nonce, flipped(good.tag, 15), good.ciphertext, key, {}, {},
       crypto::ErrorKind::AuthenticationFailure},
      {"flipped nonce byte", flipped(good.nonce, 3), good.tag, good.ciphertext, key, {}, {},
       crypto::ErrorKind::AuthenticationFailure},
      {"another batch's key", good.nonce, good.tag, good.ciphertext, otherKey, {}, {},
       crypto::ErrorKind::AuthenticationFailure},
      {"plaintext that is not LZFSE", notLzfse.nonce, notLzfse.tag, notLzfse.ciphertext, key, {},
       ErrorKind::decompressionFailed, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)ChunkedSyncSupport::decryptChunk(c.nonce, c.tag, c.ciphertext, c.key.span(), c.aad);
      ADD_FAILURE() << "opened";
    } catch (const ChunkedSyncSupport::Error& error) {
      EXPECT_EQ(std::optional(error.kind()), c.error) << error.what();
    } catch (const ChunkedSyncSupport::CipherError& error) {
      EXPECT_EQ(std::optional(error.kind()), c.cipherFailure) << error.what();
    }
  }

  // A key that is not 32 bytes is the cipher's to refuse.
  const Bytes shortKey(16, 7);
  // Sixteen bytes would suit AES-128, but this cipher takes 32. Nonce, tag and ciphertext are
  // valid here, so the key alone causes the refusal.
  EXPECT_THROW((void)ChunkedSyncSupport::decryptChunk(good.nonce, good.tag, good.ciphertext, shortKey, {}),
               ChunkedSyncSupport::CipherError);
}

}  // namespace
}  // namespace pandrel::sync
