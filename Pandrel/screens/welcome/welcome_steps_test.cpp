// The first onboarding steps under Xvfb: the why-access footer and the statistics sentence by table,
// the welcome capsule's and the restart rings' geometry on the item tree, the illustration's fade
// measured against the same frame unmasked, and each screen's reference frame with probes.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include "brand_style.h"
#include "screens_test_support.h"

Q_IMPORT_QML_PLUGIN(Pandrel_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_EffectsPlugin)
Q_IMPORT_QML_PLUGIN(PandrelWarp_StarsPlugin)

namespace pandrel::screens {
namespace {

using pandrel::testing::ui::colorAt;
using pandrel::testing::ui::matchesReference;
using testing::itemsNamed;
using testing::near;
using testing::over;
using testing::sceneRect;
using testing::UiHarness;

// A fixed wall clock, so the stars twinkle at the same phase in every run.
constexpr runtime::Date kFixedDate{std::chrono::milliseconds(1773480413500)};
const QSize kWindowSize(720, 488);

// A step screen at the window's size, its callbacks counting their calls in properties of the root.
struct StepWindow : testing::ScreensWindow {
  explicit StepWindow(const QByteArray& body, QColor background = Qt::black)
      : ScreensWindow((UiHarness::instance().clock().setDate(kFixedDate), body), kWindowSize, background) {}
  QVariant evaluate(QObject* scope, const QString& expression) {
    QQmlExpression evaluated(qmlContext(scope), scope, expression);
    const QVariant value = evaluated.evaluate();
    EXPECT_FALSE(evaluated.hasError()) << evaluated.error().toString().toStdString();
    return value;
  }
  void set(const char* property, const QVariant& value) {
    root->setProperty(property, value);
    ui.processEvents();
    grab();  // the rows lay their buttons out again when polished
  }
  int calls(const char* counter) const { return root->property(counter).toInt(); }
  QPoint pixel(QQuickItem* target, QPointF at) const {
    const QPointF point = target->mapToScene(at);
    return {static_cast<int>(std::floor(point.x())), static_cast<int>(std::floor(point.y()))};
  }
  QColor colour(const QImage& frame, QQuickItem* target, QPointF at) const {
    const QPoint p = pixel(target, at);
    return colorAt(frame, p.x(), p.y());
  }
  void clickButton(const char* name) {
    clickCentre(item(name));
    ui.advanceSeconds(0.3);
  }
  // The footer's visible buttons, left to right, as their titles.
  std::vector<std::string> footerTitles() const {
    std::vector<QQuickItem*> buttons;
    for (const char* name : {"backButton", "openSettingsButton", "openAgainButton", "confirmGrantedButton",
                             "quitAndReopenButton", "continueButton"}) {
      for (QQuickItem* button : itemsNamed(root.get(), QString::fromLatin1(name))) {
        if (button->isVisible()) buttons.push_back(button);
      }
    }
    std::sort(buttons.begin(), buttons.end(),
              [](QQuickItem* a, QQuickItem* b) { return sceneRect(a).left() < sceneRect(b).left(); });
    std::vector<std::string> titles;
    for (QQuickItem* button : buttons) titles.push_back(button->property("title").toString().toStdString());
    return titles;
  }
};

const QByteArray kWelcome = R"(
  WelcomeStepView {
    property int starts: 0
    onPrimaryAction: () => starts++
  })";

const QByteArray kWhyAccess = R"(
  WhyAccessStepView {
    property int backs: 0
    property int opens: 0
    property int confirms: 0
    contentInset: 34
    onBack: () => backs++
    onOpenSettings: () => opens++
    onConfirmGranted: () => confirms++
  })";

const QByteArray kRestart = R"(
  RestartForFullDiskAccessStepView {
    property int backs: 0
    property int relaunches: 0
    contentInset: 34
    onBack: () => backs++
    onQuitAndReopen: () => relaunches++
  })";

const QByteArray kMessageStats = R"(
  MessageStatsStepView {
    property int backs: 0
    property int continues: 0
    contentInset: 34
    onBack: () => backs++
    onContinue: () => continues++
  })";

QColor scaled(QColor colour, double by) {
  return QColor(qRound(colour.red() * by), qRound(colour.green() * by), qRound(colour.blue() * by));
}

TEST(WhyAccessStepView, TheFooterFollowsWhetherTheSettingsWereOpenedAndWhetherAccessIsBeingConfirmed) {
  StepWindow scene(kWhyAccess);
  ASSERT_TRUE(scene.root);
  const QImage notOpened = scene.show();
  const struct {
    bool opened;
    bool confirming;
    std::vector<std::string> titles;
    bool spinning;
  } cases[] = {
      {false, false, {"Back", "Open Full Disk Access"}, false},
      {false, true, {"Back", "Open Full Disk Access"}, false},
      {true, false, {"Back", "Open Again", "I've Granted Access"}, false},
      {true, true, {"Back", "Open Again", "I've Granted Access"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "opened " << c.opened << ", confirming " << c.confirming);
    scene.set("hasOpenedSettings", c.opened);
    scene.set("isConfirmingGranted", c.confirming);
    scene.ui.advanceSeconds(0.1);
    EXPECT_EQ(scene.footerTitles(), c.titles);
    QQuickItem* confirm = scene.item("confirmGrantedButton");
    EXPECT_EQ(confirm->property("isLoading").toBool(), c.confirming);
    EXPECT_EQ(itemsNamed(confirm, "spinner").front()->isVisible(), c.opened && c.spinning);
    // The primary button of each appearance is at least as wide as asked.
    QQuickItem* primary = scene.item(c.opened ? "confirmGrantedButton" : "openSettingsButton");
    EXPECT_GE(primary->width(), c.opened ? 220 : 190);
    // The last button ends at the footer's right edge: 34 from the window's.
    QQuickItem* last = c.opened ? primary : scene.item("openSettingsButton");
    EXPECT_NEAR(sceneRect(last).right(), 720 - 34, 1e-9);
    if (!c.opened) {
      // Confirming before the settings were opened changes nothing on screen.
      EXPECT_EQ(pandrel::testing::ui::differingShare(notOpened, scene.grab(), 0), 0.0);
    }
  }
}

TEST(WhyAccessStepView, OpenAgainCallsTheSameCallbackAsOpenFullDiskAccessAndEachButtonOnlyItsOwn) {
  StepWindow scene(kWhyAccess);
  ASSERT_TRUE(scene.root);
  scene.show();
  scene.clickButton("openSettingsButton");
  EXPECT_EQ(scene.calls("opens"), 1);
  scene.set("hasOpenedSettings", true);
  scene.clickButton("openAgainButton");
  EXPECT_EQ(scene.calls("opens"), 2);
  EXPECT_EQ(scene.calls("confirms"), 0);
  scene.clickButton("confirmGrantedButton");
  EXPECT_EQ(scene.calls("confirms"), 1);
  scene.clickButton("backButton");
  EXPECT_EQ(scene.calls("backs"), 1);
  EXPECT_EQ(scene.calls("opens"), 2);
  // While the check runs the confirm button takes no clicks; the others still do.
  scene.set("isConfirmingGranted", true);
  scene.clickButton("confirmGrantedButton");
  scene.clickButton("openAgainButton");
  EXPECT_EQ(scene.calls("confirms"), 1);
  EXPECT_EQ(scene.calls("opens"), 3);
}

TEST(MessageStatsStepView, TheSentenceFollowsTheSummaryVerbatimAndContinueIsAlwaysEnabled) {
  StepWindow scene(kMessageStats);
  ASSERT_TRUE(scene.root);
  scene.show();
  const std::string found = "A few things we found on this Mac. Pair your iPhone next to see the full picture.";
  const std::string fallback = "We couldn't read every detail, but you can keep going.";
  const struct {
    const char* summary;
    std::string sentence;
  } cases[] = {
      {"undefined", found},
      {"null", found},
      {"({success: true})", found},
      {"({success: true, errorMessage: 'disk I/O error'})", found},
      {"({success: false, errorMessage: 'file is not a database'})", "file is not a database"},
      // Shown as is, also where it looks like a key or markup.
      {"({success: false, errorMessage: 'Get Started'})", "Get Started"},
      {"({success: false, errorMessage: '<b>locked</b>'})", "<b>locked</b>"},
      {"({success: false, errorMessage: ''})", ""},
      {"({success: false})", fallback},
      {"({success: false, errorMessage: null})", fallback},
  };
  int presses = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    scene.evaluate(scene.root.get(), QStringLiteral("summary = ") + QString::fromLatin1(c.summary));
    scene.ui.processEvents();
    QQuickItem* body = scene.item("body");
    EXPECT_EQ(body->property("text").toString().toStdString(), c.sentence);
    EXPECT_EQ(body->property("textFormat").toInt(), static_cast<int>(Qt::PlainText));
    EXPECT_EQ(scene.footerTitles(), (std::vector<std::string>{"Back", "Continue"}));
    QQuickItem* proceed = scene.item("continueButton");
    EXPECT_TRUE(proceed->isEnabled());
    EXPECT_GE(proceed->width(), 190);
    scene.clickButton("continueButton");
    EXPECT_EQ(scene.calls("continues"), ++presses);
  }
  EXPECT_EQ(scene.calls("backs"), 0);
  scene.clickButton("backButton");
  EXPECT_EQ(scene.calls("backs"), 1);
  EXPECT_EQ(scene.calls("continues"), presses);
}

TEST(WelcomeStepView, TheMarkAndTheCapsuleKeepTheirSizesAndTheCapsuleTakesClicksOnlyInsideItsRoundedEnds) {
  StepWindow scene(kWelcome);
  ASSERT_TRUE(scene.root);
  scene.show();
  QQuickItem* mark = scene.item("launchMark");
  EXPECT_EQ(mark->size(), QSizeF(72, 72));
  QQuickItem* capsule = scene.item("getStartedButton");
  EXPECT_EQ(capsule->size(), QSizeF(230, 48));
  // Centred across the window; the mark above the name, 24 between them; the capsule 32 under the claim.
  EXPECT_NEAR(sceneRect(capsule).center().x(), 360, 1e-9);
  EXPECT_NEAR(sceneRect(mark).center().x(), 360, 1e-9);
  EXPECT_NEAR(sceneRect(scene.item("productName")).top() - sceneRect(mark).bottom(), 24, 1e-9);
  EXPECT_NEAR(sceneRect(capsule).top() - sceneRect(scene.item("claim")).bottom(), 32, 1e-9);
  EXPECT_TRUE(scene.item("getStartedSurface")->property("capsule").toBool());

  const struct {
    QPointF at;
    bool takes;
  } clicks[] = {
      {{115, 24}, true},  // the title
      {{20, 10}, true},   // well inside, away from the text
      {{3, 24}, true},    // the left end's tip
      {{227, 24}, true},  // the right end's tip
      {{24, 2}, true},    // where the left end meets the top edge
      {{3, 4}, false},    // the square corner the left end rounds off
      {{228, 45}, false}, // the right end's lower corner
      {{-3, 24}, false},  // just outside the left end
      {{115, 51}, false}, // just under the capsule
  };
  int expected = 0;
  for (const auto& c : clicks) {
    SCOPED_TRACE(::testing::Message() << c.at.x() << ", " << c.at.y());
    scene.click(capsule, c.at);
    scene.ui.advanceSeconds(0.2);
    expected += c.takes ? 1 : 0;
    EXPECT_EQ(scene.calls("starts"), expected);
  }
}

TEST(RestartForFullDiskAccessStepView, TheRingsAreCentredInTheBandAndTheButtonsCallTheirOwnCallbacks) {
  StepWindow scene(kRestart);
  ASSERT_TRUE(scene.root);
  scene.show();
  const QRectF band = sceneRect(scene.item("visualBand"));
  const struct {
    const char* name;
    double diameter;
  } rings[] = {{"outerRing", 168}, {"outerRingOutline", 168}, {"innerRing", 118}};
  for (const auto& r : rings) {
    SCOPED_TRACE(r.name);
    const QRectF ring = sceneRect(scene.item(r.name));
    EXPECT_EQ(ring.size(), QSizeF(r.diameter, r.diameter));
    EXPECT_NEAR(ring.center().x(), band.center().x(), 1e-9);
    EXPECT_NEAR(ring.center().y(), band.center().y(), 1e-9);
  }
  EXPECT_EQ(scene.footerTitles(), (std::vector<std::string>{"Back", "Quit & Reopen Pandrel"}));
  EXPECT_GE(scene.item("quitAndReopenButton")->width(), 240);
  scene.clickButton("quitAndReopenButton");
  EXPECT_EQ(scene.calls("relaunches"), 1);
  EXPECT_EQ(scene.calls("backs"), 0);
  scene.clickButton("backButton");
  EXPECT_EQ(scene.calls("backs"), 1);
  EXPECT_EQ(scene.calls("relaunches"), 1);
}

// The fade's value at `position` (0 at the top of the frame, 1 at its bottom).
double fadeAt(double position) {
  const double stops[][2] = {{0, 1}, {0.68, 1}, {0.8, 0.88}, {0.92, 0.48}, {1, 0}};
  for (int i = 1; i < 5; ++i) {
    if (position <= stops[i][0]) {
      const double t = (position - stops[i - 1][0]) / (stops[i][0] - stops[i - 1][0]);
      return stops[i - 1][1] + t * (stops[i][1] - stops[i - 1][1]);
    }
  }
  return 0;
}

TEST(WhyAccessStepView, TheIllustrationFadesAlongItsMaskTowardsItsLowerEdge) {
  StepWindow scene(kWhyAccess);
  ASSERT_TRUE(scene.root);
  const QImage masked = scene.show();
  // The mask's stops as declared, on both copies (the one shown and its shadow's shape).
  const auto fades = itemsNamed(scene.root.get(), "illustrationFade");
  ASSERT_EQ(fades.size(), 2u);
  for (QQuickItem* fade : fades) {
    EXPECT_EQ(scene.evaluate(fade, "Array.from({length: gradient.stops.length}, (_, i) => gradient.stops[i].position).join(' ')").toString(),
              QStringLiteral("0 0.68 0.8 0.92 1"));
    EXPECT_EQ(scene.evaluate(fade, "Array.from({length: gradient.stops.length}, (_, i) => Math.round(gradient.stops[i].color.a * 100)).join(' ')").toString(),
              QStringLiteral("100 100 88 48 0"));
  }
  // The same frame with the mask opaque throughout: row by row, the masked light over the unmasked
  // is the fade at that row (the shadow is black on black and adds nothing).
  for (QQuickItem* fade : fades) {
    scene.evaluate(fade, "gradient.stops[2].color = 'white'; gradient.stops[3].color = 'white'; "
                         "gradient.stops[4].color = 'white'");
  }
  scene.ui.processEvents();
  const QImage whole = scene.grab();
  QQuickItem* frame = scene.item("illustrationFrame");
  const QRectF area = sceneRect(frame);
  EXPECT_NEAR(area.top(), 16, 1e-9);
  EXPECT_NEAR(area.height(), 488 * 0.57, 1e-9);
  const auto light = [&](const QImage& image, int row) {
    double sum = 0;
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = colorAt(image, x, row);
      sum += c.red() + c.green() + c.blue();
    }
    return sum;
  };
  for (double position : {0.3, 0.6, 0.68, 0.74, 0.8, 0.86, 0.92, 0.96, 0.995}) {
    SCOPED_TRACE(position);
    const int row = static_cast<int>(std::floor(area.top() + position * area.height()));
    const double centre = (row + 0.5 - area.top()) / area.height();
    const double unmasked = light(whole, row);
    ASSERT_GT(unmasked, 5000);  // the illustration is there to be faded
    EXPECT_NEAR(light(masked, row) / unmasked, fadeAt(centre), 0.02);
  }
}

TEST(WelcomeSteps, EachScreenDrawsAsItsReference) {
  const pandrel::testing::ui::ImageTolerance tolerance{.perChannel = 8, .maxDifferingShare = 0.004};
  const QColor accent = brandAccentColor();
  {
    StepWindow scene(kWelcome);
    ASSERT_TRUE(scene.root);
    scene.show();
    scene.ui.advanceSeconds(0.5);
    const QImage frame = scene.grab();
    EXPECT_TRUE(matchesReference(frame, "references/welcome.png", tolerance));
    // The mark white in its bubble; stars lit around the stack.
    QQuickItem* mark = scene.item("launchMark");
    EXPECT_TRUE(near(scene.colour(frame, mark, {12, 33}), QColor(255, 255, 255), 6));
    EXPECT_TRUE(near(scene.colour(frame, mark, {60, 33}), QColor(255, 255, 255), 6));
    const QRect stack = sceneRect(scene.item("welcomeStack")).toAlignedRect();
    int lit = 0;
    for (int y = 0; y < frame.height(); ++y) {
      for (int x = 0; x < frame.width(); ++x) {
        if (!stack.contains(x, y) && colorAt(frame, x, y).lightness() > 60) ++lit;
      }
    }
    EXPECT_GT(lit, 40);
    // The capsule's drawn glass: white at 10 % inside, its 14 % outline over that at the edge.
    QQuickItem* capsule = scene.item("getStartedButton");
    EXPECT_TRUE(near(scene.colour(frame, capsule, {40, 8}), scaled(QColor(255, 255, 255), 0.1), 3));
    EXPECT_TRUE(near(scene.colour(frame, capsule, {115, 0.5}), scaled(QColor(255, 255, 255), 0.14 + 0.86 * 0.1), 6));
    EXPECT_TRUE(near(scene.colour(frame, capsule, {115, 47.5}), scaled(QColor(255, 255, 255), 0.14 + 0.86 * 0.1), 6));
  }
  for (const bool opened : {false, true}) {
    SCOPED_TRACE(opened);
    StepWindow scene(kWhyAccess);
    ASSERT_TRUE(scene.root);
    scene.set("hasOpenedSettings", opened);
    const QImage frame = scene.show();
    EXPECT_TRUE(matchesReference(frame, opened ? "references/why_access_opened.png" : "references/why_access.png",
                                 tolerance));
  }
  {
    StepWindow scene(kRestart);
    ASSERT_TRUE(scene.root);
    const QImage frame = scene.show();
    EXPECT_TRUE(matchesReference(frame, "references/restart.png", tolerance));
    // The accent at 14 % between the rings; its 24 % outline over that at the outer edge.
    QQuickItem* ring = scene.item("outerRing");
    EXPECT_TRUE(near(scene.colour(frame, ring, {84 - 71, 84}), scaled(accent, 0.14), 3));
    EXPECT_TRUE(near(scene.colour(frame, ring, {84, 84 + 71}), scaled(accent, 0.14), 3));
    EXPECT_TRUE(near(scene.colour(frame, ring, {0.5, 84}), scaled(accent, 0.24 + 0.76 * 0.14), 8));
    EXPECT_TRUE(near(scene.colour(frame, ring, {84, 167.5}), scaled(accent, 0.24 + 0.76 * 0.14), 8));
    // Inside the inner ring, away from the arrow and its glow: white at 4 % over the accent's 14 %.
    const QColor inner = over(QColor(255, 255, 255), 0.04, scaled(accent, 0.14));
    EXPECT_TRUE(near(scene.colour(frame, ring, {84 - 56, 84 + 8}), inner, 6));
  }
  const struct {
    const char* summary;
    const char* reference;
  } sentences[] = {
      {"null", "references/message_stats.png"},
      {"({success: false, errorMessage: 'unable to open database file'})", "references/message_stats_error.png"},
      {"({success: false, errorMessage: ''})", "references/message_stats_empty_error.png"},
      {"({success: false})", "references/message_stats_failure.png"},
  };
  // Over a coloured backdrop, so that anything drawn in the band would show.
  const QColor backdrop(18, 32, 64);
  for (const auto& s : sentences) {
    SCOPED_TRACE(s.reference);
    StepWindow scene(kMessageStats, backdrop);
    ASSERT_TRUE(scene.root);
    scene.evaluate(scene.root.get(), QStringLiteral("summary = ") + QString::fromLatin1(s.summary));
    const QImage frame = scene.show();
    EXPECT_TRUE(matchesReference(frame, s.reference, tolerance));
    const QRect band = sceneRect(scene.item("visualBand")).toAlignedRect();
    int drawn = 0;
    for (int y = band.top(); y <= band.bottom(); ++y) {
      for (int x = band.left(); x <= band.right(); ++x) {
        if (!near(colorAt(frame, x, y), backdrop, 0)) ++drawn;
      }
    }
    EXPECT_EQ(drawn, 0);
  }
}

}  // namespace
}  // namespace pandrel::screens
