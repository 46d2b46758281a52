// The how-it-works screen at the window's size over black: the reference frame, probes of the link and
// the symbols, where the title starts, and its two buttons reaching only their own closures.
#include <QQuickItem>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include "brand_style.h"
#include "screens_test_support.h"

namespace pandrel::screens {
namespace {

using pandrel::testing::ui::colorAt;
using testing::itemsNamed;
using testing::near;
using testing::sceneRect;

// The screen as the root view makes it, with closures that count their calls.
struct HowItWorksWindow : testing::ScreensWindow {
  HowItWorksWindow()
      : ScreensWindow(R"(
          HowItWorksStepView {
            property int backs: 0
            property int continues: 0
            contentInset: 34
            onBack: () => backs++
            onContinue: () => continues++
          })",
                  QSize(720, 488)) {}
  QPoint pixel(const char* name, QPointF at) {
    const QPointF point = item(name)->mapToScene(at);
    return QPoint(static_cast<int>(point.x()), static_cast<int>(point.y()));
  }
  void clickCentre(const char* name) {
    ScreensWindow::clickCentre(item(name));
    ui.advanceSeconds(0.3);
  }
  int calls(const char* counter) { return root->property(counter).toInt(); }
};

TEST(HowItWorksStepView, DrawsTheDevicesTheLinkAndTheTextAsTheReference) {
  HowItWorksWindow scene;
  ASSERT_TRUE(scene.root);
  ASSERT_TRUE(scene.ui.showAndExpose(scene.window));
  const QImage frame = scene.ui.grab(scene.window);
  EXPECT_TRUE(pandrel::testing::ui::matchesReference(frame, "references/how_it_works.png", {.perChannel = 8, .maxDifferingShare = 0.004}));

  // The accent at 48 % in the middle of each link line.
  const QColor accent = brandAccentColor();
  const QColor linkMiddle(qRound(accent.red() * 0.48), qRound(accent.green() * 0.48), qRound(accent.blue() * 0.48));
  for (const char* line : {"leftLine", "rightLine"}) {
    const QPoint centre = scene.pixel(line, QPointF(56, 0.5));
    EXPECT_TRUE(near(colorAt(frame, centre.x(), centre.y()), linkMiddle, 8)) << line;
  }
  // The lock's body and a stroke of each device drawn white (a trace of the accent glow beneath).
  const auto white = [](QColor c, int least) {
    return c.red() >= least && c.green() >= least - 8 && c.blue() >= least - 8 && c.red() - c.green() <= 10;
  };
  const QPoint lockBody = scene.pixel("lock", QPointF(11, 21));
  EXPECT_TRUE(white(colorAt(frame, lockBody.x(), lockBody.y()), 222));
  const auto devices = itemsNamed(scene.root.get(), "deviceSymbol");
  ASSERT_EQ(devices.size(), 2u);
  QQuickItem* mac = devices[0];
  QQuickItem* iPhone = devices[1];
  EXPECT_EQ(mac->property("name").toString(), QStringLiteral("laptopcomputer"));
  EXPECT_EQ(iPhone->property("name").toString(), QStringLiteral("iphone"));
  const QPointF macBase = mac->mapToScene(QPointF(52, 59));  // the base under the screen
  const QPointF phoneEdge = iPhone->mapToScene(QPointF(2.5, 43));  // the left side of the outline
  EXPECT_TRUE(white(colorAt(frame, int(macBase.x()), int(macBase.y())), 232));
  EXPECT_TRUE(white(colorAt(frame, int(phoneEdge.x()), int(phoneEdge.y())), 200));
  // Both tiles alike but for symbol and caption.
  EXPECT_EQ(mac->property("pointSize"), iPhone->property("pointSize"));
  EXPECT_EQ(mac->property("shadowColor"), iPhone->property("shadowColor"));

  // The title 34 from the left and 34 below the 278.16-point band; the footer band 58 tall.
  const QRectF title = sceneRect(scene.item("title"));
  EXPECT_NEAR(title.left(), 34, 1e-9);
  EXPECT_NEAR(title.top(), 278.16 + 34, 1e-9);
  EXPECT_NEAR(scene.item("visualBand")->height(), 278.16, 1e-9);
  EXPECT_EQ(scene.item("footerBand")->height(), 58);
  // The explanation wraps, whole.
  QQuickItem* explanation = scene.item("explanation");
  EXPECT_GE(explanation->property("lineCount").toInt(), 2);
  EXPECT_FALSE(explanation->property("truncated").toBool());
}

TEST(HowItWorksStepView, EachButtonCallsOnlyItsOwnClosureOncePerClick) {
  HowItWorksWindow scene;
  ASSERT_TRUE(scene.root);
  ASSERT_TRUE(scene.ui.showAndExpose(scene.window));
  const QImage before = scene.ui.grab(scene.window);

  scene.clickCentre("backButton");
  EXPECT_EQ(scene.calls("backs"), 1);
  EXPECT_EQ(scene.calls("continues"), 0);
  scene.clickCentre("continueButton");
  EXPECT_EQ(scene.calls("backs"), 1);
  EXPECT_EQ(scene.calls("continues"), 1);
  scene.clickCentre("continueButton");
  scene.clickCentre("backButton");
  EXPECT_EQ(scene.calls("backs"), 2);
  EXPECT_EQ(scene.calls("continues"), 2);
  // The screen itself is as it was.
  EXPECT_EQ(pandrel::testing::ui::differingShare(before, scene.ui.grab(scene.window), 2), 0.0);
}

}  // namespace
}  // namespace pandrel::screens
