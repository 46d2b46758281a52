// libFuzzer target: the revoked-device check over arbitrary reply bodies (outside bytes). It must
// answer, never crash or hang, whatever the bytes, and answer true only for the one form it knows:
// a JSON object whose "details" list holds a detail of type exactly "pandrel.common.v1.ErrorInfo"
// with a text value. The answer also depends only on the document, not on how it is spelled
// (the same document written out again gets the same answer).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/device_revocation.h"

namespace {

bool hasErrorInfoDetail(const nlohmann::json& document) {
  if (!document.is_object()) return false;
  const auto details = document.find("details");
  if (details == document.end() || !details->is_array()) return false;
  for (const auto& detail : *details) {
    if (!detail.is_object()) continue;
    const auto type = detail.find("type");
    const auto value = detail.find("value");
    if (type != detail.end() && type->is_string() && *type == "pandrel.common.v1.ErrorInfo" && value != detail.end() &&
        value->is_string()) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const bool revoked = pandrel::core::DeviceRevocation::isRevocationReply(body);

  const auto document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) {
    if (revoked) std::abort();  // true for bytes that are not JSON
    return 0;
  }
  if (revoked && !hasErrorInfoDetail(document)) std::abort();  // true without the revoked detail's form
  try {
    const std::string respelled = document.dump();
    if (pandrel::core::DeviceRevocation::isRevocationReply(respelled) != revoked) std::abort();
  } catch (const nlohmann::json::exception&) {
    // Text the writer refuses (not UTF-8) has no second spelling to compare.
  }
  return 0;
}
