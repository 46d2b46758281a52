// The shared effects by pixel probe under Xvfb (blur, desaturation, darkening, alpha mask), and the
// ReduceMotion singleton following the platform state.
#include <cmath>
#include <memory>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>
#include <gtest/gtest.h>

#include "runtime/notification_center.h"
#include "testing/ui/screenshot.h"
#include "testing/ui/ui_harness.h"

Q_IMPORT_QML_PLUGIN(PandrelWarp_EffectsPlugin)

namespace pandrel::warp {
namespace {

using testing::ui::colorAt;
using testing::ui::UiHarness;

// A black window of `size` holding one QML item made from `source` (which imports the effects).
struct EffectWindow {
  EffectWindow(const QByteArray& source, QSize size) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport PandrelWarp.Effects\n" + source, QUrl());
    root.reset(qobject_cast<QQuickItem*>(component.create()));
    if (!root) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    window.setColor(Qt::black);
    window.resize(size);
    root->setParentItem(window.contentItem());
    root->setSize(size);
  }
  QImage show() {
    EXPECT_TRUE(ui.showAndExpose(window));
    return ui.grab(window);
  }
  UiHarness& ui = UiHarness::instance();  // the application first
  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<QQuickItem> root;
};

::testing::AssertionResult near(QColor actual, QColor expected, int tolerance = 1) {
  if (std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance &&
      std::abs(actual.blue() - expected.blue()) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "(" << actual.red() << ", " << actual.green() << ", " << actual.blue()
                                       << ") is not within " << tolerance << " of (" << expected.red() << ", "
                                       << expected.green() << ", " << expected.blue() << ")";
}

// Over a flat colour: a one-pixel vertical line at x = 40 (whole height, spread across by the first
// pass) and a one-pixel horizontal line at y = 40 from x = 100 to the right edge (spread down by the
// second). A blur of radius 6 reaches 6 pixels from each line and no further; everywhere else the
// flat colour stays as it was, edges included.
TEST(Effects, BlurSpreadsALineOverItsRadiusAndKeepsFlatAreasFlat) {
  EffectWindow scene(R"(
    Item {
      Rectangle {
        id: picture
        width: 160; height: 60; color: "#c87828"
        Rectangle { x: 40; width: 1; height: 60; color: "white" }
        Rectangle { x: 100; y: 40; width: 60; height: 1; color: "white" }
      }
      BlurEffect { width: 160; height: 60; source: picture; radius: 6 }
    })",
                     QSize(160, 60));
  const QImage image = scene.show();
  const QColor flat(0xc8, 0x78, 0x28);

  for (const int d : {0, 1, 3, 6}) {
    SCOPED_TRACE(d);
    for (const int x : {40 - d, 40 + d}) EXPECT_FALSE(near(colorAt(image, x, 15), flat)) << "x " << x;
    for (const int y : {40 - d, 40 + d}) EXPECT_FALSE(near(colorAt(image, 130, y), flat)) << "y " << y;
  }
  EXPECT_LT(colorAt(image, 40, 15).blue(), 255);  // the line's own light is spread, not kept
  for (const int x : {40 - 7, 40 + 7}) EXPECT_TRUE(near(colorAt(image, x, 15), flat)) << "x " << x;
  for (const int y : {40 - 7, 40 + 7}) EXPECT_TRUE(near(colorAt(image, 130, y), flat)) << "y " << y;
  // Symmetric about each line.
  EXPECT_TRUE(near(colorAt(image, 37, 15), colorAt(image, 43, 15)));
  EXPECT_TRUE(near(colorAt(image, 130, 37), colorAt(image, 130, 43)));

  for (const QRect flatArea : {QRect(50, 0, 45, 30), QRect(0, 0, 30, 60), QRect(100, 0, 60, 30), QRect(50, 48, 110, 12)}) {
    for (int y = flatArea.top(); y <= flatArea.bottom(); ++y) {
      for (int x = flatArea.left(); x <= flatArea.right(); ++x) {
        ASSERT_TRUE(near(colorAt(image, x, y), flat)) << "at " << x << ", " << y;
      }
    }
  }
}

struct ColourCase {
  const char* name;
  const char* source;
  QColor expected;
};

TEST(Effects, DesaturationAndDarkeningMapEachColourAsStated) {
  const ColourCase cases[] = {
      // Pure red's Rec. 709 grey: 0.2126 × 255.
      {"desaturated red", "Rectangle { id: s; width: 20; height: 20; color: '#ff0000' }\n"
                          "DesaturationEffect { width: 20; height: 20; source: s; amount: 1 }",
       QColor(54, 54, 54)},
      {"half desaturated", "Rectangle { id: s; width: 20; height: 20; color: '#ff0000' }\n"
                           "DesaturationEffect { width: 20; height: 20; source: s; amount: 0.5 }",
       QColor(155, 27, 27)},
      {"darkened by 0.5", "Rectangle { id: s; width: 20; height: 20; color: '#c86432' }\n"
                          "DarkeningEffect { width: 20; height: 20; source: s; factor: 0.5 }",
       QColor(100, 50, 25)},
      {"darkened by 0.2", "Rectangle { id: s; width: 20; height: 20; color: '#c86432' }\n"
                          "DarkeningEffect { width: 20; height: 20; source: s; factor: 0.2 }",
       QColor(40, 20, 10)},
  };
  // One window, one grab: each case in a column of its own.
  QByteArray source = "Row {\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const QByteArray id = "s" + QByteArray::number(static_cast<int>(i));
    source += "Item { width: 20; height: 20\n" + QByteArray(cases[i].source).replace("id: s;", "id: " + id + ";").replace("source: s;", "source: " + id + ";") + "\n}\n";
  }
  source += "}";
  EffectWindow scene(source, QSize(20 * static_cast<int>(std::size(cases)), 20));
  const QImage image = scene.show();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(near(colorAt(image, 20 * static_cast<int>(i) + 10, 10), cases[i].expected)) << cases[i].name;
  }
}

// A white source under a horizontal gradient mask with stops (0: opaque, 0.5: alpha 0.25, 1: clear),
// over black: each pixel's brightness is the mask's alpha there.
TEST(Effects, AlphaMaskFollowsItsStops) {
  EffectWindow scene(R"(
    Item {
      Rectangle { id: picture; width: 100; height: 10; color: "white" }
      Rectangle {
        id: mask
        width: 100; height: 10
        gradient: Gradient {
          orientation: Gradient.Horizontal
          GradientStop { position: 0.0; color: "#ffffffff" }
          GradientStop { position: 0.5; color: "#40ffffff" }
          GradientStop { position: 1.0; color: "#00ffffff" }
        }
      }
      AlphaMaskEffect { width: 100; height: 10; source: picture; maskSource: mask }
    })",
                     QSize(100, 10));
  const QImage image = scene.show();
  const auto alphaAt = [](double t) { return t <= 0.5 ? 1.0 + (0.25 - 1.0) * t / 0.5 : 0.25 * (1.0 - (t - 0.5) / 0.5); };
  for (const int x : {0, 25, 49, 50, 75, 99}) {
    const double expected = 255.0 * alphaAt((x + 0.5) / 100.0);
    EXPECT_NEAR(colorAt(image, x, 5).red(), expected, 6.0) << "x " << x;
  }
}

TEST(ReduceMotion, OneNotificationPerChangeAndQmlFollows) {
  UiHarness& ui = UiHarness::instance();
  int posted = 0;
  const runtime::Subscription counting = runtime::NotificationCenter::defaultCenter().addObserver(
      kReduceMotionDidChangeNotification, [&](const runtime::Notification&) { ++posted; });
  EffectWindow scene("Item { property bool still: ReduceMotion.enabled }", QSize(10, 10));
  ASSERT_TRUE(scene.root);
  EXPECT_FALSE(scene.root->property("still").toBool());

  const struct {
    bool set;
    int posted;
  } steps[] = {{true, 1}, {true, 1}, {false, 2}, {false, 2}, {true, 3}};
  for (const auto& step : steps) {
    ui.platform().setReduceMotion(step.set);
    ui.processEvents();
    EXPECT_EQ(posted, step.posted);
    EXPECT_EQ(scene.root->property("still").toBool(), step.set);
  }
  ui.platform().setReduceMotion(false);
}

}  // namespace
}  // namespace pandrel::warp
