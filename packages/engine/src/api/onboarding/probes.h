// Where the deck harvest samples the message history: the newest page, then one page below each probe
// cursor, a fixed fraction of the largest message rowid, so the samples spread over the whole history.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace engine::api::onboarding {

inline constexpr std::size_t kTunnelPageLimit = 512;
inline constexpr std::array<double, 20> kProbeFractions = {0.06, 0.85, 0.4, 0.65, 0.15, 0.92, 0.28, 0.74, 0.5, 0.1,
                                                           0.6,  0.22, 0.96, 0.34, 0.8, 0.45, 0.03, 0.7, 0.18, 0.55};

// The cursor of one probe page: `fraction` × `largest_rowid` in double precision, truncated toward zero,
// saturated to the signed 64-bit range and raised to 1 when below.
std::int64_t probe_cursor(double fraction, std::int64_t largest_rowid);

}  // namespace engine::api::onboarding
