// Small text helpers of the stand-in service.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pandrel::devserver {

std::string asciiLower(std::string_view text);
std::string trimmed(std::string_view text);

// Standard base64 without "=" padding, as Connect writes error detail values.
std::string base64Unpadded(std::string_view bytes);
// URL-safe base64 without padding (RFC 4648 section 5), as JWTs use it.
std::string base64URL(std::string_view bytes);
// Decodes URL-safe base64 without padding; false for anything else.
bool decodeBase64URL(std::string_view text, std::string& out);

// Lowercase hexadecimal.
std::string hex(std::string_view bytes);

// HMAC-SHA256 of `data` under `key`, 32 raw bytes.
std::string hmacSha256(std::string_view key, std::string_view data);
// SHA-256 of `data`, 32 raw bytes.
std::string sha256Bytes(std::string_view data);

// Compares two byte strings in time that does not depend on where they differ.
bool constantTimeEquals(std::string_view a, std::string_view b);

// `count` random bytes from the operating system; throws std::runtime_error when it fails.
std::string randomBytes(std::size_t count);
// A random version 4 UUID, lowercase.
std::string newUUID();

}  // namespace pandrel::devserver
