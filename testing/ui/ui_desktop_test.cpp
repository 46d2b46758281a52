// The desktop under test: grabs that keep alpha and grabs of the screen through the compositor, a
// window manager and a compositing manager running, input through xdotool and the clipboard through
// xclip.
#include <memory>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <gtest/gtest.h>

#include "testing/ui/qml_window.h"
#include "testing/ui/screenshot.h"
#include "testing/ui/ui_desktop.h"
#include "testing/ui/ui_harness.h"

namespace pandrel::testing::ui {
namespace {

// A small window over the others (tests run side by side on one display), translucent when asked.
struct SmallWindow : QmlWindow {
  SmallWindow(const QByteArray& source, QSize size, bool translucent) : QmlWindow(source, size) {
    if (translucent) UiHarness::makeTranslucent(window);
    window.setFlag(Qt::WindowStaysOnTopHint);
  }
};

TEST(UiDesktop, AWindowManagerAndACompositorRun) {
  UiHarness::instance();
  ASSERT_TRUE(requireDesktop());
  EXPECT_TRUE(windowManagerRuns());
  EXPECT_TRUE(compositorRuns());
}

// A window whose left half is clear and whose right half is opaque: alpha 0 and 255 in its own grab;
// on the screen, the desktop shows through the left half.
TEST(UiDesktop, ClearPartsKeepAlphaAndShowTheDesktopThroughTheCompositor) {
  UiHarness& ui = UiHarness::instance();
  ASSERT_TRUE(requireDesktop());
  SmallWindow scene(R"(
    import QtQuick
    Item { Rectangle { x: 40; width: 40; height: 40; color: "#c03020" } })",
                    QSize(80, 40), true);
  ASSERT_TRUE(ui.showAndExpose(scene.window));

  const QImage own = ui.grabWithAlpha(scene.window);
  ASSERT_EQ(own.size(), QSize(80, 40));
  EXPECT_EQ(qAlpha(own.pixel(10, 20)), 0);
  EXPECT_EQ(qAlpha(own.pixel(70, 20)), 255);
  EXPECT_EQ(colorAt(own, 70, 20), QColor(0xc0, 0x30, 0x20));

  // The compositor repaints after the window's frame reaches the server: read until the opaque half
  // shows (bounded), then compare the clear half with the desktop right beside the window's frame.
  const QRect client(scene.window.mapToGlobal(QPoint(0, 0)), QSize(80, 40));
  const QRect frame = scene.window.frameGeometry();
  const QPoint beside(frame.right() + 3, frame.top() + frame.height() / 2);
  QImage screen;
  for (int attempt = 0; attempt < 200; ++attempt) {
    screen = ui.grabScreen(client);
    if (colorAt(screen, 70, 20) == QColor(0xc0, 0x30, 0x20)) break;
    ui.processEvents();
    QThread::msleep(10);
  }
  const QColor desktop = colorAt(ui.grabScreen(QRect(beside, QSize(1, 1))), 0, 0);
  EXPECT_EQ(colorAt(screen, 70, 20), QColor(0xc0, 0x30, 0x20));
  EXPECT_EQ(colorAt(screen, 10, 20), desktop);
  EXPECT_EQ(regionStats(screen, QRect(0, 0, 40, 40)).distinctColors, 1);
}

TEST(UiDesktop, XdotoolClicksAndTypesIntoAWindow) {
  UiHarness& ui = UiHarness::instance();
  ASSERT_TRUE(requireDesktop());
  SmallWindow scene(R"(
    import QtQuick
    Rectangle {
      color: "white"
      TextInput { objectName: "input"; anchors.fill: parent; font.pixelSize: 14 }
    })",
                    QSize(120, 30), false);
  ASSERT_TRUE(ui.showAndExpose(scene.window));
  auto* input = scene.root->findChild<QQuickItem*>("input");
  ASSERT_NE(input, nullptr);
  ASSERT_TRUE(clickInWindow(scene.window.winId(), QPoint(60, 15)));
  ui.processEvents();
  ASSERT_TRUE(typeText(QStringLiteral("typed")));
  for (int round = 0; round < 200 && input->property("text").toString() != QStringLiteral("typed"); ++round) {
    ui.processEvents();
    QThread::msleep(10);
  }
  EXPECT_EQ(input->property("text").toString(), QStringLiteral("typed"));
}

TEST(UiDesktop, XclipReadsTextAndNamedTargetsOfTheClipboard) {
  UiHarness& ui = UiHarness::instance();
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText(QStringLiteral("Pandrel clipboard: é"));
  ui.processEvents();
  EXPECT_EQ(clipboardContent(), QStringLiteral("Pandrel clipboard: é").toUtf8());

  QImage picture(8, 4, QImage::Format_RGB32);
  picture.fill(QColor(10, 200, 30));
  clipboard->setImage(picture);
  ui.processEvents();
  const std::optional<QByteArray> png = clipboardContent(QStringLiteral("image/png"));
  ASSERT_TRUE(png.has_value());
  const QImage read = QImage::fromData(*png, "PNG").convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(read, picture);
  clipboard->clear();
  ui.processEvents();
  EXPECT_FALSE(clipboardContent().has_value());
}

}  // namespace
}  // namespace pandrel::testing::ui
