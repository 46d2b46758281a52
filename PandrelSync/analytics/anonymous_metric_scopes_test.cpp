// Scope identifiers over the UTC calendars, the rescore rule (including the 64-bit extremes, which
// the sanitizer build checks for overflow), and the JSON form of the score records.

#include "analytics/anonymous_metric_scopes.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/iso8601_instant.h"

namespace pandrel::analytics {
namespace {

namespace Scopes = AnonymousMetricScopes;

// The expectation is not fatal: an unreadable text is reported and the test goes on with a default
// date, so a second failure after it may only be a consequence.
runtime::Date at(const char* text) {
  const auto date = core::ISO8601Instant::date(text);
  EXPECT_TRUE(date.has_value()) << text;
  return date.value_or(runtime::Date());
}

// Covers the choice of calendar and the edges of months and weeks, where a local time zone or a
// plain calendar year would give a different identifier.
TEST(AnonymousMetricScopesTest, MonthAndWeekScopesFollowTheCalendarsOfUTC) {
  EXPECT_EQ(Scopes::allTimeMessagesScope(at("2026-12-15T11:38:34Z")), "all_time_messages:2026-12");
  // 2026-12-31T23:30Z: still December in UTC although it is already January at +01:00.
  EXPECT_EQ(Scopes::allTimeMessagesScope(at("2027-01-01T00:30:00+01:00")), "all_time_messages:2026-12");
  // The first instant of a month already belongs to it, and a month below 10 is padded to two
  // digits.
  EXPECT_EQ(Scopes::allTimeMessagesScope(at("1999-03-01T00:00:00Z")), "all_time_messages:1999-03");

  // The rows sit around year ends, where the week-numbering year and the calendar year part.
  // Sunday 2021-01-03 goes back to Thursday 2020-12-31, 364 days after 2020-01-02, hence week 53
  // of 2020. Monday 2026-01-05 goes forward to 01-08, 7 days after the first Thursday, hence week
  // 2.
  const struct {
    const char* date;
    const char* scope;
  } weeks[] = {
      {"2026-12-15T12:00:00Z", "weekly_messages:2026-W51"},
      {"2027-01-01T12:00:00Z", "weekly_messages:2026-W53"},  // a Friday: the week of 2026's last Thursday
      {"2027-01-04T00:00:00Z", "weekly_messages:2027-W01"},  // a Monday
      {"2024-12-30T12:00:00Z", "weekly_messages:2025-W01"},  // a Monday of the week of 2025-01-02
      {"2027-01-03T23:59:59Z", "weekly_messages:2026-W53"},  // the Sunday closing that week
      {"2021-01-03T12:00:00Z", "weekly_messages:2020-W53"},
      {"2026-01-05T00:00:00Z", "weekly_messages:2026-W02"},
      {"1969-12-31T23:59:59Z", "weekly_messages:1970-W01"},  // before the epoch: a Wednesday
  };
  for (const auto& week : weeks) {
    EXPECT_EQ(Scopes::weeklyMessagesScope(at(week.date)), week.scope) << week.date;
  }
  EXPECT_EQ(Scopes::weeklyWindowId(at("2026-12-15T00:00:00Z")), "week-2026-W51");
}

// The explicit string_view selects the overload that takes a window identifier rather than a date.
TEST(AnonymousMetricScopesTest, WindowIdentifiersGiveWeeklyScopesByTheirPrefixOnly) {
  EXPECT_EQ(Scopes::weeklyMessagesScope(std::string_view("week-2026-W51")), "weekly_messages:2026-W51");
  // Ties the two overloads together: converting the window identifier of an instant must give the
  // same scope as the instant itself.
  EXPECT_EQ(Scopes::weeklyMessagesScope(Scopes::weeklyWindowId(at("2026-12-15T08:00:00Z"))),
            Scopes::weeklyMessagesScope(at("2026-12-15T08:00:00Z")));
  EXPECT_EQ(Scopes::weeklyMessagesScope(std::string_view("week-")), "weekly_messages:");
  EXPECT_EQ(Scopes::weeklyMessagesScope(std::string_view("week-anything")), "weekly_messages:anything");
  EXPECT_EQ(Scopes::weeklyMessagesScope(std::string_view("Week-2026-W51")), std::nullopt);
  EXPECT_EQ(Scopes::weeklyMessagesScope(std::string_view("2026-W51")), std::nullopt);
  EXPECT_EQ(Scopes::weeklyMessagesScope(std::string_view("")), std::nullopt);
}

// The extremes matter because a signed subtraction would overflow there: from the lowest to the
// highest value the distance is 2^64 - 1, which only the unsigned type holds.
TEST(AnonymousMetricScopesTest, RescoreRuleWeighsTheChangeAgainstTheCachedValue) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The rule is not symmetric, as the ratio uses the cached side: 400 to 420 is 20 / 400 = 0.05
  // and counts, while 420 to 400 is 20 / 420, about 0.048, and does not. The row from kMin to kMin
  // + 24 passes the absolute bound and so is the one that takes the magnitude of the lowest value.
  const struct {
    std::int64_t cached;
    std::int64_t current;
    bool expected;
  } cases[] = {
      {0, 0, false},         {0, 1, true},          {400, 420, true},   {400, 419, false},
      {420, 400, false},     {400, 380, true},      {10000, 10024, false}, {10000, 10025, true},
      {-3, 3, true},         {-1, -1, false},       {1, 2, true},        {-400, -420, true},
      {kMin, kMax, true},    {kMax, kMin, true},    {kMin, kMin, false}, {kMax, kMax, false},
      {kMax, kMax - 24, false}, {kMin, kMin + 24, false}, {kMin, kMin + 25, true}, {0, kMin, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Scopes::shouldRescore(c.cached, c.current), c.expected) << c.cached << " -> " << c.current;
  }
}

// Compares whole JSON texts, so member names, their order and the omission of absent optionals are
// all pinned. A change to any of them also changes what already cached records look like.
TEST(AnonymousMetricScopesTest, ScoreRecordsKeepOptionalMembersOutAndReadStrictly) {
  AnonymousMetricScore ranked;
  ranked.available = true;
  ranked.topPercent = 12;
  ranked.percentile = 88;
  ranked.sampleSize = 5210;
  ranked.scope = "all_time_messages:2026-12";
  ranked.metric = AnonymousMetricKind::allTimeMessages;
  // The quarter second must disappear from the text expected below.
  ranked.scoredAt = at("2026-12-15T11:38:34.250Z");
  const CachedAnonymousMetricScore cached{ranked, 41234};
  EXPECT_EQ(coding::encodeJSON(cached),
            R"({"score":{"available":true,"topPercent":12,"percentile":88,"sampleSize":5210,)"
            R"("scope":"all_time_messages:2026-12","metric":"all_time_messages","scoredAt":"2026-12-15T11:38:34Z"},)"
            R"("value":41234})");

  // available keeps its default of false, so neither topPercent nor percentile is set on the score
  // itself; the fallback carries its own pair.
  AnonymousMetricScore unranked;
  unranked.sampleSize = 37;
  unranked.scope = "weekly_messages:2026-W51";
  unranked.metric = AnonymousMetricKind::weeklyMessages;
  unranked.scoredAt = at("2026-12-15T11:38:34Z");
  unranked.reason = AnonymousMetricScoreUnavailableReason::insufficientSample;
  unranked.fallback = AnonymousMetricFallbackScore{true, AnonymousMetricFallbackBasis::recentWeeklyCohorts, 10, 90, 800};
  const std::string text = coding::encodeJSON(unranked);
  EXPECT_EQ(text, R"({"available":false,"sampleSize":37,"scope":"weekly_messages:2026-W51","metric":"weekly_messages",)"
                  R"("scoredAt":"2026-12-15T11:38:34Z","reason":"INSUFFICIENT_SAMPLE","fallback":{"available":true,)"
                  R"("basis":"RECENT_WEEKLY_COHORTS","topPercent":10,"percentile":90,"sampleSize":800}})");
  // The round trip can demand equality only because this instant has whole seconds.
  const auto back = coding::decodeJSON<AnonymousMetricScore>(text);
  ASSERT_TRUE(back.isSuccess());
  EXPECT_EQ(back.value(), unranked);

  // The text has no braces and lacks sampleSize and scoredAt, so that each document below can add
  // or omit them. The first document completes it properly and shows that the later failures come
  // from the one thing each of them changes.
  const std::string base = R"("available":false,"scope":"s","metric":"all_time_messages")";
  const struct {
    std::string json;
    bool decodes;
  } documents[] = {
      {"{" + base + R"(,"sampleSize":1,"scoredAt":"2026-12-15T11:38:34Z"})", true},
      {"{" + base + R"(,"sampleSize":1,"scoredAt":"2026-12-15T11:38:34.250+01:00"})", true},
      {"{" + base + R"(,"scoredAt":"2026-12-15T11:38:34Z"})", false},                    // no sampleSize
      {"{" + base + R"(,"sampleSize":1})", false},                                        // no scoredAt
      {"{" + base + R"(,"sampleSize":1,"scoredAt":"yesterday"})", false},
      {R"({"available":false,"scope":"s","metric":"monthly_messages","sampleSize":1,"scoredAt":"2026-12-15T11:38:34Z"})", false},
      {"{" + base + R"(,"sampleSize":1,"scoredAt":"2026-12-15T11:38:34Z","reason":"TOO_FEW"})", false},
      {"{" + base + R"(,"sampleSize":1,"scoredAt":"2026-12-15T11:38:34Z","fallback":{"available":true}})", false},
  };
  for (const auto& document : documents) {
    EXPECT_EQ(coding::decodeJSON<AnonymousMetricScore>(document.json).isSuccess(), document.decodes) << document.json;
  }
  // Success or failure alone would not show why a document was refused, so this checks the message
  // and that the path names the member at fault.
  const auto badDate =
      coding::decodeJSON<AnonymousMetricScore>("{" + base + R"(,"sampleSize":1,"scoredAt":"yesterday"})");
  // Fatal, because the lines below read an error that exists only on failure.
  ASSERT_TRUE(badDate.isFailure());
  EXPECT_EQ(badDate.error().debugDescription(), "Invalid anonymous metric date.");
  EXPECT_EQ(badDate.error().codingPath(), "scoredAt");
}

// An absent optional differs from one holding a default value: a default fallback and a topPercent
// of 0 each make the records unequal.
TEST(AnonymousMetricScopesTest, RecordsCompareEveryFieldOptionalsIncluded) {
  AnonymousMetricScore a;
  a.scope = "all_time_messages:2026-12";
  AnonymousMetricScore b = a;
  EXPECT_EQ(a, b);
  b.fallback = AnonymousMetricFallbackScore{};
  EXPECT_NE(a, b);
  // Starts again from a copy, so that topPercent is the only difference in the next comparison.
  b = a;
  b.topPercent = 0;
  EXPECT_NE(a, b);
  EXPECT_NE((CachedAnonymousMetricScore{a, 1}), (CachedAnonymousMetricScore{a, 2}));
}

}  // namespace
}  // namespace pandrel::analytics
