// Feeds arbitrary bytes to the crash-report redaction: the sanitiser (with a cap taken from the
// first byte), the pairing-link redactor and the breadcrumb filter. None may crash or fail; the
// sanitiser and the redactor must return well-formed UTF-8, the sanitiser no more characters than
// its cap plus the ellipsis, and the redactor must leave a text without "://" byte for byte as it
// was when that text is well-formed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/crash_report_redaction.h"
#include "core/regex_rewrite_rule.h"

namespace {

bool wellFormed(std::string_view text) {
  bool ok = false;
  pandrel::text::decodeUTF8(text, &ok);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pandrel;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t maxLength = size == 0 ? CrashTextSanitizer::defaultMaxLength : data[0];

  if (const auto sanitized = CrashTextSanitizer::sanitize(input, maxLength)) {
    if (!wellFormed(*sanitized) || sanitized->empty()) std::abort();
    if (text::characterPrefixEnd(text::decodeUTF8(*sanitized), maxLength + 1)) std::abort();
  }

  const std::string redacted = SupportTextRedactor::redactPairingURLs(input);
  if (!wellFormed(redacted)) std::abort();
  if (input.find("://") == std::string_view::npos && wellFormed(input) && redacted != input) std::abort();

  const auto breadcrumb = CrashBreadcrumbFilter::filter(
      "sync", input, CrashBreadcrumbFilter::Data{{"state", std::string(input)}, {"ms", size}});
  if (breadcrumb && (breadcrumb->message != input || breadcrumb->data.at("ms") != size)) std::abort();
  return 0;
}
