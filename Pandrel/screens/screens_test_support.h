// What the screens' UI tests share: a window of QML with the screens module imported, items found by
// name in the visual tree, scene geometry, clicks, and colour comparison with a tolerance.
#pragma once

#include <cmath>
#include <vector>

#include <QColor>
#include <QQuickItem>
#include <QTest>
#include <gtest/gtest.h>

#include "testing/ui/qml_window.h"
#include "testing/ui/screenshot.h"
#include "testing/ui/ui_harness.h"

namespace pandrel::screens::testing {

using pandrel::testing::ui::UiHarness;

// The items named `name` in the visual tree under `root` (itself included), in tree order.
inline std::vector<QQuickItem*> itemsNamed(QQuickItem* root, const QString& name) {
  std::vector<QQuickItem*> found;
  if (root == nullptr) return found;
  if (root->objectName() == name) found.push_back(root);
  for (QQuickItem* child : root->childItems()) {
    const auto below = itemsNamed(child, name);
    found.insert(found.end(), below.begin(), below.end());
  }
  return found;
}

inline QRectF sceneRect(const QQuickItem* item) { return item->mapRectToScene(QRectF(0, 0, item->width(), item->height())); }

// `color` drawn at `alpha` over an opaque `below`.
inline QColor over(QColor color, double alpha, QColor below) {
  const auto mix = [&](int top, int bottom) { return static_cast<int>(std::lround(top * alpha + bottom * (1 - alpha))); };
  return QColor(mix(color.red(), below.red()), mix(color.green(), below.green()), mix(color.blue(), below.blue()));
}

// Each channel of `actual` within `tolerance` of `expected`'s.
inline ::testing::AssertionResult near(QColor actual, QColor expected, int tolerance = 3) {
  if (std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance &&
      std::abs(actual.blue() - expected.blue()) <= tolerance) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "(" << actual.red() << ", " << actual.green() << ", " << actual.blue()
                                       << ") is not within " << tolerance << " of (" << expected.red() << ", "
                                       << expected.green() << ", " << expected.blue() << ")";
}

// The harness made before the window's QML.
struct WithHarness {
  UiHarness& ui = UiHarness::instance();
};

// A window over `background` holding `body`, written with the screens module imported.
struct ScreensWindow : WithHarness, pandrel::testing::ui::QmlWindow {
  ScreensWindow(const QByteArray& body, QSize size, QColor background = Qt::black)
      : QmlWindow("import QtQuick\nimport Pandrel.Screens\n" + body, size) {
    window.setColor(background);
  }
  // The one item named `name`; a test failure and null when there is none or more than one.
  QQuickItem* item(const char* name) const {
    const auto found = itemsNamed(root.get(), QString::fromLatin1(name));
    if (found.size() != 1) {
      ADD_FAILURE() << found.size() << " items named " << name;
      return nullptr;
    }
    return found.front();
  }
  QImage show() {
    EXPECT_TRUE(ui.showAndExpose(window));
    return ui.grab(window);
  }
  QImage grab() { return ui.grab(window); }
  // A left click at `at` in `target`'s own coordinates; then events are processed.
  void click(QQuickItem* target, QPointF at) {
    QTest::mouseClick(&window, Qt::LeftButton, {}, target->mapToScene(at).toPoint());
    ui.processEvents();
  }
  void clickCentre(QQuickItem* target) { click(target, QPointF(target->width() / 2, target->height() / 2)); }
};

}  // namespace pandrel::screens::testing
