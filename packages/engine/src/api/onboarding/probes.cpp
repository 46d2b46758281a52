/*
 * Scales the largest rowid to a page cursor, sorting out NaN and values beyond the signed 64-bit
 * range before the cast, because converting such a double to an integer is undefined behaviour.
 */
#include "api/onboarding/probes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace engine::api::onboarding {

std::int64_t probe_cursor(double fraction, std::int64_t largest_rowid) {
  const double c = fraction * static_cast<double>(largest_rowid);
  std::int64_t cursor = 0;
  if (std::isnan(c)) cursor = 0;
  else if (c >= 9223372036854775808.0) cursor = std::numeric_limits<std::int64_t>::max();
  else if (c <= -9223372036854775808.0) cursor = std::numeric_limits<std::int64_t>::min();
  else cursor = static_cast<std::int64_t>(c);  // truncates toward zero
  return std::max<std::int64_t>(cursor, 1);
}

}  // namespace engine::api::onboarding
