#include "crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include "openssl_util.h"

namespace pandrel::crypto {

Result<void> hkdf_sha256_into(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                              std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  if (out.size() > kHkdfSha256MaxLength) {
    return Error{ErrorKind::InvalidArgument, "hkdf output length exceeds 8160 bytes"};
  }
  if (out.empty()) return {};

  detail::KdfPtr kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return detail::library_failure("hkdf unavailable");
  detail::KdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return detail::library_failure("hkdf context");

  // OpenSSL reads the octet strings without writing them; the casts only satisfy its signature.
  // An empty salt or info is left out: the key material must not be empty for OpenSSL, so an empty
  // key is passed as a zero-length buffer at a valid address.
  static const std::uint8_t kEmpty[1] = {0};
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.empty() ? kEmpty : ikm.data()), ikm.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();

  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return detail::library_failure("hkdf derive failed");
  }
  return {};
}

Result<std::vector<std::uint8_t>> hkdf_sha256(std::span<const std::uint8_t> ikm,
                                              std::span<const std::uint8_t> salt,
                                              std::span<const std::uint8_t> info,
                                              std::size_t length) {
  if (length > kHkdfSha256MaxLength) {
    return Error{ErrorKind::InvalidArgument, "hkdf output length exceeds 8160 bytes"};
  }
  std::vector<std::uint8_t> out(length);
  auto derived = hkdf_sha256_into(ikm, salt, info, out);
  if (!derived.ok()) return std::move(derived).error();
  return out;
}

}  // namespace pandrel::crypto
