/*
 * Translates status codes to and from their wire names through one table, and zeroes the
 * credential values held in a header map.
 */
#include "runtime/rpc.h"

#include <string.h>

#include <array>

namespace pandrel::rpc {
namespace {

// Indexed by the numeric value of Code, so the order must follow the enum: entry 5 is "not_found".
constexpr std::array<std::string_view, 17> kCodeNames = {
    "ok",        "canceled",          "unknown",        "invalid_argument",    "deadline_exceeded", "not_found",
    "already_exists", "permission_denied", "resource_exhausted", "failed_precondition", "aborted",
    "out_of_range",   "unimplemented",     "internal",          "unavailable",        "data_loss",
    "unauthenticated",
};

bool isCredentialField(std::string_view name) {
  constexpr std::string_view kField = "authorization";
  if (name.size() != kField.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Folds only ASCII capitals, so the match does not depend on the locale.
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != kField[i]) return false;
  }
  return true;
}

}  // namespace

void Headers::wipeCredentials() noexcept {
  for (auto& [name, values] : *this) {
    if (!isCredentialField(name)) continue;
    // A plain memset just before the memory is freed could be optimised away; explicit_bzero is
    // not.
    for (std::string& value : values) ::explicit_bzero(value.data(), value.size());
  }
}

std::string_view codeName(Code code) {
  // A negative value wraps to a huge index here, so it too ends up as "unknown".
  const auto index = static_cast<std::size_t>(code);
  return index < kCodeNames.size() ? kCodeNames[index] : "unknown";
}

std::optional<Code> codeFromName(std::string_view name) {
  // "ok" is not an error code on the wire; an error document naming it is malformed.
  for (std::size_t i = 1; i < kCodeNames.size(); ++i) {
    if (kCodeNames[i] == name) return static_cast<Code>(i);
  }
  return std::nullopt;
}

}  // namespace pandrel::rpc
