// A black window of `size` holding one QML item made from `source`, for UI tests (a failure to make
// the item is reported as a test failure); the program's QML modules import from the resources
// (qrc:/qt/qml). Made after UiHarness::instance(); main thread only.
#pragma once

#include <memory>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

namespace pandrel::testing::ui {

struct QmlWindow {
  explicit QmlWindow(const QByteArray& source, QSize size = {200, 100}) {
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData(source, QUrl());
    root.reset(qobject_cast<QQuickItem*>(component.create()));
    if (!root) ADD_FAILURE() << component.errorString().toStdString();
    window.resize(size);
    window.setColor(Qt::black);
    if (root) {
      root->setParentItem(window.contentItem());
      root->setSize(size);
    }
  }
  QQmlEngine engine;
  QQuickWindow window;
  std::unique_ptr<QQuickItem> root;
};

}  // namespace pandrel::testing::ui
