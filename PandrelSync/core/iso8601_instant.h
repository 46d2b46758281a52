#pragma once

// ISO8601Instant: the service layer's one reader and writer of ISO 8601 timestamps (internet
// date-time, RFC 3339 form).
//
// Read: "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9 digits after ".", then "Z" or an
// offset "+hh:mm" / "-hh:mm". Anything else, a missing time zone included, is no date; so is an
// instant too far from 1970 for a date to hold (before 1677 or after 2262).
// Written: always UTC with milliseconds, "2026-12-16T09:41:07.250Z" (sub-millisecond parts are
// cut toward the past).
// Stateless; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.h"

namespace pandrel::core::ISO8601Instant {

std::optional<runtime::Date> date(std::string_view text);
std::string string(runtime::Date date);

}  // namespace pandrel::core::ISO8601Instant
