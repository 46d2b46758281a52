/*
 * Imports, generates and uses P-256 keys, holding a key both as plain bytes and as an OpenSSL
 * EVP_PKEY. Public bytes pass through from_x963, which checks the point before build_pkey makes
 * the handle; the private from_raw checks the scalar, derives the point and builds two handles.
 * Both generators end in that same from_raw, so a generated key meets the same range rule as a
 * stored one. Key agreement then works on the handles. A private key object wipes its raw scalar
 * when it is destroyed or moved from.
 */
#include "crypto/p256.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>

#include <algorithm>

#include "crypto/random.h"
#include "openssl_util.h"

namespace pandrel::crypto {

namespace {

constexpr const char* kGroupName = SN_X9_62_prime256v1;

// A parameter array that may carry a private scalar: its values are wiped before it is released.
struct ClearingParamDeleter {
  void operator()(OSSL_PARAM* params) const {
    // An OSSL_PARAM array ends at the entry whose key is null. The wipe must come before
    // OSSL_PARAM_free, after which the values can no longer be reached.
    for (OSSL_PARAM* p = params; p->key != nullptr; ++p) {
      if (p->data != nullptr && p->data_size > 0) OPENSSL_cleanse(p->data, p->data_size);
    }
    OSSL_PARAM_free(params);
  }
};
using ClearingParamPtr = std::unique_ptr<OSSL_PARAM, ClearingParamDeleter>;

void free_pkey(EVP_PKEY* key) { EVP_PKEY_free(key); }

detail::EcGroupPtr p256_group() { return detail::EcGroupPtr(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

// The Error made by take_openssl_error is discarded; the call is there to empty the queue, so that
// a rejected key leaves no stale entry for a later library_failure to report as its own cause.
Error invalid_key(const char* what) {
  detail::take_openssl_error(ErrorKind::InvalidKey, "");  // drop whatever OpenSSL queued
  return Error{ErrorKind::InvalidKey, what};
}

// Builds an EC EVP_PKEY from the group name, the uncompressed public point and, for a key pair, the
// private scalar.
Result<EVP_PKEY*> build_pkey(const std::array<std::uint8_t, kP256X963Size>& x963, const BIGNUM* priv) {
  detail::ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return detail::library_failure("P-256 parameters");
  // The builder keeps pointers to the pushed bytes and number rather than copies, so x963 and priv
  // must stay alive until OSSL_PARAM_BLD_to_param has run.
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, x963.data(), x963.size()) != 1 ||
      (priv != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1)) {
    return detail::library_failure("P-256 parameters");
  }
  ClearingParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return detail::library_failure("P-256 parameters");

  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    return detail::library_failure("P-256 key import failed");
  }
  return key;
}

}  // namespace

// --- public key ---

Result<P256PublicKey> P256PublicKey::from_x963(std::span<const std::uint8_t> bytes) {
  // The length is tested first, so bytes[0] is not read from an empty span. The prefix test limits
  // input to the uncompressed form.
  if (bytes.size() != kP256X963Size || bytes[0] != 0x04) {
    return Error{ErrorKind::InvalidKey, "P-256 public key must be a 65-byte uncompressed point"};
  }
  auto group = p256_group();
  detail::EcPointPtr point(group ? EC_POINT_new(group.get()) : nullptr);
  if (!point) return detail::library_failure("P-256 group");
  // oct2point checks that the point lies on the curve.
  if (EC_POINT_oct2point(group.get(), point.get(), bytes.data(), bytes.size(), nullptr) != 1) {
    return invalid_key("P-256 public key is not a point on the curve");
  }

  P256PublicKey key;
  std::copy(bytes.begin(), bytes.end(), key.x963_.begin());
  auto built = build_pkey(key.x963_, nullptr);
  if (!built.ok()) return std::move(built).error();
  key.key_ = std::shared_ptr<EVP_PKEY>(*built, free_pkey);
  return key;
}

Result<P256PublicKey> P256PublicKey::from_raw(std::span<const std::uint8_t> bytes) {
  // Raw form is X followed by Y without the 0x04 prefix. Only the length is checked here;
  // from_x963 does the curve check once the prefix is back in place.
  if (bytes.size() != kP256RawPublicKeySize) {
    return Error{ErrorKind::InvalidKey, "P-256 raw public key must be 64 bytes"};
  }
  std::array<std::uint8_t, kP256X963Size> x963{};
  x963[0] = 0x04;
  std::copy(bytes.begin(), bytes.end(), x963.begin() + 1);
  return from_x963(x963);
}

std::array<std::uint8_t, kP256RawPublicKeySize> P256PublicKey::raw() const {
  std::array<std::uint8_t, kP256RawPublicKeySize> out{};
  std::copy(x963_.begin() + 1, x963_.end(), out.begin());
  return out;
}

// --- private key ---

P256PrivateKey::~P256PrivateKey() { OPENSSL_cleanse(raw_.data(), raw_.size()); }

// Moving raw_ copies its bytes, so the source has to be wiped explicitly. The source also loses
// its key_, which makes a later key agreement on it return InvalidKey.
P256PrivateKey::P256PrivateKey(P256PrivateKey&& other) noexcept
    : key_(std::move(other.key_)), raw_(other.raw_), public_key_(std::move(other.public_key_)) {
  OPENSSL_cleanse(other.raw_.data(), other.raw_.size());
}

P256PrivateKey& P256PrivateKey::operator=(P256PrivateKey&& other) noexcept {
  // Without this test a self-assignment would end by wiping the object's own scalar.
  if (this != &other) {
    key_ = std::move(other.key_);
    raw_ = other.raw_;
    public_key_ = std::move(other.public_key_);
    OPENSSL_cleanse(other.raw_.data(), other.raw_.size());
  }
  return *this;
}

Result<P256PrivateKey> P256PrivateKey::from_raw(std::span<const std::uint8_t> scalar) {
  if (scalar.size() != kP256PrivateKeySize) {
    return Error{ErrorKind::InvalidKey, "P-256 private key must be 32 bytes"};
  }
  auto group = p256_group();
  detail::BnCtxPtr bn_ctx(BN_CTX_new());
  detail::SecretBignumPtr d(BN_secure_new());
  if (!group || !bn_ctx || !d) return detail::library_failure("P-256 group");
  if (BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get()) == nullptr) {
    return detail::library_failure("P-256 private key");
  }
  // A usable scalar lies in [1, n - 1]: zero gives the point at infinity, which has no
  // uncompressed encoding, and n or more would repeat a smaller scalar. The InvalidKey kind
  // matters to generate(), which draws again on it.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group.get())) >= 0) {
    return Error{ErrorKind::InvalidKey, "P-256 private key is out of range"};
  }

  // The public point d * G, in the uncompressed form.
  detail::EcPointPtr point(EC_POINT_new(group.get()));
  P256PrivateKey key;
  // The scalar passed before the two null arguments multiplies the generator, so this computes d *
  // G with no second term.
  if (!point || EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, bn_ctx.get()) != 1 ||
      EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                         key.public_key_.x963_.data(), kP256X963Size, bn_ctx.get()) != kP256X963Size) {
    return detail::library_failure("P-256 public key derivation failed");
  }

  auto pair = build_pkey(key.public_key_.x963_, d.get());
  if (!pair.ok()) return std::move(pair).error();
  key.key_ = {*pair, free_pkey};
  // The public half gets a handle of its own built without the scalar, so sharing public_key_ does
  // not share the private handle.
  auto pub = build_pkey(key.public_key_.x963_, nullptr);
  if (!pub.ok()) return std::move(pub).error();
  key.public_key_.key_ = std::shared_ptr<EVP_PKEY>(*pub, free_pkey);
  std::copy(scalar.begin(), scalar.end(), key.raw_.begin());
  return key;
}

Result<P256PrivateKey> P256PrivateKey::generate() {
  // Rejection sampling of a uniform scalar in [1, n): a 32-byte draw falls outside with
  // probability below 2^-32.
  std::array<std::uint8_t, kP256PrivateKeySize> scalar{};
  for (;;) {
    // When the draw fails, random_bytes has already zeroed the buffer, so nothing is left to wipe
    // on this return.
    if (auto drawn = random_bytes(scalar); !drawn.ok()) return std::move(drawn).error();
    auto key = from_raw(scalar);
    // Only InvalidKey, a scalar out of range, leads to another draw. Any other error is returned,
    // since repeating the loop on a library failure might never end.
    if (key.ok() || key.error().kind != ErrorKind::InvalidKey) {
      OPENSSL_cleanse(scalar.data(), scalar.size());
      return key;
    }
  }
}

Result<P256PrivateKey> P256PrivateKey::generate_compact_representable() {
  auto key = generate();
  if (!key.ok()) return key;

  // Compare Y with p - Y; when Y is the larger, the key -d has the point (X, p - Y).
  auto group = p256_group();
  detail::BnCtxPtr bn_ctx(BN_CTX_new());
  detail::BignumPtr p(BN_new()), y(BN_new()), p_minus_y(BN_new());
  detail::SecretBignumPtr d(BN_secure_new());
  if (!group || !bn_ctx || !p || !y || !p_minus_y || !d ||
      EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, bn_ctx.get()) != 1 ||
      BN_bin2bn(key->public_key().x963().data() + 33, 32, y.get()) == nullptr ||
      BN_sub(p_minus_y.get(), p.get(), y.get()) != 1) {
    return detail::library_failure("P-256 group");
  }
  // p is odd, so Y and p - Y cannot be equal. For example, the key n - 1 has Y = p - Gy, which
  // begins 0xb0 while Gy begins 0x4f; it is therefore replaced by n - (n - 1) = 1.
  if (BN_cmp(y.get(), p_minus_y.get()) <= 0) return key;

  std::array<std::uint8_t, kP256PrivateKeySize> negated{};
  // As d is in [1, n - 1], n - d is too, so from_raw accepts it. BN_bn2binpad keeps leading zeros:
  // a result of 1 becomes 31 zero bytes and 0x01, where an unpadded encoding would be one byte
  // long.
  if (BN_bin2bn(key->raw().data(), static_cast<int>(kP256PrivateKeySize), d.get()) == nullptr ||
      BN_sub(d.get(), EC_GROUP_get0_order(group.get()), d.get()) != 1 ||
      BN_bn2binpad(d.get(), negated.data(), static_cast<int>(negated.size())) != static_cast<int>(negated.size())) {
    return detail::library_failure("P-256 key negation failed");
  }
  auto compact = from_raw(negated);
  OPENSSL_cleanse(negated.data(), negated.size());
  return compact;
}

// The result is the bare X coordinate of the shared point, with no hash or key derivation applied.
Result<P256SharedSecret> P256PrivateKey::shared_secret_from_key_agreement(const P256PublicKey& peer) const {
  if (!key_ || !peer.key_) return Error{ErrorKind::InvalidKey, "P-256 key is empty"};
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  P256SharedSecret secret{};
  // Passed in as the room available and overwritten with the number of bytes produced, which must
  // again be 32.
  std::size_t length = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.key_.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != secret.size()) {
    // A failed derivation may have written part of the secret already.
    OPENSSL_cleanse(secret.data(), secret.size());
    return detail::library_failure("P-256 key agreement failed");
  }
  return secret;
}

}  // namespace pandrel::crypto
