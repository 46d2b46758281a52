/*
 * Builds the view and loads its root item entirely in the constructor, so an object that exists
 * has a loaded view, and show() has only to display it.
 */
#include "main_window.h"

#include <stdexcept>

#include <QGuiApplication>
#include <QQmlEngine>
#include <QUrl>

namespace pandrel::shell {

MainWindow::MainWindow() : view_(std::make_unique<QQuickView>()) {
  view_->setTitle(QGuiApplication::applicationDisplayName());
  view_->setColor(Qt::black);
  view_->setResizeMode(QQuickView::SizeRootObjectToView);
  view_->resize(kWidth, kHeight);
  // Equal minimum and maximum sizes keep the user from resizing the window.
  view_->setMinimumSize(QSize(kWidth, kHeight));
  view_->setMaximumSize(QSize(kWidth, kHeight));
  // Must precede setSource, which resolves the root file's imports.
  view_->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
  view_->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Pandrel/Screens/RootView.qml")));
  if (view_->status() != QQuickView::Ready) {
    QString message = QStringLiteral("the main window's root view could not be loaded:");
    for (const auto& error : view_->errors()) message += QLatin1Char('\n') + error.toString();
    throw std::runtime_error(message.toStdString());
  }
}

MainWindow::~MainWindow() = default;

void MainWindow::show() {
  view_->show();
  view_->requestActivate();
}

}  // namespace pandrel::shell
