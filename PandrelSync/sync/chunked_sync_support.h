// ChunkedSyncSupport: the receiving side of a sealed snapshot chunk.
//
// Every part of a snapshot batch is sealed under one batch key, derived from the user's sync key:
//   batch key = HKDF-SHA256(ikm: sync key (32 bytes), salt: empty,
//                           info: "chunk-batch:" + batch id (UTF-8), length: 32)
// A chunk is an LZFSE stream sealed with AES-256-GCM (12-byte nonce, detached 16-byte tag, the
// caller's associated data). The arguments have the shape of one stored snapshot part: nonce and tag
// as raw bytes (a SyncV5SnapshotPart carries them as base64 in ivB64 and authTagB64), and the
// part's sealed bytes.
//
// Both operations are synchronous, keep no state and may run on any thread (the keychain read is
// thread-safe). Failures are thrown:
//   - KeychainError from the sync key's load, unchanged (noData when no key is stored,
//     interactionNotAllowed when the keychain is locked);
//   - ChunkedSyncSupport::Error for a nonce, sealed box or LZFSE stream that is not valid;
//   - ChunkedSyncSupport::CipherError for the cipher's own failures, above all a failed
//     authentication (wrong key, associated data, ciphertext or tag), and a key that is not 32 bytes.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/result.h"
#include "crypto/secret_bytes.h"

namespace pandrel::sync {

class ChunkedSyncSupport {
 public:
  ChunkedSyncSupport() = delete;

  class Error : public std::exception {
   public:
    enum class Kind {
      // Raised by no operation here: a missing sync key is the keychain's noData.
      missingSyncKey,
      // The nonce is not one AES-GCM accepts (12 bytes).
      invalidInitializationVector,
      // Nonce, ciphertext and tag do not form a sealed box (a tag that is not 16 bytes).
      invalidSealedBox,
      // The opened bytes are not a valid LZFSE stream.
      decompressionFailed,
    };

    explicit Error(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    const char* what() const noexcept override;

    friend bool operator==(const Error& a, const Error& b) { return a.kind_ == b.kind_; }

   private:
    Kind kind_;
  };

  // The cipher's own failure, as the crypto layer reported it.
  class CipherError : public std::exception {
   public:
    explicit CipherError(crypto::Error error);
    crypto::ErrorKind kind() const { return error_.kind; }
    const crypto::Error& error() const { return error_; }
    const char* what() const noexcept override { return what_.c_str(); }

   private:
    crypto::Error error_;
    std::string what_;
  };

  // The batch key of `batchId` under the sync key stored for `userId`
  // (KeychainHelper::loadSyncKey). The 32 bytes are wiped when the result is destroyed.
  static crypto::SecretBytes deriveBatchKey(std::string_view userId, std::string_view batchId);

  // Opens one sealed chunk with `key` (normally deriveBatchKey's result), authenticating
  // `authenticatedData` (may be empty), and returns the decompressed plaintext. Checks, in order:
  // the nonce, the tag, the key, the authentication, the LZFSE stream; nothing is decompressed
  // unless the chunk authenticates.
  static std::vector<std::uint8_t> decryptChunk(std::span<const std::uint8_t> iv,
                                                std::span<const std::uint8_t> authTag,
                                                std::span<const std::uint8_t> ciphertext,
                                                std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> authenticatedData);
};

}  // namespace pandrel::sync
