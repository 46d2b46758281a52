// render-stamp-faces OUTDIR [--date YYYY-MM-DD] [--pointer X,Y]: writes the three stamp faces, with the fixture
// summary and without one, at the row's scale (0.92) and the shared image's (2.2), as PNG files named
// VARIANT-DATA-SCALE.png (for example lifetime-fixture-2.20.png). The postmark shows today's date
// unless --date names another; --pointer lights the glyphs as if the pointer were at (X, Y) in design
// units (240 × 304). Needs a display or QT_QPA_PLATFORM=offscreen.
// render-stamp-faces --texts: prints the fixture faces' computed texts as "key=value" lines, in the
// user's locale and time zone, as the faces show them.
#include <cstdio>
#include <cstring>
#include <optional>

#include <QDir>
#include <QGuiApplication>

#include "bundled_fonts.h"
#include "stamps/stamp_card_fixture.h"
#include "stamps/stamp_card_view.h"

namespace {

int printTexts() {
  using namespace pandrel::screens::stamps;
  const OnboardingMessageStatsSummary summary = stampCardFixtureSummary();
  const RecentYears years = recentYears(summary);
  const std::pair<const char*, QString> lines[] = {
      {"most_texted_name", topContactName(summary)},
      {"most_texted_count", mostTextedCountLine(summary)},
      {"most_texted_rank", mostTextedRankLine(summary)},
      {"lifetime_count", formattedCount(lifetimeMessageCount(summary).value_or(0))},
      {"since", sinceLine(summary)},
      {"best_year", bestYearHeadline(years)},
      {"best_year_count", bestYearCountLine(years)},
      {"web_address", postmarkWebAddress()},
  };
  for (const auto& [key, value] : lines) std::printf("%s=%s\n", key, value.toUtf8().constData());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pandrel::screens::stamps;
  if (argc == 2 && std::strcmp(argv[1], "--texts") == 0) return printTexts();
  QGuiApplication app(argc, argv);
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(stderr, "usage: render-stamp-faces OUTDIR [--date YYYY-MM-DD] [--pointer X,Y]\n");
    return 64;
  }
  QDateTime now = QDateTime::currentDateTime();
  std::optional<QPointF> pointer;
  for (int i = 2; i + 1 < argc; i += 2) {
    const QString value = QString::fromUtf8(argv[i + 1]);
    if (std::strcmp(argv[i], "--date") == 0) {
      now = QDateTime(QDate::fromString(value, Qt::ISODate), QTime(12, 0));
      if (now.isValid()) continue;
    } else if (std::strcmp(argv[i], "--pointer") == 0) {
      const QStringList xy = value.split(u',');
      bool xOk = false, yOk = false;
      if (xy.size() == 2) pointer = QPointF(xy[0].toDouble(&xOk), xy[1].toDouble(&yOk));
      if (xOk && yOk) continue;
    }
    std::fprintf(stderr, "render-stamp-faces: cannot read %s %s\n", argv[i], argv[i + 1]);
    return 64;
  }
  if (!pandrel::shell::installBundledFonts()) {
    std::fprintf(stderr, "render-stamp-faces: the bundled font is missing\n");
    return 1;
  }
  const QDir out(QString::fromUtf8(argv[1]));
  if (!QDir().mkpath(out.path())) return 1;
  const std::pair<StampCardView::Variant, const char*> variants[] = {
      {StampCardView::Variant::mostTexted, "most-texted"},
      {StampCardView::Variant::lifetime, "lifetime"},
      {StampCardView::Variant::bestYear, "best-year"}};
  for (const auto& [variant, name] : variants) {
    for (const bool withSummary : {true, false}) {
      for (const double scale : {0.92, 2.2}) {
        StampCardView view;
        view.variant = variant;
        if (withSummary) view.summary = stampCardFixtureSummary();
        view.allTimeScoreState = withSummary ? StampAllTimeScoreState::ranked(12) : StampAllTimeScoreState::idle();
        view.scale = scale;
        view.postmarkOpacity = scale > 1 ? 0.3 : 0.16;
        if (pointer) view.hoverLocationOverride = *pointer * scale;
        CachedContactAvatarState avatar;
        refreshTopContactAvatar(view, avatar);
        const QString file = out.filePath(QStringLiteral("%1-%2-%3.png").arg(QLatin1String(name),
                                          withSummary ? QStringLiteral("fixture") : QStringLiteral("empty"),
                                          QString::number(scale, 'f', 2)));
        if (!renderStampCard(view, 1, now).save(file)) {
          std::fprintf(stderr, "render-stamp-faces: cannot write %s\n", qPrintable(file));
          return 1;
        }
        std::printf("%s\n", qPrintable(file));
      }
    }
  }
  return 0;
}
