/*
 * Converts between strings and bytes for callers such as the token code: strings double as byte
 * buffers, and bytesOf exposes them as the spans the crypto helpers take. Failures surface in two
 * ways: decoding returns false on bad input, while the HMAC and random helpers throw
 * std::runtime_error when the library call fails. No state is kept between calls.
 */
#include "text_util.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/random.h"
#include "crypto/sha256.h"

namespace pandrel::devserver {
namespace {

// The span borrows the text's memory, so it must not outlive the string behind the view.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Other bytes, including those of multi-byte UTF-8 characters, pass through, and the locale
    // plays no part.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  // For " ab " first is 1 and last is 2, so two characters are taken.
  return std::string(text.substr(first, last - first + 1));
}

std::string base64Unpadded(std::string_view bytes) {
  std::string text = crypto::base64_encode(bytesOf(bytes));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string base64URL(std::string_view bytes) {
  return crypto::base64url_encode(bytesOf(bytes));
}

bool decodeBase64URL(std::string_view text, std::string& out) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      // The standard decoder below would accept these characters, so they are refused here, before
      // the mapped text hides where they came from.
      return false;
    }
  }
  const auto decoded = crypto::base64_decode(standard, crypto::Base64Padding::Optional);
  if (!decoded) return false;
  // Written only on success, so a failed decode leaves the caller's string as it was.
  out.assign(decoded->begin(), decoded->end());
  return true;
}

std::string hex(std::string_view bytes) { return crypto::to_hex(bytesOf(bytes)); }

std::string hmacSha256(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), digest, &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256Bytes(std::string_view data) {
  const auto digest = crypto::sha256(data);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // The sizes must match first because CRYPTO_memcmp reads a.size() bytes from both sides; a
  // length difference therefore returns early.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string randomBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  auto filled = crypto::random_bytes(bytes);
  if (!filled.ok()) throw std::runtime_error("random source failed: " + filled.error().message);
  return std::string(bytes.begin(), bytes.end());
}

std::string newUUID() {
  auto uuid = crypto::uuid_v4();
  if (!uuid.ok()) throw std::runtime_error("random source failed: " + uuid.error().message);
  return std::move(uuid).value();
}

}  // namespace pandrel::devserver
