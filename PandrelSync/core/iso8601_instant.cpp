/*
 * Converts between timestamp text and a point in time. Reading checks fixed columns up to the
 * seconds, then moves a cursor over the optional fraction and the zone, and sums everything as UTC
 * seconds plus nanoseconds. Writing floors to milliseconds and splits the result into date and
 * time of day. Nothing is thrown for bad text; it gives nullopt.
 */
#include "core/iso8601_instant.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace pandrel::core::ISO8601Instant {
namespace {

// Reads exactly `count` decimal digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  // On failure `out` may be untouched or hold part of the number, so callers use it only after
  // true.
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

bool expect(std::string_view text, std::size_t pos, char c) { return pos < text.size() && text[pos] == c; }

}  // namespace

std::optional<runtime::Date> date(std::string_view text) {
  using namespace std::chrono;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(text, 0, 4, year) || !expect(text, 4, '-') || !digits(text, 5, 2, month) || !expect(text, 7, '-') ||
      !digits(text, 8, 2, day) || !expect(text, 10, 'T') || !digits(text, 11, 2, hour) || !expect(text, 13, ':') ||
      !digits(text, 14, 2, minute) || !expect(text, 16, ':') || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  const year_month_day civil{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                             std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days the month lacks, such as 30 February. A leap second written as 60 is refused
  // as well.
  if (!civil.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (expect(text, pos, '.')) {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++count > 9) return std::nullopt;
      nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Scales the fraction to nanoseconds: ".25" reads as 25 with count 2, and seven more tens make
    // 250,000,000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  minutes offset{0};
  if (expect(text, pos, 'Z')) {
    ++pos;
  } else if (expect(text, pos, '+') || expect(text, pos, '-')) {
    const bool negative = text[pos] == '-';
    int offsetHours = 0, offsetMinutes = 0;
    if (!digits(text, pos + 1, 2, offsetHours) || !expect(text, pos + 3, ':') ||
        !digits(text, pos + 4, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return std::nullopt;
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 01:30+02:00 is
    // 23:30 UTC on the previous day.
    offset = hours(offsetHours) + minutes(offsetMinutes);
    if (negative) offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone, even a space, refuses the whole text.
  if (pos != text.size()) return std::nullopt;
  // Whole seconds first: years 0000 to 9999 fit in them, but not all in the nanoseconds of a date.
  const std::int64_t utcSeconds = duration_cast<seconds>(sys_days(civil).time_since_epoch()).count() +
                                  std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second -
                                  duration_cast<seconds>(offset).count();
  // One second short of the range, which leaves room for the fraction added afterwards without
  // overflow.
  constexpr std::int64_t kLimit = duration_cast<seconds>(runtime::Date::duration::max()).count() - 1;
  if (utcSeconds > kLimit || utcSeconds < -kLimit) return std::nullopt;
  return runtime::Date(duration_cast<runtime::Date::duration>(seconds(utcSeconds) + nanoseconds(nanos)));
}

std::string string(runtime::Date date) {
  using namespace std::chrono;
  // Flooring matters before 1970: half a millisecond before the epoch becomes -1 ms. The day is
  // then floored to -1 and the time of day stays positive, giving 1969-12-31T23:59:59.999Z.
  const auto millis = floor<milliseconds>(date.time_since_epoch());
  const auto days = floor<std::chrono::days>(millis);
  const year_month_day civil{sys_days(days)};
  const auto inDay = millis - days;
  const auto h = duration_cast<hours>(inDay);
  const auto m = duration_cast<minutes>(inDay - h);
  const auto s = duration_cast<seconds>(inDay - h - m);
  const auto ms = inDay - h - m - s;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(civil.year()),
                static_cast<unsigned>(civil.month()), static_cast<unsigned>(civil.day()), static_cast<int>(h.count()),
                static_cast<int>(m.count()), static_cast<int>(s.count()), static_cast<int>(ms.count()));
  return buffer;
}

}  // namespace pandrel::core::ISO8601Instant
