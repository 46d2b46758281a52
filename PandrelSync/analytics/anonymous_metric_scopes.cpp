/*
 * Derives the text identifiers of UTC months and ISO weeks from an instant, decides whether a
 * changed number has drifted far enough to be ranked again, and maps the score records to and from
 * JSON. Both weekly identifiers come from the same week calculation, so swapping the prefix of a
 * window identifier gives the scope of that same week. The records nest: a cached record holds a
 * score, which may hold a fallback, and the score passes its instant through a small wrapper that
 * fixes the date text.
 */
#include "analytics/anonymous_metric_scopes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/iso8601_instant.h"

namespace pandrel::analytics {
namespace {

using namespace std::chrono;

// The ISO 8601 week-numbering year and week of a day: the week belongs to the year of its
// Thursday, and week 1 is the week holding that year's first Thursday.
struct ISOWeek {
  int year = 1970;
  unsigned week = 1;
};

ISOWeek isoWeekOf(runtime::Date date) {
  // Floor rounds toward the past, also before 1970: one second before the epoch belongs to
  // 1969-12-31, where truncation toward zero would give 1970-01-01.
  const sys_days day = floor<days>(date);
  // ISO weekdays run from Monday 1 to Sunday 7, so the shift is +3 to -3 days and stays inside the
  // same week. Friday 2027-01-01 shifts by -1 to 2026-12-31, which makes its week-numbering year
  // 2026.
  const sys_days thursday = day + days(4 - static_cast<int>(weekday(day).iso_encoding()));
  const year weekYear = year_month_day(thursday).year();
  const sys_days firstThursday = sys_days(weekYear / January / Thursday[1]);
  ISOWeek out;
  if (weekYear.ok()) out.year = static_cast<int>(weekYear);
  // Both days are Thursdays, so the division leaves no remainder. For 2026-12-15 the Thursday is
  // 12-17, 350 days after 2026-01-01, and 350 / 7 + 1 is week 51.
  out.week = static_cast<unsigned>((thursday - firstThursday).count() / 7 + 1);
  return out;
}

// The format must take exactly one int and then one unsigned, in that order, because a format
// passed as a variable may escape the compiler's check.
std::string formatted(const char* format, int first, unsigned second) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, format, first, second);
  return buffer;
}

// Subtracting in unsigned arithmetic keeps the lowest 64-bit value defined: it gives
// 9223372036854775808, which does not fit the signed type.
std::uint64_t magnitude(std::int64_t value) {
  return value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
}

// "2026-12-15T11:38:34Z": the instant in UTC, cut to whole seconds toward the past.
std::string wholeSecondText(runtime::Date date) {
  const auto seconds = floor<std::chrono::seconds>(date);
  const sys_days day = floor<days>(seconds);
  const year_month_day ymd(day);
  // The day is the floor of the same seconds, so the time of day is never negative and no field
  // below gets a minus sign, even before 1970.
  const hh_mm_ss<std::chrono::seconds> time(seconds - day);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buffer;
}

// The instant as the cached records write and read it.
struct ScoredAtText {
  runtime::Date date;

  // An instant with a fraction loses it when written, so a record read back can compare unequal to
  // the one that was saved.
  static ScoredAtText decode(const coding::JSONValueReader& reader) {
    const auto date = core::ISO8601Instant::date(reader.readString());
    // This call must not return, since the next line dereferences the date without another test.
    if (!date) reader.failDataCorrupted("Invalid anonymous metric date.");
    return {*date};
  }
  void encode(coding::JSONValueWriter& writer) const { writer.writeString(wholeSecondText(date)); }
};

}  // namespace

// A fallback with a member missing fails the whole score that holds it; it is not read as an
// absent fallback.
AnonymousMetricFallbackScore AnonymousMetricFallbackScore::decode(const coding::JSONValueReader& reader) {
  const coding::JSONObjectReader object = reader.readObject();
  AnonymousMetricFallbackScore out;
  out.available = object.decode<bool>("available");
  out.basis = object.decode<AnonymousMetricFallbackBasis>("basis");
  out.topPercent = object.decode<std::int64_t>("topPercent");
  out.percentile = object.decode<std::int64_t>("percentile");
  out.sampleSize = object.decode<std::int64_t>("sampleSize");
  return out;
}

// Members appear in the JSON in the order of these calls, and the tests compare the exact text.
void AnonymousMetricFallbackScore::encode(coding::JSONValueWriter& writer) const {
  coding::JSONObjectWriter object = writer.writeObject();
  object.encode("available", available);
  object.encode("basis", basis);
  object.encode("topPercent", topPercent);
  object.encode("percentile", percentile);
  object.encode("sampleSize", sampleSize);
}

AnonymousMetricScore AnonymousMetricScore::decode(const coding::JSONValueReader& reader) {
  const coding::JSONObjectReader object = reader.readObject();
  AnonymousMetricScore out;
  out.available = object.decode<bool>("available");
  out.topPercent = object.decodeIfPresent<std::int64_t>("topPercent");
  out.percentile = object.decodeIfPresent<std::int64_t>("percentile");
  out.sampleSize = object.decode<std::int64_t>("sampleSize");
  out.scope = object.decode<std::string>("scope");
  out.metric = object.decode<AnonymousMetricKind>("metric");
  out.scoredAt = object.decode<ScoredAtText>("scoredAt").date;
  // Only absence is tolerated here: a text outside the enum's table, such as "TOO_FEW", fails the
  // record.
  out.reason = object.decodeIfPresent<AnonymousMetricScoreUnavailableReason>("reason");
  out.fallback = object.decodeIfPresent<AnonymousMetricFallbackScore>("fallback");
  return out;
}

void AnonymousMetricScore::encode(coding::JSONValueWriter& writer) const {
  coding::JSONObjectWriter object = writer.writeObject();
  object.encode("available", available);
  object.encodeIfPresent("topPercent", topPercent);
  object.encodeIfPresent("percentile", percentile);
  object.encode("sampleSize", sampleSize);
  object.encode("scope", scope);
  object.encode("metric", metric);
  object.encode("scoredAt", ScoredAtText{scoredAt});
  object.encodeIfPresent("reason", reason);
  object.encodeIfPresent("fallback", fallback);
}

CachedAnonymousMetricScore CachedAnonymousMetricScore::decode(const coding::JSONValueReader& reader) {
  const coding::JSONObjectReader object = reader.readObject();
  CachedAnonymousMetricScore out;
  out.score = object.decode<AnonymousMetricScore>("score");
  out.value = object.decode<std::int64_t>("value");
  return out;
}

void CachedAnonymousMetricScore::encode(coding::JSONValueWriter& writer) const {
  coding::JSONObjectWriter object = writer.writeObject();
  object.encode("score", score);
  object.encode("value", value);
}

namespace AnonymousMetricScopes {

std::string allTimeMessagesScope(runtime::Date date) {
  const year_month_day ymd(floor<days>(date));
  const int yearNumber = ymd.year().ok() ? static_cast<int>(ymd.year()) : 1970;
  const unsigned monthNumber = ymd.month().ok() ? static_cast<unsigned>(ymd.month()) : 1;
  return formatted("all_time_messages:%04d-%02u", yearNumber, monthNumber);
}

std::string weeklyMessagesScope(runtime::Date date) {
  const ISOWeek week = isoWeekOf(date);
  return formatted("weekly_messages:%04d-W%02u", week.year, week.week);
}

std::string weeklyWindowId(runtime::Date date) {
  const ISOWeek week = isoWeekOf(date);
  return formatted("week-%04d-W%02u", week.year, week.week);
}

// The prefix is compared byte for byte, so "Week-2026-W51" gives none, while "week-" alone gives a
// scope with nothing after the colon.
std::optional<std::string> weeklyMessagesScope(std::string_view windowId) {
  constexpr std::string_view kWindowPrefix = "week-";
  if (!windowId.starts_with(kWindowPrefix)) return std::nullopt;
  return "weekly_messages:" + std::string(windowId.substr(kWindowPrefix.size()));
}

bool shouldRescore(std::int64_t cachedValue, std::int64_t currentValue) {
  // The exact distance, computed in unsigned arithmetic so that no pair of values overflows.
  const std::uint64_t distance = currentValue >= cachedValue
                                     ? static_cast<std::uint64_t>(currentValue) - static_cast<std::uint64_t>(cachedValue)
                                     : static_cast<std::uint64_t>(cachedValue) - static_cast<std::uint64_t>(currentValue);
  if (distance == 0) return false;
  // This bound decides once the cached magnitude exceeds 480, where 24 is less than 5 %. From
  // 10000, a change of 25 is enough although 5 % would be 500.
  if (distance > 24) return true;
  // The floor of 1 avoids dividing by zero: from 0 to 1 the ratio is 1 / 1. Up to a magnitude of
  // 20 a change of 1 already suffices, as 1 / 20 meets the inclusive limit.
  const double base = std::max(static_cast<double>(magnitude(cachedValue)), 1.0);
  return static_cast<double>(distance) / base >= 0.05;
}

}  // namespace AnonymousMetricScopes

}  // namespace pandrel::analytics
