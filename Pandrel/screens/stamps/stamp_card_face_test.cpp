// The painted faces, probed: panel colours with their vignette, the paper's bites, the peak bars'
// gradient, the postmark's corner, the accent of the ranking, the avatar, glyphs lit by the pointer,
// hostile names; the reviewed renders compared with tolerance; the on-screen item against the image.
#include <cmath>
#include <cstdlib>
#include <optional>

#include <QPainter>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>

#include "stamps/stamp_card_fixture.h"
#include "stamps/stamp_card_item.h"
#include "stamps/stamp_card_view.h"
#include "testing/ui/screenshot.h"
#include "testing/ui/ui_harness.h"

namespace pandrel::screens::stamps {
namespace {

using testing::ui::colorAt;
using testing::ui::UiHarness;
using Variant = StampCardView::Variant;

const QDateTime kPostmarkDate(QDate(2025, 12, 15), QTime(12, 0));
const QLocale kEnglish(QLocale::English, QLocale::UnitedStates);

StampCardView face(Variant variant, std::optional<OnboardingMessageStatsSummary> summary, double scale) {
  StampCardView view;
  view.variant = variant;
  view.summary = std::move(summary);
  view.allTimeScoreState = StampAllTimeScoreState::ranked(12);
  view.scale = scale;
  view.postmarkOpacity = 0.3;
  CachedContactAvatarState avatar;
  refreshTopContactAvatar(view, avatar);
  return view;
}

QImage render(const StampCardView& view) {
  UiHarness::instance();  // the application and the bundled font
  return renderStampCard(view, 1, kPostmarkDate, kEnglish);
}

bool near(QColor actual, QColor expected, int tolerance) {
  return std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance &&
         std::abs(actual.blue() - expected.blue()) <= tolerance;
}

// The panel's colour at a design point: the variant's diagonal gradient, darkened by the vignette
// (black at 0.18 from 108 design units out).
QColor expectedPanel(Variant variant, QPointF p) {
  struct Rgb {
    double r, g, b;
  };
  const Rgb stops[3][3] = {{{84, 18, 36}, {44, 8, 26}, {12, 8, 12}},
                           {{10, 10, 10}, {10, 10, 10}, {10, 10, 10}},
                           {{42, 16, 62}, {31, 9, 44}, {10, 7, 14}}};
  const Rgb* s = stops[static_cast<int>(variant)];
  const double t = (p.x() * 240 + p.y() * 304) / (240.0 * 240 + 304.0 * 304);
  const Rgb a = t < 0.5 ? s[0] : s[1], b = t < 0.5 ? s[1] : s[2];
  const double u = t < 0.5 ? t * 2 : (t - 0.5) * 2;
  const double shade = 1 - 0.18 * std::min(std::hypot(p.x() - 120, p.y() - 152) / 108, 1.0);
  auto mix = [&](double x, double y) { return static_cast<int>(std::lround((x + (y - x) * u) * shade)); };
  return QColor(mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b));
}

QPoint at(QPointF design, double scale) { return (design * scale).toPoint(); }

TEST(StampCardFaceTest, PanelColoursWithTheirVignette) {
  const double s = 2.2;
  // Points between the panel's edge and the inner frame, clear of glyphs, texts and postmarks.
  const QPointF points[] = {{60, 14.5}, {14.5, 150}, {225.5, 200}, {120, 289.5}, {14.5, 40}};
  for (const Variant variant : {Variant::mostTexted, Variant::lifetime, Variant::bestYear}) {
    const QImage image = render(face(variant, stampCardFixtureSummary(), s));
    ASSERT_EQ(image.size(), QSize(528, 669));
    for (const QPointF p : points) {
      const QColor actual = colorAt(image, at(p, s).x(), at(p, s).y());
      EXPECT_TRUE(near(actual, expectedPanel(variant, p), 3))
          << static_cast<int>(variant) << " at " << p.x() << "," << p.y() << ": " << actual.name().toStdString() << " vs "
          << expectedPanel(variant, p).name().toStdString();
    }
  }
}

TEST(StampCardFaceTest, PaperIsWhiteAndBitten) {
  const double s = 2.2;
  const QImage image = render(face(Variant::lifetime, std::nullopt, s));
  EXPECT_EQ(colorAt(image, at({8, 152}, s).x(), at({8, 152}, s).y()), QColor(255, 255, 255, 255));
  EXPECT_EQ(colorAt(image, at({112, 0}, s).x(), 0).alpha(), 0);
  EXPECT_EQ(colorAt(image, 0, at({0, 160}, s).y()).alpha(), 0);
  EXPECT_EQ(colorAt(image, at({120, 2}, s).x(), at({120, 2}, s).y()), QColor(255, 255, 255, 255));
}

// Pixels of the peak bars' gradient: full red, and blue following green along the gradient.
bool onPeakGradient(QRgb pixel) {
  const int g = qGreen(pixel), b = qBlue(pixel);
  return qRed(pixel) >= 250 && g >= 75 && g <= 180 && std::abs(b - (106 + (g - 79) * 90 / 97)) <= 6;
}

TEST(StampCardFaceTest, PeakBarsRunFromLightToDeepPink) {
  const QImage image = render(face(Variant::bestYear, stampCardFixtureSummary(), 2.2));
  // The column with the longest run of gradient pixels is the peak bar's middle.
  int bestX = -1, bestTop = 0, bestLength = 0;
  for (int x = 0; x < image.width(); ++x) {
    int top = -1;
    for (int y = 0; y <= image.height(); ++y) {
      const bool inside = y < image.height() && onPeakGradient(image.pixel(x, y));
      if (inside && top < 0) top = y;
      if (!inside && top >= 0) {
        if (y - top > bestLength) bestX = x, bestTop = top, bestLength = y - top;
        top = -1;
      }
    }
  }
  ASSERT_GE(bestLength, static_cast<int>(0.9 * 78 * 2.2));  // the 2020 bar, 78 high
  EXPECT_TRUE(near(colorAt(image, bestX, bestTop + 1), QColor(255, 176, 196), 6)) << colorAt(image, bestX, bestTop + 1).name().toStdString();
  const int bottom = bestTop + bestLength - 2;
  EXPECT_TRUE(near(colorAt(image, bestX, bottom), QColor(255, 79, 106), 6)) << colorAt(image, bestX, bottom).name().toStdString();

  OnboardingMessageStatsSummary tied;
  tied.messagesPerYear = {{2021, 500}, {2022, 900}, {2023, 900}};
  EXPECT_EQ(testing::ui::blobCount(render(face(Variant::bestYear, tied, 2.2)), onPeakGradient, 400), 2);
}

TEST(StampCardFaceTest, PostmarkSitsInTheVariantsCorner) {
  const double s = 2.2;
  const QPointF expected[] = {{190, 50}, {48, 252}, {200, 255}};  // top right, bottom left, bottom right
  for (const Variant variant : {Variant::mostTexted, Variant::lifetime, Variant::bestYear}) {
    StampCardView view = face(variant, stampCardFixtureSummary(), s);
    const QImage with = render(view);
    view.postmarkOpacity = 0;
    const QImage without = render(view);
    QRect changed;
    for (int y = 0; y < with.height(); ++y) {
      for (int x = 0; x < with.width(); ++x) {
        if (with.pixel(x, y) != without.pixel(x, y)) changed |= QRect(x, y, 1, 1);
      }
    }
    const QPointF centre = expected[static_cast<int>(variant)] * s;
    EXPECT_NEAR(changed.center().x(), centre.x(), 4 * s) << static_cast<int>(variant);
    EXPECT_NEAR(changed.center().y(), centre.y(), 4 * s) << static_cast<int>(variant);
    EXPECT_LE(changed.width(), 70 * s);  // the outer ring is 56 across; the web address may reach out
  }
}

int accentPixels(const QImage& image, double* meanY = nullptr) {
  int count = 0;
  double ys = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (near(QColor(image.pixel(x, y)), QColor(255, 122, 163), 3)) ++count, ys += y;
    }
  }
  if (meanY && count > 0) *meanY = ys / count;
  return count;
}

TEST(StampCardFaceTest, LifetimeRankLineIsInTheAccentColour) {
  const double s = 2.2;
  double meanY = 0;
  EXPECT_GT(accentPixels(render(face(Variant::lifetime, stampCardFixtureSummary(), s)), &meanY), 100);
  EXPECT_NEAR(meanY / s, 182, 15);  // the rank line, under the count
  EXPECT_LT(accentPixels(render(face(Variant::mostTexted, stampCardFixtureSummary(), s))), 5);
}

// Whether the vertical line through the face's middle crosses the fixture picture's teal sky.
bool showsPicture(const QImage& image) {
  for (int y = 0; y < image.height() / 2; ++y) {
    if (near(QColor(image.pixel(image.width() / 2, y)), QColor(40, 150, 160), 6)) return true;
  }
  return false;
}

TEST(StampCardFaceTest, HostileNamesAndPicturesStillDraw) {
  OnboardingMessageStatsSummary summary = stampCardFixtureSummary();
  EXPECT_TRUE(showsPicture(render(face(Variant::mostTexted, summary, 0.92))));
  const QImage empty = render(face(Variant::mostTexted, std::nullopt, 0.92));
  EXPECT_FALSE(showsPicture(empty));
  for (const char* name : {"👩🏽‍🚀🚀🎉 Ann", "سارة الحسيني", "Z\u0351\u0310\u0309a\u0361\u036al\u0359go", "e\u0301mile"}) {
    summary.topContactDisplayName = name;
    summary.topContactAvatarData = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};  // does not decode
    const QImage image = render(face(Variant::mostTexted, summary, 0.92));
    EXPECT_FALSE(showsPicture(image)) << name;
    EXPECT_EQ(image.size(), QSize(221, 280));
  }
  // Hundreds of characters stay inside the panel: the paper beside the name is untouched.
  summary.topContactDisplayName = std::string(400, 'W');
  const double s = 0.92;
  const QImage image = render(face(Variant::mostTexted, summary, s));
  for (int y = at({0, 180}, s).y(); y < at({0, 230}, s).y(); ++y) {
    EXPECT_EQ(colorAt(image, at({6, 0}, s).x(), y), QColor(255, 255, 255)) << y;
    EXPECT_EQ(colorAt(image, at({234, 0}, s).x(), y), QColor(255, 255, 255)) << y;
  }
}

// The top contact's name has no line limit: it wraps within the column, on the lines the face has
// room for, and only a name longer still ends in an ellipsis. Whatever the name, every text stays
// inside the inner frame: the bands between the inner frame and the panel's edge, above and below,
// are the same as under a short name.
TEST(StampCardFaceTest, TheTopContactsNameWrapsWithinTheFace) {
  UiHarness::instance();
  const QString ellipsis(QChar(0x2026));
  const struct {
    const char* name;
    std::string displayName;
    QStringList lines;  // empty: two lines, the second cut short
  } cases[] = {
      {"short", "Ann", {"Ann"}},
      {"two words wider than the column", "Maya Fisher", {"Maya", "Fisher"}},
      {"longer than two lines", "Maya Fisher-Featherstonehaugh Cholmondeley", {}},
      {"a million characters", std::string(1'000'000, 'W'), {}},
  };
  for (const double s : {0.92, 2.2}) {
    OnboardingMessageStatsSummary summary = stampCardFixtureSummary();
    const QImage reference = render(face(Variant::mostTexted, summary, s));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(s));
      summary.topContactDisplayName = c.displayName;
      const StampCardView view = face(Variant::mostTexted, summary, s);
      QImage canvas(1, 1, QImage::Format_ARGB32_Premultiplied);
      QPainter painter(&canvas);
      const QStringList lines = topContactNameLines(view, painter);
      painter.end();
      if (!c.lines.isEmpty()) {
        EXPECT_EQ(lines, c.lines);
      } else {
        ASSERT_EQ(lines.size(), 2);
        EXPECT_FALSE(lines[0].endsWith(ellipsis));
        EXPECT_TRUE(lines[1].endsWith(ellipsis)) << lines[1].toStdString();
      }
      const QImage image = render(view);
      for (const QRect band : {QRect(at({12, 12}, s), at({228, 17}, s)), QRect(at({12, 287}, s), at({228, 292}, s))}) {
        EXPECT_EQ(testing::ui::differingShare(image.copy(band), reference.copy(band), 2), 0.0)
            << band.y();
      }
      // For a person to look at: the faces go where failed comparisons go, when that is set.
      if (const char* folder = std::getenv("PANDREL_UI_ARTIFACTS"); folder && *folder && s > 1) {
        image.save(QString::fromUtf8(folder) + QStringLiteral("/stamp_name_%1.png").arg(&c - cases));
      }
    }
  }
}

TEST(StampCardFaceTest, PointerLightsNearbyGlyphsOnly) {
  const double s = 2.2;
  StampCardView view = face(Variant::lifetime, stampCardFixtureSummary(), s);
  const QImage dark = render(view);
  view.hoverLocationOverride = QPointF(42, 78) * s;  // the first star's centre
  const QImage lit = render(view);
  const QRect star(at({24, 60}, s), at({60, 96}, s));
  const auto darkStats = testing::ui::regionStats(dark, star), litStats = testing::ui::regionStats(lit, star);
  EXPECT_GT(litStats.meanRed - litStats.meanGreen, darkStats.meanRed - darkStats.meanGreen + 8);
  const QRect farPeople(at({136, 256}, s), at({164, 284}, s));  // 220 away: beyond its reach
  EXPECT_EQ(lit.copy(farPeople), dark.copy(farPeople));
}

TEST(StampCardFaceTest, RendersMatchTheReviewedReferences) {
  const struct {
    Variant variant;
    bool withSummary;
    std::optional<QPointF> pointer;
    const char* reference;
  } cases[] = {
      {Variant::mostTexted, true, std::nullopt, "references/most_texted.png"},
      {Variant::lifetime, true, QPointF(60, 100), "references/lifetime_lit.png"},
      {Variant::bestYear, true, std::nullopt, "references/best_year.png"},
      {Variant::bestYear, false, std::nullopt, "references/best_year_empty.png"},
  };
  for (const auto& c : cases) {
    StampCardView view = face(c.variant, c.withSummary ? std::optional(stampCardFixtureSummary()) : std::nullopt, 0.92);
    view.postmarkOpacity = 0.16;
    view.hoverLocationOverride = c.pointer;
    EXPECT_TRUE(testing::ui::matchesReference(render(view), c.reference));
  }
}

TEST(StampCardFaceTest, OnScreenItemMatchesTheImageAndTracksThePointer) {
  UiHarness& ui = UiHarness::instance();
  const StampCardView view = face(Variant::bestYear, stampCardFixtureSummary(), 0.92);
  QQuickWindow window;
  window.resize(260, 320);
  window.setColor(Qt::black);
  StampCardItem item(window.contentItem());
  item.setView(view);
  item.setPostmarkDate(kPostmarkDate);
  item.setPosition(QPointF(10, 10));
  item.setSize(QSizeF(item.implicitWidth(), item.implicitHeight()));
  ASSERT_TRUE(ui.showAndExpose(window));
  // The desktop's pointer may rest where the window appeared: moved off the card, the face is at rest.
  QTest::mouseMove(&window, QPoint(255, 315));
  ui.processEvents();
  ASSERT_FALSE(item.view().hoverLocation.has_value());

  QImage expected(221, 280, QImage::Format_RGB32);
  expected.fill(Qt::black);
  {
    QPainter painter(&expected);
    view.paint(painter, kPostmarkDate, QLocale::system());
  }
  const QImage resting = ui.grab(window);
  EXPECT_LT(testing::ui::differingShare(resting.copy(10, 10, 221, 280).convertToFormat(QImage::Format_RGB32), expected, 8), 0.01);

  const QPointF star = QPointF(42, 78) * 0.92;
  QTest::mouseMove(&window, (star + QPointF(10, 10)).toPoint());
  ui.processEvents();
  ASSERT_TRUE(item.view().hoverLocation.has_value());
  EXPECT_NEAR(item.view().hoverLocation->x(), star.x(), 1);
  EXPECT_NEAR(item.view().hoverLocation->y(), star.y(), 1);
  const QImage hovered = ui.grab(window);
  EXPECT_GT(testing::ui::differingShare(hovered, resting, 8), 0.001);

  QTest::mouseMove(&window, QPoint(255, 315));
  ui.processEvents();
  EXPECT_FALSE(item.view().hoverLocation.has_value());
}

}  // namespace
}  // namespace pandrel::screens::stamps
