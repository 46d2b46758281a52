// What a stamp face shows, computed from the statistics summary: the derived values (the top
// contact's name and initial, the lifetime count, the recent years and their peak), every text line
// of the three faces, and the best-year chart's bar sizes. Recomputed at each drawing; nothing is
// kept. Counts use the given locale's grouping (the user's locale on screen); dates use English month
// abbreviations in the local time zone, upper-cased.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QColor>
#include <QDateTime>
#include <QLocale>
#include <QString>

#include "onboarding/onboarding_message_stats_summary.h"

namespace pandrel::screens::stamps {

using onboarding::OnboardingMessageStatsSummary;
using onboarding::OnboardingYearMessageCount;

// The lifetime stamp's worldwide ranking, as the stamp row last learnt it.
struct StampAllTimeScoreState {
  enum class Kind { ranked, idle, loading, unavailable };
  Kind kind = Kind::idle;
  std::int64_t topPercent = 0;  // only for `ranked`

  static StampAllTimeScoreState ranked(std::int64_t topPercent) { return {Kind::ranked, topPercent}; }
  static StampAllTimeScoreState idle() { return {Kind::idle, 0}; }
  static StampAllTimeScoreState loading() { return {Kind::loading, 0}; }
  static StampAllTimeScoreState unavailable() { return {Kind::unavailable, 0}; }
  friend bool operator==(const StampAllTimeScoreState&, const StampAllTimeScoreState&) = default;
};

// The name of the most-texted contact: the display name, else the handle, each as the screens show
// names from outside (text/shown_text.h: cut to what can show, without invisible formatting, one
// line, trimmed); "—" when both are blank or there is no summary.
QString topContactName(const std::optional<OnboardingMessageStatsSummary>& summary);
// The name's first character (a whole grapheme), upper-cased when it is a letter, else "?".
QString topContactInitial(const QString& name);

// The sum over every year when above 0, else the total of sent messages; none without a summary.
std::optional<std::uint64_t> lifetimeMessageCount(const std::optional<OnboardingMessageStatsSummary>& summary);

// The last six years of the summary (fewer when it holds fewer) and their peak: the greatest count
// and the first year that has it (none without years).
struct RecentYears {
  std::vector<OnboardingYearMessageCount> years;
  std::uint64_t peakCount = 0;
  std::optional<std::int32_t> peakYear;
};
RecentYears recentYears(const std::optional<OnboardingMessageStatsSummary>& summary);

// A count with the locale's grouping separators; the plain digits if the locale yields nothing.
QString formattedCount(std::uint64_t count, const QLocale& locale = QLocale::system());

// "TOP 12% OF TEXTERS" over "WORLDWIDE", or the waiting texts.
struct RankingLines {
  QString rank, scope;
};
RankingLines lifetimeRankingLines(const StampAllTimeScoreState& state);

// "SINCE MAR 2014" for the first message's local month; "SINCE —" without one.
QString sinceLine(const std::optional<OnboardingMessageStatsSummary>& summary);
// The postmark's date, "DEC 15", in the local time zone.
QString postmarkDateText(const QDateTime& now);
// The product's web address for the postmark: the shared-card links' host, upper-cased.
QString postmarkWebAddress();

// The most-texted face's count and rank lines.
QString mostTextedCountLine(const std::optional<OnboardingMessageStatsSummary>& summary, const QLocale& locale = QLocale::system());
QString mostTextedRankLine(const std::optional<OnboardingMessageStatsSummary>& summary, const QLocale& locale = QLocale::system());
// The best-year face's headline ("2019" or "—") and count line.
QString bestYearHeadline(const RecentYears& years);
QString bestYearCountLine(const RecentYears& years, const QLocale& locale = QLocale::system());

// One bar of the best-year chart, in design units (multiply by the face's scale).
struct YearBar {
  std::int32_t year = 0;
  bool peak = false;
  double width = 0, height = 0;
  double opacity = 1;  // of the text colour, for bars that are not peaks
  QString label;       // "'19"
};
std::vector<YearBar> yearBars(const RecentYears& years);

// Calls `content(position, entry)` for each entry of `years`, in order: the chart's columns are
// identified by their position.
template <typename Content>
void forEachYearMessageCountBar(const std::vector<OnboardingYearMessageCount>& years, Content&& content) {
  for (std::size_t position = 0; position < years.size(); ++position) content(position, years[position]);
}

}  // namespace pandrel::screens::stamps
