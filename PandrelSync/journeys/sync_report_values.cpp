#include "journeys/sync_report_values.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace pandrel::journeys {
namespace {

bool isASCIIAlphanumeric(UChar32 c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// One output character per scalar of `text`: the scalar when `allowed` says so (all allowed
// scalars are ASCII), else "_"; stops after `limit` characters.
template <typename Allowed>
std::string filterScalars(std::string_view text, std::size_t limit, Allowed allowed) {
  std::string out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t offset = 0;
  while (offset < length && out.size() < limit) {
    UChar32 scalar = 0;
    // An ill-formed sequence comes back negative, having consumed its bytes: one "_".
    U8_NEXT(bytes, offset, length, scalar);
    out.push_back(scalar >= 0 && allowed(scalar) ? static_cast<char>(scalar) : '_');
  }
  return out;
}

}  // namespace

std::string reportTextScalarFilter(std::string_view text, std::size_t limit) {
  return filterScalars(text, limit, [](UChar32 c) { return isASCIIAlphanumeric(c) || c == '-' || c == '.' || c == '_'; });
}

std::optional<std::string> reportOptionalTextScalarFilter(const std::optional<std::string>& text, std::size_t limit) {
  if (!text) return std::nullopt;
  return reportTextScalarFilter(*text, limit);
}

std::string reportTriggerToken(std::string_view text, std::size_t limit) {
  // The root locale gives the full, language-neutral lowercase mapping.
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  std::string token = filterScalars(lowered, limit, [](UChar32 c) { return isASCIIAlphanumeric(c) || c == '_' || c == '-'; });
  return token.empty() ? std::string("unknown") : token;
}

std::int64_t reportBounded(std::int64_t value, std::int64_t max) { return std::clamp<std::int64_t>(value, 0, max); }

std::optional<std::int64_t> reportBounded(std::optional<std::int64_t> value, std::int64_t max) {
  if (!value) return std::nullopt;
  return reportBounded(*value, max);
}

}  // namespace pandrel::journeys
