// What the connect-iPhone step's UI tests share: the screen in a 720 × 488 black window over a step
// object, items found by name, and waiting for work other threads send to the main queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>

#include "connect_iphone_step_object.h"
#include "screens_test_support.h"
#include "testing/ui/ui_harness.h"

namespace pandrel::screens::testing {

inline constexpr QSize kOnboardingWindowSize{720, 488};

struct ConnectIPhoneScreen {
  explicit ConnectIPhoneScreen(ConnectIPhoneStepObject& step) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nimport Pandrel.Screens\nConnectIPhoneStepView { contentInset: 34 }", QUrl());
    view.reset(qobject_cast<QQuickItem*>(
        component.createWithInitialProperties({{QStringLiteral("step"), QVariant::fromValue(static_cast<QObject*>(&step))}})));
    if (!view) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    window.setColor(Qt::black);
    window.resize(kOnboardingWindowSize);
    view->setParentItem(window.contentItem());
    view->setSize(kOnboardingWindowSize);
    EXPECT_TRUE(ui.showAndExpose(window));
  }

  // The one item named `name`; a test failure and null when there is none or more than one.
  QQuickItem* item(const char* name) const {
    const auto found = itemsNamed(view.get(), QString::fromLatin1(name));
    if (found.size() != 1) {
      ADD_FAILURE() << found.size() << " items named " << name;
      return nullptr;
    }
    return found.front();
  }
  QImage grab() { return ui.grab(window); }
  void clickCentre(QQuickItem* target) {
    QTest::mouseClick(&window, Qt::LeftButton, {}, target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
    ui.processEvents();
  }
  // Serves the main queue and Qt's events (real time, at most `longest`) until `done` holds.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds longest = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + longest;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      ui.mainQueue().waitAndRun(std::chrono::milliseconds(10));
      ui.processEvents();
    }
    return true;
  }

  pandrel::testing::ui::UiHarness& ui = pandrel::testing::ui::UiHarness::instance();
  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<QQuickItem> view;
};

}  // namespace pandrel::screens::testing
