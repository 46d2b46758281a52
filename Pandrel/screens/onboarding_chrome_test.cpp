// The onboarding chrome under Xvfb: the stage layout by item geometry, the bottom fade, the glass
// buttons and their surface by probe, the footer bar, and the progress strip's colours, motion in
// virtual time and spoken label.
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include "brand_style.h"
#include "onboarding_progress_phase.h"
#include "screens_test_support.h"

Q_IMPORT_QML_PLUGIN(Pandrel_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_EffectsPlugin)

namespace pandrel::screens {
namespace {

using pandrel::testing::ui::colorAt;
using testing::itemsNamed;
using testing::near;
using testing::over;
using testing::sceneRect;

// A window of the screens' QML that can also evaluate expressions in an item's scope.
struct ChromeWindow : testing::ScreensWindow {
  using ScreensWindow::ScreensWindow;
  QVariant evaluate(QObject* scope, const QString& expression) {
    QQmlExpression evaluated(qmlContext(scope), scope, expression);
    return evaluated.evaluate();
  }
};

const QColor kBlack(0, 0, 0);
const QColor kWhite(255, 255, 255);

TEST(OnboardingProgressPhase, RawValuesOrderThePhasesAndOnlyZeroToThreeNameOne) {
  const struct {
    int raw;
    std::optional<OnboardingProgressPhase> phase;
    const char* spoken;
  } cases[] = {
      {-1, std::nullopt, ""},
      {0, OnboardingProgressPhase::mac, "Mac setup"},
      {1, OnboardingProgressPhase::messages, "Messages"},
      {2, OnboardingProgressPhase::iPhone, "iPhone setup"},
      {3, OnboardingProgressPhase::sync, "Sync"},
      {4, std::nullopt, ""},
  };
  OnboardingProgressPhaseNames names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(onboardingProgressPhase(c.raw), c.phase);
    EXPECT_EQ(names.spokenName(c.raw), QString::fromUtf8(c.spoken));
  }
  EXPECT_EQ(names.allCases(), (QList<int>{0, 1, 2, 3}));
}

constexpr const char* kStage = R"(
OnboardingFadedStageLayout {
  visualHeightRatio: 0.57
  contentInset: 34
  footerHeight: 58
  footerBottomInset: 40
  background: Rectangle { objectName: "background"; color: "#203040" }
  visual: Item { objectName: "visual" }
  content: Item { objectName: "content"; implicitHeight: 900 }
  footer: Item { objectName: "footer"; implicitHeight: 150 }
})";

// Band height and lower column height from the stage's height; the content gets what the footer band
// leaves, the footer band is exactly 58 however much its item or the content would like.
TEST(OnboardingFadedStageLayout, SplitsTheHeightByTheRatioAndKeepsTheFooterBandExact) {
  ChromeWindow scene(kStage, QSize(720, 488));
  ASSERT_TRUE(scene.root);
  const struct {
    double ratio;
    double height;
    double band;
    double lower;
  } cases[] = {
      {0.57, 488, 278.16, 209.84},
      {0.0, 488, 0, 488},
      {1.0, 488, 488, 0},
      {0.57, 600, 342, 258},  // a resize lays it out again from the new height
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ratio << " at height " << c.height);
    scene.root->setProperty("visualHeightRatio", c.ratio);
    scene.root->setHeight(c.height);
    EXPECT_EQ(sceneRect(scene.item("background")), QRectF(0, 0, 720, c.height));
    EXPECT_NEAR(scene.item("visualBand")->height(), c.band, 1e-9);
    EXPECT_EQ(sceneRect(scene.item("visual")), sceneRect(scene.item("visualBand")));
    const QRectF lower = sceneRect(scene.item("lowerColumn"));
    EXPECT_NEAR(lower.top(), c.band, 1e-9);
    EXPECT_NEAR(lower.height(), c.lower, 1e-9);
    const QRectF footerBand = sceneRect(scene.item("footerBand"));
    EXPECT_EQ(footerBand.height(), 58);
    // The footer item: inset 34 left and right, 40 above the band's bottom.
    const QRectF footer = sceneRect(scene.item("footer"));
    EXPECT_EQ(footer.left(), 34);
    EXPECT_EQ(footer.width(), 720 - 68);
    EXPECT_NEAR(footer.bottom(), footerBand.bottom() - 40, 1e-9);
    if (c.lower >= 58) {
      EXPECT_NEAR(footerBand.bottom(), c.height, 1e-9);
      // The content: inset on three sides, down to the footer band.
      const QRectF content = sceneRect(scene.item("content"));
      EXPECT_EQ(content.left(), 34);
      EXPECT_EQ(content.width(), 720 - 68);
      EXPECT_NEAR(content.top(), c.band + 34, 1e-9);
      EXPECT_NEAR(content.bottom(), footerBand.top(), 1e-9);
    }
  }
}

// Over white, each row is darkened by the stops' opacity at its centre: untouched down to 24 %, black
// on the last row.
TEST(OnboardingBottomFadeOverlay, DarkensDownwardsAlongItsStops) {
  ChromeWindow scene("OnboardingBottomFadeOverlay {}", QSize(40, 500), Qt::white);
  const QImage image = scene.show();
  const double stops[][2] = {{0.0, 0}, {0.24, 0}, {0.44, 0.12}, {0.62, 0.34}, {0.82, 0.68}, {0.94, 0.88}, {1.0, 1}};
  const auto opacityAt = [&](double at) {
    for (std::size_t i = 1; i < std::size(stops); ++i) {
      if (at <= stops[i][0]) {
        const double t = (at - stops[i - 1][0]) / (stops[i][0] - stops[i - 1][0]);
        return stops[i - 1][1] + t * (stops[i][1] - stops[i - 1][1]);
      }
    }
    return 1.0;
  };
  for (int y = 0; y < 500; y += 5) {
    const QColor expected = over(kBlack, opacityAt((y + 0.5) / 500.0), kWhite);
    ASSERT_TRUE(near(colorAt(image, 20, y), expected)) << "row " << y;
  }
  for (const int y : {0, 60, 119}) EXPECT_EQ(colorAt(image, 20, y), QColor(kWhite)) << "row " << y;
  for (const double stop : {0.44, 0.62, 0.82, 0.94}) {
    const int y = static_cast<int>(stop * 500);
    EXPECT_TRUE(near(colorAt(image, 20, y), over(kBlack, opacityAt((y + 0.5) / 500.0), kWhite))) << "stop " << stop;
  }
  EXPECT_TRUE(near(colorAt(image, 20, 499), kBlack, 1));
}

// The drawn glass over black: the fill in the middle, the 1-point outline on the top edge.
TEST(LiquidGlassSurface, FillsAndOutlinesWithTheSubtleStyleOrTheTint) {
  ChromeWindow scene(R"(
    Row {
      spacing: 10
      LiquidGlassSurface { width: 80; height: 40; radius: 22 }
      LiquidGlassSurface { width: 80; height: 40; radius: 22; isClear: true }
      LiquidGlassSurface { width: 80; height: 40; radius: 22; tint: BrandStyle.brandAccentColor; isInteractive: true }
      LiquidGlassSurface { width: 80; height: 40; capsule: true; tint: "#3060a0" }
    })",
                     QSize(360, 40));
  const QImage image = scene.show();
  const QColor accent = brandAccentColor();
  const struct {
    const char* name;
    QColor fill;
    QColor outline;
  } cases[] = {
      {"untinted", over(kWhite, 0.10, kBlack), over(kWhite, 0.14, over(kWhite, 0.10, kBlack))},
      {"untinted, clear", over(kWhite, 0.05, kBlack), over(kWhite, 0.10, over(kWhite, 0.05, kBlack))},
      {"accent", accent, over(kWhite, 0.16, accent)},
      {"tinted capsule", QColor(0x30, 0x60, 0xa0), over(kWhite, 0.16, QColor(0x30, 0x60, 0xa0))},
  };
  for (int i = 0; i < static_cast<int>(std::size(cases)); ++i) {
    SCOPED_TRACE(cases[i].name);
    const int left = 90 * i;
    EXPECT_TRUE(near(colorAt(image, left + 40, 20), cases[i].fill));
    EXPECT_TRUE(near(colorAt(image, left + 40, 0), cases[i].outline));
    EXPECT_TRUE(near(colorAt(image, left + 40, 39), cases[i].outline));
    EXPECT_TRUE(near(colorAt(image, left + 1, 1), kBlack, 2));  // outside the rounded corner
  }
  // The subtle shape style itself, as C++ callers get it.
  EXPECT_EQ(subtleShapeStyle(std::nullopt, false), QColor::fromRgbF(1, 1, 1, 0.1f));
  EXPECT_EQ(subtleShapeStyle(std::nullopt, true), QColor::fromRgbF(1, 1, 1, 0.05f));
  EXPECT_EQ(subtleShapeStyle(QColor(1, 2, 3), true), QColor(1, 2, 3));
}

constexpr const char* kButtons = R"(
Item {
  property int primaryCalls: 0
  property int secondaryCalls: 0
  Column {
    spacing: 10
    OnboardingPrimaryButton {
      objectName: "short"; title: "Go"; minWidth: 180; isLoading: false
      action: () => primaryCalls++
    }
    OnboardingPrimaryButton {
      objectName: "long"; title: "Continue with everything on this Mac"; minWidth: 180; isLoading: false
      action: () => primaryCalls++
    }
    Item {
      objectName: "container"
      width: childrenRect.width; height: childrenRect.height
      OnboardingSecondaryButton {
        objectName: "secondary"; title: "Not Now"; systemName: "xmark"
        action: () => secondaryCalls++
      }
    }
  }
})";

// Width from the title and `minWidth`, the title centred; a click anywhere on the surface calls the
// action once, a click in a cut-off corner does not.
TEST(OnboardingButtons, PrimaryWidthFollowsTheTitleAndClicksCallTheActionOnce) {
  ChromeWindow scene(kButtons, QSize(420, 200));
  scene.show();
  QQuickItem* shortButton = scene.item("short");
  QQuickItem* longButton = scene.item("long");
  ASSERT_TRUE(shortButton && longButton);
  EXPECT_EQ(shortButton->width(), 180);
  const QRectF title = sceneRect(itemsNamed(shortButton, "buttonTitle").front());
  EXPECT_NEAR(title.center().x(), sceneRect(shortButton).center().x(), 0.5);
  EXPECT_NEAR(title.center().y(), sceneRect(shortButton).center().y(), 0.5);
  const QQuickItem* longTitle = itemsNamed(longButton, "buttonTitle").front();
  EXPECT_GT(longTitle->width(), 180 - 56);
  EXPECT_NEAR(longButton->width(), longTitle->width() + 56, 0.01);
  // 11 above and below the label.
  EXPECT_NEAR(shortButton->height(), itemsNamed(shortButton, "label").front()->height() + 22, 0.01);

  scene.clickCentre(shortButton);
  EXPECT_EQ(scene.root->property("primaryCalls").toInt(), 1);
  scene.click(longButton, QPointF(8, longButton->height() / 2));  // near the edge, inside the curve
  EXPECT_EQ(scene.root->property("primaryCalls").toInt(), 2);
  scene.click(longButton, QPointF(1, 1));  // the corner the radius cuts off
  EXPECT_EQ(scene.root->property("primaryCalls").toInt(), 2);
  EXPECT_EQ(scene.root->property("secondaryCalls").toInt(), 0);
}

TEST(OnboardingButtons, LoadingShowsTheSpinnerIgnoresClicksAndKeepsTheAccentSurface) {
  ChromeWindow scene(kButtons, QSize(420, 200));
  const QImage before = scene.show();
  QQuickItem* button = scene.item("short");
  ASSERT_TRUE(button);
  QQuickItem* spinner = itemsNamed(button, "spinner").front();
  QQuickItem* title = itemsNamed(button, "buttonTitle").front();
  EXPECT_FALSE(spinner->isVisible());

  button->setProperty("isLoading", true);
  scene.ui.advanceSeconds(0.25);
  const QImage loading = scene.grab();
  EXPECT_TRUE(spinner->isVisible());
  EXPECT_NEAR(sceneRect(spinner).right() + 8, sceneRect(title).left(), 0.01);  // before the title
  EXPECT_EQ(button->width(), 180);
  // The spinner draws white over the accent where there was only accent.
  const QPoint spinnerTop = sceneRect(spinner).center().toPoint() - QPoint(0, 6);
  EXPECT_TRUE(near(colorAt(before, spinnerTop.x(), spinnerTop.y()), brandAccentColor()));
  EXPECT_GT(colorAt(loading, spinnerTop.x(), spinnerTop.y()).green(), 150);
  // The surface is unchanged: fill and outline as before.
  const QRectF surface = sceneRect(button);
  for (const QPoint probe : {QPoint(static_cast<int>(surface.left()) + 6, static_cast<int>(surface.center().y())),
                             QPoint(static_cast<int>(surface.center().x()), static_cast<int>(surface.top()))}) {
    EXPECT_EQ(colorAt(loading, probe.x(), probe.y()), colorAt(before, probe.x(), probe.y()));
  }
  EXPECT_TRUE(near(colorAt(loading, static_cast<int>(surface.left()) + 6, static_cast<int>(surface.center().y())),
                   brandAccentColor()));

  scene.clickCentre(button);
  EXPECT_EQ(scene.root->property("primaryCalls").toInt(), 0);
  button->setProperty("isLoading", false);
  scene.clickCentre(button);
  EXPECT_EQ(scene.root->property("primaryCalls").toInt(), 1);
}

// The caller never passes the enabled flag: an enclosing disabled item halves the button's opacity
// and keeps its action from being called.
TEST(OnboardingButtons, SecondaryInADisabledContainerIsHalfOpaqueAndInert) {
  ChromeWindow scene(kButtons, QSize(420, 200));
  const QImage enabled = scene.show();
  QQuickItem* container = scene.item("container");
  QQuickItem* button = scene.item("secondary");
  ASSERT_TRUE(container && button);
  const QRectF surface = sceneRect(button);
  const QPoint fill(static_cast<int>(surface.left()) + 6, static_cast<int>(surface.center().y()));
  EXPECT_TRUE(near(colorAt(enabled, fill.x(), fill.y()), over(kWhite, 0.10, kBlack)));

  container->setEnabled(false);
  scene.ui.advanceSeconds(0.1);
  const QImage disabled = scene.grab();
  EXPECT_EQ(button->opacity(), 0.5);
  EXPECT_TRUE(near(colorAt(disabled, fill.x(), fill.y()), over(kWhite, 0.05, kBlack)));
  // The symbol and title at half their strength too.
  const QRectF titleRect = sceneRect(itemsNamed(button, "buttonTitle").front());
  int brightest = 0;
  for (int x = static_cast<int>(titleRect.left()); x < titleRect.right(); ++x) {
    brightest = std::max(brightest, colorAt(disabled, x, static_cast<int>(titleRect.center().y())).red());
  }
  EXPECT_NEAR(brightest, 0.5 * 0.92 * 255 + 0.5 * 25.5, 8);
  scene.clickCentre(button);
  EXPECT_EQ(scene.root->property("secondaryCalls").toInt(), 0);

  container->setEnabled(true);
  scene.clickCentre(button);
  EXPECT_EQ(scene.root->property("secondaryCalls").toInt(), 1);
  EXPECT_EQ(scene.root->property("primaryCalls").toInt(), 0);
}

// The trailing item at the right edge and both on the bottom line; a narrow bar keeps them 16 apart.
TEST(OnboardingFooterBar, PlacesTrailingAtTheRightEdgeAndKeepsTheGap) {
  ChromeWindow scene(R"(
    Item {
      OnboardingFooterBar {
        objectName: "withLeading"; width: 600; height: 40
        leading: Rectangle { objectName: "leading"; width: 100; height: 20 }
        trailing: Rectangle { objectName: "trailing"; width: 150; height: 30 }
      }
      OnboardingFooterBar {
        objectName: "emptyLeading"; y: 50; width: 600; height: 40
        leading: Item {}
        trailing: Rectangle { objectName: "trailingAlone"; width: 150; height: 30 }
      }
    })",
                     QSize(600, 100));
  ASSERT_TRUE(scene.root);
  EXPECT_EQ(sceneRect(scene.item("leading")), QRectF(0, 20, 100, 20));
  EXPECT_EQ(sceneRect(scene.item("trailing")), QRectF(450, 10, 150, 30));
  EXPECT_EQ(sceneRect(scene.item("trailingAlone")), QRectF(450, 60, 150, 30));

  scene.item("withLeading")->setWidth(200);
  scene.item("emptyLeading")->setWidth(100);
  EXPECT_EQ(sceneRect(scene.item("trailing")).left(), 100 + 16);
  EXPECT_EQ(sceneRect(scene.item("trailingAlone")).right(), 150);
}

// The strip at 720 × 6 over black, its four segments sorted left to right.
struct Strip : ChromeWindow {
  explicit Strip(int phase)
      : ChromeWindow("OnboardingBottomProgressBar { height: 6; currentPhase: " + QByteArray::number(phase) + " }",
                     QSize(720, 6)) {
    segments = itemsNamed(root.get(), QStringLiteral("segment"));
    std::sort(segments.begin(), segments.end(), [](QQuickItem* a, QQuickItem* b) { return a->x() < b->x(); });
  }
  std::vector<QColor> colours(const QImage& image) const {
    std::vector<QColor> result;
    for (const QQuickItem* segment : segments) {
      const QPointF centre = sceneRect(segment).center();
      result.push_back(colorAt(image, static_cast<int>(centre.x()), static_cast<int>(centre.y())));
    }
    return result;
  }
  std::vector<QQuickItem*> segments;
};

const QColor kDone = over(kWhite, 0.44, kBlack);
const QColor kToCome = over(kWhite, 0.16, kBlack);

TEST(OnboardingBottomProgressBar, ColoursEachSegmentByItsPlaceAgainstThePhase) {
  const QColor accent = brandAccentColor();
  const struct {
    int phase;
    std::vector<QColor> colours;
  } cases[] = {
      {0, {accent, kToCome, kToCome, kToCome}},
      {1, {kDone, accent, kToCome, kToCome}},
      {2, {kDone, kDone, accent, kToCome}},
      {3, {kDone, kDone, kDone, accent}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    Strip strip(c.phase);
    ASSERT_EQ(strip.segments.size(), 4u);
    const auto colours = strip.colours(strip.show());
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(near(colours[i], c.colours[i], 2)) << "segment " << i;
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(sceneRect(strip.segments[i]), QRectF(i * (178.5 + 2), 0, 178.5, 6)) << "segment " << i;
    }
  }
}

// messages → iPhone over 0.24 s of virtual time: the second segment from accent to done, the third
// from to-come to accent, half way at 0.12 s (the ease-in-out curve is symmetric); and back again.
TEST(OnboardingBottomProgressBar, BlendsAPhaseChangeOverAQuarterSecond) {
  Strip strip(1);
  ASSERT_EQ(strip.segments.size(), 4u);
  const QColor accent = brandAccentColor();
  strip.show();
  strip.ui.advanceSeconds(0.5);
  // Half way from `from` to `to` (Qt blends the colours' channels and opacity), over black.
  const auto halfWay = [](QColor from, QColor to) {
    const auto mid = [](double a, double b) { return (a + b) / 2; };
    const double alpha = mid(from.alphaF(), to.alphaF());
    return QColor(qRound(mid(from.red(), to.red()) * alpha), qRound(mid(from.green(), to.green()) * alpha),
                  qRound(mid(from.blue(), to.blue()) * alpha));
  };
  const QColor done = QColor::fromRgbF(1, 1, 1, 0.44f);
  const QColor toCome = QColor::fromRgbF(1, 1, 1, 0.16f);

  strip.root->setProperty("currentPhase", 2);
  auto colours = strip.colours(strip.grab());
  EXPECT_TRUE(near(colours[1], accent, 2));
  EXPECT_TRUE(near(colours[2], kToCome, 2));
  strip.ui.advanceSeconds(0.12);
  colours = strip.colours(strip.grab());
  EXPECT_TRUE(near(colours[1], halfWay(accent, done), 4));
  EXPECT_TRUE(near(colours[2], halfWay(toCome, accent), 4));
  EXPECT_TRUE(near(colours[0], kDone, 2));
  EXPECT_TRUE(near(colours[3], kToCome, 2));
  strip.ui.advanceSeconds(0.12);
  colours = strip.colours(strip.grab());
  EXPECT_TRUE(near(colours[1], kDone, 2));
  EXPECT_TRUE(near(colours[2], accent, 2));

  strip.root->setProperty("currentPhase", 1);
  strip.ui.advanceSeconds(0.12);
  colours = strip.colours(strip.grab());
  EXPECT_TRUE(near(colours[1], halfWay(done, accent), 4));
  EXPECT_TRUE(near(colours[2], halfWay(accent, toCome), 4));
  strip.ui.advanceSeconds(0.12);
  colours = strip.colours(strip.grab());
  EXPECT_TRUE(near(colours[1], accent, 2));
  EXPECT_TRUE(near(colours[2], kToCome, 2));
}

TEST(OnboardingBottomProgressBar, SpeaksTheCurrentPhaseByName) {
  Strip strip(2);
  ASSERT_TRUE(strip.root);
  EXPECT_EQ(strip.evaluate(strip.root.get(), "Accessible.name").toString(),
            QStringLiteral("Onboarding progress, iPhone setup"));
  strip.root->setProperty("currentPhase", 0);
  EXPECT_EQ(strip.evaluate(strip.root.get(), "Accessible.name").toString(), QStringLiteral("Onboarding progress, Mac setup"));
}

}  // namespace
}  // namespace pandrel::screens
