// libFuzzer target over pairing links: the input, split at NUL bytes into a base, a short code, a
// token and a secret, is built into a link and read back. Building never fails; a link built from
// a non-empty code without "/" on a web or product-scheme base reads back to the same values; and
// the input as a whole, as a URL, reads without failing.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/pairing_link.h"

namespace {

// Whether the text is well-formed UTF-8 (what a percent-decoded value must be).
bool isUTF8(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    escaped += '%';
    escaped += kHex[byte >> 4];
    escaped += kHex[byte & 0x0f];
  }
  return pandrel::core::percentDecode(escaped).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pandrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto url = core::URL::parse(text)) (void)account::PairingService::parsePairingURL(*url);

  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\0', start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos || parts.size() == 4) break;
    start = end + 1;
  }
  parts.resize(4);
  const std::optional<std::string> token = parts[2].empty() ? std::nullopt : std::optional(parts[2]);
  const std::optional<std::string> secret = parts[3].empty() ? std::nullopt : std::optional(parts[3]);
  (void)account::PairingService::buildPairingURL(parts[0], parts[1], token, secret);
  if (parts[1].empty() || parts[1].find('/') != std::string::npos) return 0;
  for (const std::string_view base : {"https://link.pandrel.example", "pandrel://pair"}) {
    const std::string link = account::PairingService::buildPairingURL(base, parts[1], token, secret);
    const auto url = core::URL::parse(link);
    if (!url) std::abort();
    const auto read = account::PairingService::parsePairingURL(*url);
    // Values that are not UTF-8 have no decoded form and need not come back.
    if (!isUTF8(parts[1]) || (token && !isUTF8(*token)) || (secret && !isUTF8(*secret))) return 0;
    if (!read || read->shortCode != parts[1] || read->confirmationToken != token || read->pairingSecret != secret) {
      std::abort();
    }
  }
  return 0;
}
