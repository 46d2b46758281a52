// The vocabulary of anonymous metric ranking: the two metrics, the scope identifiers that name the
// period a value belongs to (a UTC calendar month for the all-time count, an ISO 8601 week of UTC
// for a weekly count), the rule that says when a changed value is worth ranking again, and the
// records in which a ranking is returned, cached and shown.
//
// Plain values and pure functions; everything here is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_coding.h"
#include "core/raw_value_enum.h"
#include "runtime/clock.h"

namespace pandrel::analytics {

enum class AnonymousMetricKind { weeklyMessages, allTimeMessages };
enum class AnonymousMetricScoreUnavailableReason { insufficientSample };
enum class AnonymousMetricFallbackBasis { recentWeeklyCohorts };

}  // namespace pandrel::analytics

template <>
struct pandrel::RawValueTable<pandrel::analytics::AnonymousMetricKind> {
  static constexpr std::string_view typeName = "AnonymousMetricKind";
  static constexpr std::array<std::string_view, 2> values = {"weekly_messages", "all_time_messages"};
};
template <>
struct pandrel::RawValueTable<pandrel::analytics::AnonymousMetricScoreUnavailableReason> {
  static constexpr std::string_view typeName = "AnonymousMetricScoreUnavailableReason";
  static constexpr std::array<std::string_view, 1> values = {"INSUFFICIENT_SAMPLE"};
};
template <>
struct pandrel::RawValueTable<pandrel::analytics::AnonymousMetricFallbackBasis> {
  static constexpr std::string_view typeName = "AnonymousMetricFallbackBasis";
  static constexpr std::array<std::string_view, 1> values = {"RECENT_WEEKLY_COHORTS"};
};

namespace pandrel::analytics {

// The ranking against the service's recent weekly cohorts, given for a value the service did not
// rank in its own scope. JSON: "available", "basis", "topPercent", "percentile", "sampleSize", all
// required.
struct AnonymousMetricFallbackScore {
  bool available = false;
  AnonymousMetricFallbackBasis basis = AnonymousMetricFallbackBasis::recentWeeklyCohorts;
  std::int64_t topPercent = 0;
  std::int64_t percentile = 0;
  std::int64_t sampleSize = 0;

  static AnonymousMetricFallbackScore decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;
  friend bool operator==(const AnonymousMetricFallbackScore&, const AnonymousMetricFallbackScore&) = default;
};

// The outcome of one ranking. topPercent and percentile are present exactly when available; reason
// exactly when not (the scoring client builds them so; decoding does not insist).
//
// JSON: "available", "topPercent"?, "percentile"?, "sampleSize", "scope", "metric" (raw value),
// "scoredAt", "reason"?, "fallback"?; absent optionals are left out. scoredAt is written as ISO 8601
// UTC with whole seconds ("2026-12-15T11:38:34Z") and read with or without a fraction; any other
// text fails the document with "Invalid anonymous metric date.".
struct AnonymousMetricScore {
  bool available = false;
  std::optional<std::int64_t> topPercent;
  std::optional<std::int64_t> percentile;
  std::int64_t sampleSize = 0;
  std::string scope;
  AnonymousMetricKind metric = AnonymousMetricKind::allTimeMessages;
  runtime::Date scoredAt;
  std::optional<AnonymousMetricScoreUnavailableReason> reason;
  std::optional<AnonymousMetricFallbackScore> fallback;

  static AnonymousMetricScore decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;
  friend bool operator==(const AnonymousMetricScore&, const AnonymousMetricScore&) = default;
};

// What the score cache keeps: the ranking and the value that was sent for it, as the caller gave it
// (before clamping for the wire). JSON: "score" and "value", both required.
struct CachedAnonymousMetricScore {
  AnonymousMetricScore score;
  std::int64_t value = 0;

  static CachedAnonymousMetricScore decode(const coding::JSONValueReader& reader);
  void encode(coding::JSONValueWriter& writer) const;
  friend bool operator==(const CachedAnonymousMetricScore&, const CachedAnonymousMetricScore&) = default;
};

namespace AnonymousMetricScopes {

// "all_time_messages:2026-12": year and month of `date` in the Gregorian calendar of UTC.
std::string allTimeMessagesScope(runtime::Date date);
// "weekly_messages:2026-W51": ISO 8601 week-numbering year and week of `date` in UTC.
std::string weeklyMessagesScope(runtime::Date date);
// "week-2026-W51": the same two numbers.
std::string weeklyWindowId(runtime::Date date);
// "weekly_messages:" followed by what comes after "week-"; none when the text does not begin with
// "week-" (the rest is not checked).
std::optional<std::string> weeklyMessagesScope(std::string_view windowId);

// Whether `currentValue` has moved far enough from the ranked `cachedValue` to be ranked again:
// never for no change, always for a change of 25 or more, otherwise when the change is at least 5 %
// of |cachedValue| (of 1 when that is 0). Defined for every pair of 64-bit values.
bool shouldRescore(std::int64_t cachedValue, std::int64_t currentValue);

}  // namespace AnonymousMetricScopes

}  // namespace pandrel::analytics
