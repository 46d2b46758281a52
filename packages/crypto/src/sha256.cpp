/*
 * Computes SHA-256 either piece by piece through an object or in one call that feeds a temporary
 * object. The OpenSSL context sits in State, is initialised by the constructor and takes input
 * until finish.
 */
#include "crypto/sha256.h"

#include <new>

#include "openssl_util.h"

namespace pandrel::crypto {

namespace {

// Reports any failed digest call as std::bad_alloc, so callers have no result to check.
void check(int rc) {
  if (rc != 1) throw std::bad_alloc();
}

}  // namespace

struct Sha256::State {
  detail::MdCtxPtr ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  if (!state_->ctx) throw std::bad_alloc();
  check(EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr));
}

Sha256::~Sha256() = default;
// A moved-from object has a null state_ and must be assigned to before it hashes again.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  check(EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()));
}

void Sha256::update(std::string_view data) {
  if (data.empty()) return;
  check(EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &length));
  // Starts a new hash, so the object can be reused at once.
  check(EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr));
  return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256 hash;
  hash.update(data);
  return hash.finish();
}

Sha256Digest sha256(std::string_view data) {
  Sha256 hash;
  hash.update(data);
  return hash.finish();
}

}  // namespace pandrel::crypto
