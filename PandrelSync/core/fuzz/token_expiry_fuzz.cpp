// libFuzzer target: the access token's expiry reader over arbitrary tokens (outside bytes). Any
// input must give an expiry time or none, and the expiry decision must agree with it; never a
// crash or a hang. Inputs are used both as a whole token and as the payload of a three-part token.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/access_token_provider.h"

namespace {

void check(std::string_view token) {
  using pandrel::core::AccessTokenProvider;
  const auto expiry = AccessTokenProvider::tokenExpiryDate(token);
  const auto now = pandrel::runtime::Date(std::chrono::seconds(1'800'000'000));
  const bool expired = AccessTokenProvider::tokenHasExpired(token, now);
  if (!expiry && !expired) __builtin_trap();  // a token without a readable expiry is expired
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes);
  check("header." + std::string(bytes) + ".signature");
  return 0;
}
