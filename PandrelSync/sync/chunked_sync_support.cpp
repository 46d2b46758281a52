/*
 * Derives the key of a snapshot batch and uses it to open the batch's chunks. The stored sync key
 * and the batch id give the batch key, which the caller passes on to decryption. A chunk is
 * checked for shape, authenticated and decrypted, then decompressed, and a failure at any step
 * leaves by exception with no partial output.
 */
#include "sync/chunked_sync_support.h"

#include <utility>

#include "core/keychain_helper.h"
#include "crypto/aes_gcm.h"
#include "crypto/hkdf.h"
#include "crypto/symmetric_key.h"
#include "lzfse/lzfse.h"

namespace pandrel::sync {

namespace {

// Part of the derivation input: changing one character gives different keys, and chunks sealed
// under the old ones no longer open.
constexpr std::string_view kBatchInfoPrefix = "chunk-batch:";
constexpr std::size_t kBatchKeySize = 32;

}  // namespace

const char* ChunkedSyncSupport::Error::what() const noexcept {
  switch (kind_) {
    case Kind::missingSyncKey: return "missingSyncKey";
    case Kind::invalidInitializationVector: return "invalidInitializationVector";
    case Kind::invalidSealedBox: return "invalidSealedBox";
    case Kind::decompressionFailed: return "decompressionFailed";
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return "ChunkedSyncSupport.Error";
}

ChunkedSyncSupport::CipherError::CipherError(crypto::Error error)
    : error_(std::move(error)), what_("chunk cipher failed: " + error_.message) {}

crypto::SecretBytes ChunkedSyncSupport::deriveBatchKey(std::string_view userId, std::string_view batchId) {
  const crypto::SymmetricKey syncKey = KeychainHelper::loadSyncKey(userId);

  // For batch id "b7" the info is "chunk-batch:b7", without a terminator.
  std::string info(kBatchInfoPrefix);
  info.append(batchId);
  const auto infoBytes = std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size());

  // The derivation writes straight into the wiping buffer, so no ordinary copy of the key is left
  // here.
  crypto::SecretBytes key(kBatchKeySize);
  crypto::Result<void> derived = crypto::hkdf_sha256_into(syncKey.bytes(), {}, infoBytes, key.span());
  if (!derived) throw CipherError(std::move(derived).error());
  return key;
}

std::vector<std::uint8_t> ChunkedSyncSupport::decryptChunk(std::span<const std::uint8_t> iv,
                                                           std::span<const std::uint8_t> authTag,
                                                           std::span<const std::uint8_t> ciphertext,
                                                           std::span<const std::uint8_t> key,
                                                           std::span<const std::uint8_t> authenticatedData) {
  // The nonce and the sealed box are judged before the key is used, so a malformed chunk reads as
  // malformed whatever key it is given.
  if (iv.size() != crypto::kAesGcmNonceSize) throw Error(Error::Kind::invalidInitializationVector);
  if (authTag.size() != crypto::kAesGcmTagSize) throw Error(Error::Kind::invalidSealedBox);

  crypto::Result<crypto::Aes256Gcm> cipher = crypto::Aes256Gcm::create(key);
  if (!cipher) throw CipherError(std::move(cipher).error());

  crypto::Result<std::vector<std::uint8_t>> opened = cipher->open(ciphertext, iv, authTag, authenticatedData);
  if (!opened) throw CipherError(std::move(opened).error());

  lzfse::DecodeResult decoded = lzfse::decode(*opened);
  if (!decoded.ok) throw Error(Error::Kind::decompressionFailed);
  // A member is not moved implicitly on return; without the move the whole plaintext would be
  // copied.
  return std::move(decoded.output);
}

}  // namespace pandrel::sync
