/*
 * Turns a handled error into a small record of checked texts, and sifts tag maps by the same two
 * checks. The constructor settles the fields once, so tags() can copy them out unchecked, while
 * retainedTags() assumes nothing about its map and tests each entry again. A failed name becomes
 * "unnamed"; a failed identifier is simply absent.
 */
#include "core/crash_report_nonfatal_error.h"

#include <algorithm>

#include "core/error_bridge.h"

namespace pandrel {

namespace {

// The fallback is itself a valid name, so retainedTags() later keeps such a tag.
std::string nameOrUnnamed(std::string_view text) {
  return std::string(isValidCrashReportName(text) ? text : CrashReportNonFatalError::unnamed);
}

// No fallback text here: "unnamed" is no UUID, so retainedTags() would drop it.
std::optional<std::string> identifierOrAbsent(std::optional<std::string_view> text) {
  if (!text || !isValidCrashReportIdentifier(*text)) return std::nullopt;
  return std::string(*text);
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

CrashReportNonFatalError::CrashReportNonFatalError(const std::exception_ptr& error,
                                                   std::string_view operation,
                                                   std::string_view reason,
                                                   std::optional<std::string_view> importID,
                                                   std::optional<std::string_view> runID)
    : operation_(nameOrUnnamed(operation)),
      reason_(nameOrUnnamed(reason)),
      importID_(identifierOrAbsent(importID)),
      runID_(identifierOrAbsent(runID)) {
  const core::BridgedError form = core::bridgeError(error);
  type_ = nameOrUnnamed(form.typeName);
  domain_ = nameOrUnnamed(form.domain);
  code_ = form.code;
}

CrashReportNonFatalError::Tags CrashReportNonFatalError::tags() const {
  Tags tags = {{"failure_operation", operation_}, {"failure_reason", reason_}, {"error_type", type_}};
  if (importID_) tags.emplace("import_id", *importID_);
  if (runID_) tags.emplace("run_id", *runID_);
  return tags;
}

CrashReportNonFatalError::Tags CrashReportNonFatalError::retainedTags(const std::optional<Tags>& tags) {
  Tags retained;
  if (!tags) return retained;
  for (const auto& [key, value] : *tags) {
    // The key picks the test, so "run-42" under run_id is dropped although it would pass as a
    // name.
    if ((contains(identifierTagKeys, key) && isValidCrashReportIdentifier(value)) ||
        (contains(tagKeys, key) && isValidCrashReportName(value))) {
      retained.emplace(key, value);
    }
  }
  return retained;
}

}  // namespace pandrel
