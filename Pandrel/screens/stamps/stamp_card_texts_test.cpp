// What the stamp faces show, computed from the summary: names and initials, the recent years and
// their bars, the ranking, date and count lines, and the placeholders of a missing summary.
#include <cstdlib>
#include <ctime>
#include <string>

#include <QProcess>
#include <gtest/gtest.h>

#include "stamps/stamp_card_fixture.h"
#include "stamps/stamp_card_view.h"

namespace pandrel::screens::stamps {
namespace {

// Other fields keep their defaults, so a case depends on the name and handle alone.
OnboardingMessageStatsSummary summaryWith(std::optional<std::string> name, std::optional<std::string> handle) {
  OnboardingMessageStatsSummary summary;
  summary.topContactDisplayName = std::move(name);
  summary.topContactHandle = std::move(handle);
  return summary;
}

// The sent total of 77 differs from the year sums used in these tests, so a result of 77 shows
// that the fallback was taken.
OnboardingMessageStatsSummary summaryWithYears(std::vector<OnboardingYearMessageCount> years) {
  OnboardingMessageStatsSummary summary;
  summary.totalSentMessages = 77;
  summary.messagesPerYear = std::move(years);
  return summary;
}

TEST(StampCardTextsTest, TopContactNameAndInitial) {
  struct Case {
    std::optional<std::string> name, handle;
    QString expectedName, expectedInitial;
  };
  // 300 characters is the length that the million-character case below is cut to; a name of
  // exactly that length must pass unchanged.
  const QString longName(300, QChar(u'm'));
  // The rows cover the order of choice (name, handle, dash) and the initial's rule: the first
  // grapheme if it begins with a letter, else "?". A name made only of invisible characters must
  // count as blank and give way to the handle.
  const Case cases[] = {
      {"  Ann \n", "+15555550123", "Ann", "A"},
      {std::nullopt, "5555550123", "5555550123", "?"},
      {" \t", " 4155550100 ", "4155550100", "?"},
      {"émile", std::nullopt, "émile", "É"},
      {"e\u0301mile", std::nullopt, "e\u0301mile", "E\u0301"},  // a combining accent stays with its letter
      {"سارة", std::nullopt, "سارة", "س"},
      {"😀 Bob", std::nullopt, "😀 Bob", "?"},
      {" ", "", "—", "?"},
      {std::nullopt, std::nullopt, "—", "?"},
      {longName.toStdString(), std::nullopt, longName, "M"},
      // From outside: cut to what can show, without the formatting that reorders or hides text.
      {std::string(1'000'000, 'm'), std::nullopt, longName, "M"},
      {"\u202Ekcirtap\u202C", std::nullopt, "kcirtap", "K"},
      {"\u2067Ann\u2069\u200B", "+15555550123", "Ann", "A"},
      {"\u200E\u00AD", " +15555550123", "+15555550123", "?"},
      {"Ann\nSmith", std::nullopt, "Ann Smith", "A"},
  };
  // The initial is taken from the returned name, not the raw input, so the two functions are
  // tested as a chain.
  for (const Case& c : cases) {
    const QString name = topContactName(summaryWith(c.name, c.handle));
    EXPECT_EQ(name, c.expectedName) << c.name.value_or("(none)");
    EXPECT_EQ(topContactInitial(name), c.expectedInitial) << c.name.value_or("(none)");
  }
  // summaryWith always makes a summary, so the case without one needs its own call.
  EXPECT_EQ(topContactName(std::nullopt), "—");
}

TEST(StampCardTextsTest, RecentYearsKeepTheLastSixAndTheFirstPeak) {
  const OnboardingMessageStatsSummary fixture = stampCardFixtureSummary();
  // More than six years are needed for the cut to show. The assertions stop the test before
  // front() and back() could be called on an empty list.
  ASSERT_EQ(fixture.messagesPerYear.size(), 8U);
  const RecentYears recent = recentYears(fixture);
  ASSERT_EQ(recent.years.size(), 6U);
  EXPECT_EQ(recent.years.front().year, 2019);
  EXPECT_EQ(recent.years.back().year, 2024);
  EXPECT_EQ(lifetimeMessageCount(fixture), 57490U);  // all eight years count

  // 2022 and 2023 tie at 900: the headline must name the earlier year, while both bars are drawn
  // as peaks.
  const RecentYears tied = recentYears(summaryWithYears({{2021, 500}, {2022, 900}, {2023, 900}}));
  EXPECT_EQ(tied.peakYear, 2022);
  EXPECT_EQ(bestYearHeadline(tied), "2022");
  const std::vector<YearBar> bars = yearBars(tied);
  ASSERT_EQ(bars.size(), 3U);
  EXPECT_FALSE(bars[0].peak);
  EXPECT_TRUE(bars[1].peak && bars[2].peak);
  EXPECT_EQ(bars[0].width, 14);
  EXPECT_EQ(bars[2].width, 16);
  EXPECT_DOUBLE_EQ(bars[1].height, 78);
  // The height is proportional to the peak: 500 of 900 gives about 43.3 of the 78 units.
  EXPECT_DOUBLE_EQ(bars[0].height, 500.0 / 900 * 78);
  EXPECT_EQ(bars[0].label, "'21");
}

TEST(StampCardTextsTest, BarHeightsHaveAFloor) {
  // Shares of 0.01 and 0 are both raised to 0.06, so these two bars come out equally high, at 4.68
  // units.
  const std::vector<YearBar> small = yearBars(recentYears(summaryWithYears({{2019, 1}, {2020, 0}, {2021, 100}})));
  EXPECT_DOUBLE_EQ(small[0].height, 0.06 * 78);
  EXPECT_DOUBLE_EQ(small[1].height, 0.06 * 78);
  EXPECT_EQ(small[0].label, "'19");

  // Years without messages still have a peak year, the first, but a peak count of 0. The bars then
  // take the fixed share of 0.08 and none is highlighted.
  const OnboardingMessageStatsSummary zeros = summaryWithYears({{2005, 0}, {2006, 0}});
  const RecentYears none = recentYears(zeros);
  EXPECT_EQ(none.peakCount, 0U);
  EXPECT_EQ(bestYearHeadline(none), "2005");
  EXPECT_EQ(bestYearCountLine(none, QLocale::c()), "0 messages");
  for (const YearBar& bar : yearBars(none)) {
    EXPECT_DOUBLE_EQ(bar.height, 0.08 * 78);
    EXPECT_FALSE(bar.peak);
  }
  // The label keeps its leading zero: 2005 % 100 is 5, shown as two digits.
  EXPECT_EQ(yearBars(none)[0].label, "'05");
  EXPECT_EQ(lifetimeMessageCount(zeros), 77U);  // the sent total when the years add up to 0
}

TEST(StampCardTextsTest, BarOpacitiesFollowThePosition) {
  std::vector<OnboardingYearMessageCount> years;
  // The peak sits at index 3, so its opacity of 1 replaces the 0.40 of that position while the
  // other five bars show their own values.
  for (int i = 0; i < 6; ++i) years.push_back({2019 + i, i == 3 ? 50U : 10U});
  const std::vector<YearBar> bars = yearBars(recentYears(summaryWithYears(years)));
  const double expected[] = {0.28, 0.32, 0.40, 1, 0.40, 0.28};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(bars[i].opacity, expected[i]) << i;
}

TEST(StampCardTextsTest, RankingLines) {
  struct Case {
    StampAllTimeScoreState state;
    const char* rank;
    const char* scope;
  };
  // A percentage appears only in the ranked state; idle and unavailable must read the same, so the
  // face does not tell them apart.
  const Case cases[] = {
      {StampAllTimeScoreState::ranked(3), "TOP 3% OF TEXTERS", "WORLDWIDE"},
      {StampAllTimeScoreState::ranked(12), "TOP 12% OF TEXTERS", "WORLDWIDE"},
      {StampAllTimeScoreState::loading(), "RANKING LOADING", "WORLDWIDE"},
      {StampAllTimeScoreState::idle(), "LIFETIME MESSAGES", "RANKING PENDING"},
      {StampAllTimeScoreState::unavailable(), "LIFETIME MESSAGES", "RANKING PENDING"},
  };
  for (const Case& c : cases) {
    const RankingLines lines = lifetimeRankingLines(c.state);
    EXPECT_EQ(lines.rank, c.rank);
    EXPECT_EQ(lines.scope, c.scope);
  }
}

TEST(StampCardTextsTest, MissingSummaryShowsPlaceholders) {
  // Typed as an empty optional so that one value can be passed to all the functions that take a
  // summary.
  const std::optional<OnboardingMessageStatsSummary> none;
  EXPECT_EQ(mostTextedCountLine(none), "MESSAGES LOADING");
  EXPECT_EQ(mostTextedRankLine(none), "#1 CONTACT");
  EXPECT_EQ(lifetimeMessageCount(none), std::nullopt);
  EXPECT_EQ(sinceLine(none), "SINCE —");
  EXPECT_EQ(bestYearHeadline(recentYears(none)), "—");
  EXPECT_EQ(bestYearCountLine(recentYears(none)), "MESSAGES LOADING");
  EXPECT_TRUE(yearBars(recentYears(none)).empty());

  // Here the summary exists but its fields are at their defaults, which reaches the checks behind
  // the first one: no count, no first message, no years.
  OnboardingMessageStatsSummary partial;
  EXPECT_EQ(mostTextedCountLine(partial), "MESSAGES LOADING");  // no top-contact count
  EXPECT_EQ(sinceLine(partial), "SINCE —");
  EXPECT_EQ(bestYearHeadline(recentYears(partial)), "—");
}

TEST(StampCardTextsTest, HoverOverrideWinsAndSizeFollowsTheScale) {
  StampCardView view;
  EXPECT_EQ(view.glyphPointer(), std::nullopt);
  // The steps build on each other: no pointer, then a hover position, then an override set while
  // the hover position is still there, which must win.
  view.hoverLocation = QPointF(10, 10);
  EXPECT_EQ(view.glyphPointer(), QPointF(10, 10));
  view.hoverLocationOverride = QPointF(200, 40);
  EXPECT_EQ(view.glyphPointer(), QPointF(200, 40));
  view.scale = 2.2;
  // Both sizes are the scale times a base of 240 × 304: 2.2 × 240 = 528 and 2.2 × 304 = 668.8.
  EXPECT_DOUBLE_EQ(view.size().width(), 528);
  EXPECT_DOUBLE_EQ(view.size().height(), 668.8);
}

// Sets TZ for one test and restores it.
class PinnedTimeZone {
 public:
  explicit PinnedTimeZone(const char* zone) {
    // The old value is copied into a string because the pointer from getenv may become invalid
    // once setenv changes the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again; changing the variable alone need not affect later
    // conversions.
    tzset();
  }
  ~PinnedTimeZone() {
    // A TZ that was unset is removed again rather than set to an empty string, which is a
    // different setting.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // A copy would restore the variable a second time, possibly over a zone pinned since.
  PinnedTimeZone(const PinnedTimeZone&) = delete;
  PinnedTimeZone& operator=(const PinnedTimeZone&) = delete;

 private:
  // Empty when TZ was not set before.
  std::optional<std::string> old_;
};

TEST(StampCardTextsTest, DatesAreLocalWithEnglishMonths) {
  OnboardingMessageStatsSummary summary;
  // Both instants lie a few hours after midnight UTC, so a zone to the west moves them to the day
  // before, and the first one into the month before.
  summary.firstMessageAtMs = 1393650000000;  // 1 March 2014, 05:00 UTC
  const QDateTime postmark = QDateTime::fromMSecsSinceEpoch(1765767600000, Qt::UTC);  // 15 Dec 2025, 03:00 UTC
  {
    // Each zone has its own block, so the destructor restores TZ before the next zone is set.
    PinnedTimeZone zone("UTC");
    EXPECT_EQ(sinceLine(summary), "SINCE MAR 2014");
    EXPECT_EQ(postmarkDateText(postmark), "DEC 15");
  }
  {
    PinnedTimeZone zone("America/Los_Angeles");
    // Los Angeles is 8 hours behind UTC in winter: 05:00 on 1 March becomes 21:00 on 28 February,
    // and 03:00 on 15 December becomes 19:00 on the 14th.
    EXPECT_EQ(sinceLine(summary), "SINCE FEB 2014");
    EXPECT_EQ(postmarkDateText(postmark), "DEC 14");
  }
  {
    PinnedTimeZone zone("Europe/Berlin");
    // A default-constructed QLocale is the current default, so it must be taken before setDefault.
    // The default is process-wide and would otherwise carry over into later tests. The checks
    // between are EXPECTs, which do not return early, so the restoring call is reached.
    const QLocale previous;
    QLocale::setDefault(QLocale(QLocale::German));  // month names never follow the user's language
    EXPECT_EQ(sinceLine(summary), "SINCE MAR 2014");
    EXPECT_EQ(postmarkDateText(QDateTime(QDate(2025, 5, 3), QTime(12, 0), Qt::LocalTime)), "MAY 3");
    QLocale::setDefault(previous);
  }
}

TEST(StampCardTextsTest, CountsUseTheLocalesGrouping) {
  // Locales are passed explicitly so the results do not depend on the machine's settings.
  const QLocale english(QLocale::English, QLocale::UnitedStates);
  const QLocale german(QLocale::German, QLocale::Germany);
  EXPECT_EQ(formattedCount(1234567, english), "1,234,567");
  EXPECT_EQ(formattedCount(1234567, german), "1.234.567");
  EXPECT_EQ(formattedCount(999, german), "999");
  OnboardingMessageStatsSummary summary;
  summary.topContactMessageCount = 12480;
  summary.uniqueContactCount = 2140;
  EXPECT_EQ(mostTextedCountLine(summary, english), "12,480 messages");
  EXPECT_EQ(mostTextedRankLine(summary, german), "#1 OF 2.140 CONTACTS");
  // The peak is the first of the two years, so the count line must show 4000 grouped in the German
  // way.
  summary.messagesPerYear = {{2020, 4000}, {2021, 1500}};
  EXPECT_EQ(bestYearCountLine(recentYears(summary), german), "4.000 messages");
  EXPECT_EQ(bestYearHeadline(recentYears(summary)), "2020");  // a year has no grouping
}

// The faces' texts as a process in another locale and time zone shows them: counts grouped for its
// language, months in English whatever the language.
TEST(StampCardTextsTest, UsersLocaleGroupsCountsButNotMonths) {
  struct Case {
    const char* lang;
    const char* timeZone;
    QStringList expected;
  };
  // The two lists differ only in the grouping of counts; the month and the ungrouped year must be
  // the same in both.
  const Case cases[] = {
      {"en_US.UTF-8", "America/New_York",
       {"most_texted_name=Ann", "most_texted_count=12,480 messages", "most_texted_rank=#1 OF 214 CONTACTS",
        "lifetime_count=57,490", "since=SINCE MAR 2014", "best_year=2020", "best_year_count=15,320 messages",
        "web_address=PANDREL.EXAMPLE"}},
      {"de_DE.UTF-8", "Europe/Berlin",
       {"most_texted_name=Ann", "most_texted_count=12.480 messages", "most_texted_rank=#1 OF 214 CONTACTS",
        "lifetime_count=57.490", "since=SINCE MAR 2014", "best_year=2020", "best_year_count=15.320 messages",
        "web_address=PANDREL.EXAMPLE"}},
  };
  for (const Case& c : cases) {
    // A separate process is started for each case, so that its locale and time zone come from its
    // environment from the start and this process keeps its own.
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // These variables take precedence over LANG; if inherited, they could hide the language under
    // test.
    environment.remove(QStringLiteral("LC_ALL"));
    environment.remove(QStringLiteral("LC_NUMERIC"));
    environment.remove(QStringLiteral("LC_TIME"));
    environment.insert(QStringLiteral("LANG"), QString::fromLatin1(c.lang));
    environment.insert(QStringLiteral("TZ"), QString::fromLatin1(c.timeZone));
    tool.setProcessEnvironment(environment);
    tool.start(QStringLiteral(PANDREL_RENDER_STAMP_FACES), {QStringLiteral("--texts")});
    // Waits at most 60 seconds. It also fails if the program did not start, and the assertion then
    // ends the test before any output is compared.
    ASSERT_TRUE(tool.waitForFinished(60000)) << c.lang;
    EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    // Skipping empty parts drops the piece after the final newline, which would otherwise count as
    // an extra line.
    const QStringList lines = QString::fromUtf8(tool.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    // Whole lists are compared, so a missing, additional or reordered line fails as well as a
    // wrong text.
    EXPECT_EQ(lines, c.expected) << c.lang;
  }
}

}  // namespace
}  // namespace pandrel::screens::stamps
