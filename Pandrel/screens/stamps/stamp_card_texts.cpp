/*
 * Turns an optional statistics summary into the strings, counts and bar sizes of the stamp faces,
 * in free functions that share no changing state. Some build on each other: recentYears picks the
 * years and their peak, and bestYearHeadline, bestYearCountLine and yearBars read only that
 * result, so they agree when given the same one. Likewise topContactInitial expects the name that
 * topContactName returned. A missing summary never fails; it becomes a dash, a waiting text or an
 * empty result.
 */
#include "stamps/stamp_card_texts.h"

#include <algorithm>
#include <array>
#include <limits>

#include <QTextBoundaryFinder>

#include "core/server_configuration.h"
#include "text/shown_text.h"

namespace pandrel::screens::stamps {
namespace {

// Not a letter, so topContactInitial turns this placeholder into "?" without a special case.
const QString kDash = QStringLiteral("—");

// A name from the Contacts or Messages database, cut and cleaned as every name on screen.
QString shown(const std::optional<std::string>& text) {
  return text ? pandrel::text::shownText(QString::fromStdString(*text)) : QString();
}

}  // namespace

QString topContactName(const std::optional<OnboardingMessageStatsSummary>& summary) {
  if (!summary) return kDash;
  // Emptiness is tested after cleaning, so a name of blanks or invisible characters falls through
  // to the handle.
  if (QString name = shown(summary->topContactDisplayName); !name.isEmpty()) return name;
  if (QString handle = shown(summary->topContactHandle); !handle.isEmpty()) return handle;
  return kDash;
}

QString topContactInitial(const QString& name) {
  const QString text = name.trimmed();
  if (text.isEmpty()) return QStringLiteral("?");
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  // The boundary counts UTF-16 units: "e" plus a combining accent ends at 2, so both are kept.
  // Without a boundary the first unit is taken.
  const qsizetype end = graphemes.toNextBoundary();
  const QString first = text.left(end > 0 ? end : 1);
  const QList<uint> points = first.toUcs4();
  // Code points rather than QChars, so that a letter stored as a surrogate pair is judged whole.
  // Digits and emoji give "?".
  if (points.isEmpty() || !QChar::isLetter(points.front())) return QStringLiteral("?");
  return first.toUpper();
}

std::optional<std::uint64_t> lifetimeMessageCount(const std::optional<OnboardingMessageStatsSummary>& summary) {
  if (!summary) return std::nullopt;
  std::uint64_t sum = 0;
  for (const OnboardingYearMessageCount& year : summary->messagesPerYear) {
    // Saturates at the maximum. The room left is compared before adding, because an unsigned sum
    // would wrap round to a small number.
    sum = year.messageCount > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max()
                                                                               : sum + year.messageCount;
  }
  return sum > 0 ? sum : summary->totalSentMessages;
}

RecentYears recentYears(const std::optional<OnboardingMessageStatsSummary>& summary) {
  RecentYears recent;
  if (!summary) return recent;
  const auto& all = summary->messagesPerYear;
  // With 8 years this copies from the third on. The size check keeps `end() - 6` from pointing
  // before the beginning. The stored order is kept, not sorted.
  recent.years.assign(all.size() > 6 ? all.end() - 6 : all.begin(), all.end());
  for (const OnboardingYearMessageCount& year : recent.years) {
    // The first year is taken even at 0 messages, so peakYear is set whenever there are years. The
    // strict comparison leaves a tie with the earlier entry.
    if (!recent.peakYear || year.messageCount > recent.peakCount) {
      recent.peakCount = year.messageCount;
      recent.peakYear = year.year;
    }
  }
  return recent;
}

QString formattedCount(std::uint64_t count, const QLocale& locale) {
  QString text = locale.toString(static_cast<qulonglong>(count));
  return text.isEmpty() ? QString::number(static_cast<qulonglong>(count)) : text;
}

RankingLines lifetimeRankingLines(const StampAllTimeScoreState& state) {
  switch (state.kind) {
    case StampAllTimeScoreState::Kind::ranked:
      return {QStringLiteral("TOP %1% OF TEXTERS").arg(state.topPercent), QStringLiteral("WORLDWIDE")};
    case StampAllTimeScoreState::Kind::loading:
      return {QStringLiteral("RANKING LOADING"), QStringLiteral("WORLDWIDE")};
    case StampAllTimeScoreState::Kind::idle:
    case StampAllTimeScoreState::Kind::unavailable:
      break;
  }
  return {QStringLiteral("LIFETIME MESSAGES"), QStringLiteral("RANKING PENDING")};
}

QString sinceLine(const std::optional<OnboardingMessageStatsSummary>& summary) {
  QString date;
  if (summary && summary->firstMessageAtMs) {
    const QDateTime first = QDateTime::fromMSecsSinceEpoch(*summary->firstMessageAtMs, Qt::LocalTime);
    // The C locale keeps month names English whatever the default locale is.
    if (first.isValid()) date = QLocale::c().toString(first, QStringLiteral("MMM yyyy")).toUpper();
  }
  return QStringLiteral("SINCE ") + (date.isEmpty() ? kDash : date);
}

QString postmarkDateText(const QDateTime& now) {
  return QLocale::c().toString(now.toLocalTime(), QStringLiteral("MMM d")).toUpper();
}

QString postmarkWebAddress() {
  const auto& host = core::ServerConfiguration::sharedCardLinkOrigin().host();
  return host ? QString::fromStdString(*host).toUpper() : QString();
}

QString mostTextedCountLine(const std::optional<OnboardingMessageStatsSummary>& summary, const QLocale& locale) {
  // Only an absent count is "loading"; a count of 0 is shown as a number.
  if (!summary || !summary->topContactMessageCount) return QStringLiteral("MESSAGES LOADING");
  return formattedCount(*summary->topContactMessageCount, locale) + QStringLiteral(" messages");
}

QString mostTextedRankLine(const std::optional<OnboardingMessageStatsSummary>& summary, const QLocale& locale) {
  if (!summary) return QStringLiteral("#1 CONTACT");
  return QStringLiteral("#1 OF ") + formattedCount(summary->uniqueContactCount, locale) + QStringLiteral(" CONTACTS");
}

QString bestYearHeadline(const RecentYears& years) {
  // Plain digits, not formattedCount, which could show 2019 as "2,019".
  return years.peakYear ? QString::number(*years.peakYear) : kDash;
}

QString bestYearCountLine(const RecentYears& years, const QLocale& locale) {
  if (!years.peakYear) return QStringLiteral("MESSAGES LOADING");
  return formattedCount(years.peakCount, locale) + QStringLiteral(" messages");
}

std::vector<YearBar> yearBars(const RecentYears& years) {
  // Indexed by position from the left, so a chart of three bars uses the first three values.
  static constexpr std::array<double, 6> kOpacities{0.28, 0.32, 0.40, 0.40, 0.40, 0.28};
  std::vector<YearBar> bars;
  forEachYearMessageCountBar(years.years, [&](std::size_t i, const OnboardingYearMessageCount& entry) {
    YearBar bar;
    bar.year = entry.year;
    // Every bar that ties with the peak is marked, although peakYear names just the first. When
    // all counts are 0 no bar is.
    bar.peak = years.peakCount > 0 && entry.messageCount == years.peakCount;
    // The floor of 0.06 keeps a tiny year visible at 4.68 units. With a peak of 0 each bar gets
    // 0.08, or 6.24 units, which also avoids dividing by zero.
    const double share = years.peakCount > 0
                             ? std::max(static_cast<double>(entry.messageCount) / static_cast<double>(years.peakCount), 0.06)
                             : 0.08;
    bar.height = std::max(2.0, share * 78);
    bar.width = bar.peak ? 16 : 14;
    // The index is capped so that a longer list reuses the last opacity instead of reading past
    // the table.
    bar.opacity = bar.peak ? 1 : kOpacities[std::min<std::size_t>(i, 5)];
    bar.label = QString::asprintf("'%02d", entry.year % 100);
    bars.push_back(bar);
  });
  return bars;
}

}  // namespace pandrel::screens::stamps
