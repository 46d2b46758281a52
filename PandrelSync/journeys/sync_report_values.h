// The cleaning every sync report applies to the values it is given (sync_failure_report.h,
// sync_run_report.h): the text rule, the trigger's token rule, and the bounds of counts and times.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pandrel::journeys {

// The text rule of every sync report text: walks `text` by Unicode scalar (a byte that is not valid
// UTF-8 counts as one scalar), copies ASCII letters, digits, "-", "." and "_", writes "_" for every
// other scalar, and keeps the first `limit` characters. An empty text stays empty.
std::string reportTextScalarFilter(std::string_view text, std::size_t limit);
// The text rule for a text that may be absent: absent stays absent.
std::optional<std::string> reportOptionalTextScalarFilter(const std::optional<std::string>& text, std::size_t limit);

// The token rule of a report's trigger: lowercases the whole text with the full Unicode mapping
// (a capital I with dot above becomes "i" and a combining dot, two scalars), then walks it by
// scalar copying ASCII letters, digits, "_" and "-" and writing "_" for the rest, keeps the first
// `limit` characters, and gives "unknown" when nothing is left.
std::string reportTriggerToken(std::string_view text, std::size_t limit);

// A count, size or time clamped to 0 ... `max`; absent stays absent (and differs from a present 0).
std::int64_t reportBounded(std::int64_t value, std::int64_t max);
std::optional<std::int64_t> reportBounded(std::optional<std::int64_t> value, std::int64_t max);

}  // namespace pandrel::journeys
