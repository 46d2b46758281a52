// The guide panel's window: what it draws (grabs with alpha, probed where the panel's look is
// defined), how it sits on the desktop (above, without focus, not a window the panel would follow),
// and its chip following palette changes.
#include "follower_panel_window.h"

#include <cstdlib>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPalette>
#include <QQuickItem>
#include <gtest/gtest.h>

#include "testing/ui/plain_text_probe.h"
#include "testing/ui/qml_window.h"
#include "testing/ui/ui_desktop.h"
#include "testing/ui/ui_harness.h"
#include "x11_desktop_windows.h"

namespace pandrel::shell {
namespace {

using testing::ui::UiHarness;

DraggableAppBundle pandrelBundle() {
  AppInfo info;
  info.displayName = "Pandrel";
  return DraggableAppBundle::make(info, "/opt/pandrel/pandrel");
}

bool near(QColor actual, QColor expected, int tolerance = 6) {
  return std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance &&
         std::abs(actual.blue() - expected.blue()) <= tolerance;
}

QPoint centreOf(const QQuickItem& item) { return item.mapToScene(QPointF(item.width() / 2, item.height() / 2)).toPoint(); }

// The first row from the top, in column `x`, showing the arrow's blue.
int firstBlueRow(const QImage& image, int x) {
  for (int y = 0; y < image.height(); ++y) {
    if (near(image.pixelColor(x, y), QColor::fromRgbF(0.2f, 0.52f, 0.98f), 20)) return y;
  }
  return -1;
}

class FollowerPanelWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UiHarness::instance();
    panel = std::make_unique<QtFollowerPanelWindow>(pandrelBundle(), [this](bool dragging) { changes.push_back(dragging); });
    root = panel->view().rootObject();
    ASSERT_NE(root, nullptr);
  }
  QQuickItem* child(const char* name) { return root->findChild<QQuickItem*>(QString::fromLatin1(name)); }
  // Drags the chip with the pointer (xdotool), `modifier` held when not empty, onto a window that
  // takes drops, and checks what arrives there.
  void dragChipOntoTarget(const QString& modifier);

  std::unique_ptr<QtFollowerPanelWindow> panel;
  QQuickItem* root = nullptr;
  std::vector<bool> changes;
};

TEST_F(FollowerPanelWindowTest, DrawsTheArrowTheInstructionAndTheChipInARoundedPanel) {
  ASSERT_TRUE(UiHarness::instance().showAndExpose(panel->view()));
  const QImage image = UiHarness::instance().grabWithAlpha(panel->view());
  ASSERT_EQ(image.size(), QSize(520, 124));
  // Clear outside the 22 radius at the corners, drawn inside it.
  for (const QPoint corner : {QPoint(1, 1), QPoint(518, 1), QPoint(1, 122), QPoint(518, 122)}) {
    EXPECT_EQ(qAlpha(image.pixel(corner)), 0) << corner.x() << "," << corner.y();
  }
  EXPECT_GT(qAlpha(image.pixel(22, 22)), 200);
  EXPECT_GT(qAlpha(image.pixel(260, 2)), 200);

  // The arrow's blue at its centre.
  auto* arrow = root->property("arrow").value<QQuickItem*>();
  ASSERT_NE(arrow, nullptr);
  EXPECT_TRUE(near(image.pixelColor(centreOf(*arrow)), QColor::fromRgbF(0.2f, 0.52f, 0.98f)))
      << image.pixelColor(centreOf(*arrow)).name().toStdString();

  // The chip: at least 48 high, its 30 × 30 icon 12 in from its left edge, named "Pandrel".
  auto* chip = panel->chip();
  ASSERT_NE(chip, nullptr);
  EXPECT_GE(chip->height(), 48);
  auto* icon = child("icon");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->mapToItem(chip, QPointF(0, 0)).x(), 12);
  EXPECT_EQ(icon->size(), QSizeF(30, 30));
  EXPECT_TRUE(near(image.pixelColor(centreOf(*icon) + QPoint(-11, 0)), QColor(244, 19, 132)));
  // On it the product's mark, as on the welcome: a white speech bubble with the sparkle cut out of
  // its middle, where the brand colour shows through.
  EXPECT_TRUE(near(image.pixelColor(centreOf(*icon) + QPoint(-8, 0)), QColor(255, 255, 255)));
  EXPECT_TRUE(near(image.pixelColor(centreOf(*icon) + QPoint(0, -1)), QColor(244, 19, 132)));
  EXPECT_TRUE(near(image.pixelColor(centreOf(*icon) + QPoint(6, -1)), QColor(255, 255, 255)));
  // For a person to look at, where failed comparisons go when that is set.
  if (const char* folder = std::getenv("PANDREL_UI_ARTIFACTS"); folder && *folder) {
    image.save(QString::fromUtf8(folder) + QStringLiteral("/follower_panel.png"));
  }
  EXPECT_EQ(child("title")->property("text").toString(), QStringLiteral("Pandrel"));
  EXPECT_EQ(root->property("accessibilityLabel").toString(),
            QStringLiteral("Drag Pandrel app bundle into System Settings"));
  EXPECT_EQ(chip->bundle().urls, std::vector<std::filesystem::path>{"/opt/pandrel/pandrel"});
}

// The name comes from the info list beside the program: markup in it shows as its characters, in the
// chip's title and inside the styled instruction alike.
TEST(FollowerPanelWindow, MarkupInTheNameShowsLiterally) {
  UiHarness::instance();
  for (const std::string name : {"<font size=\"7\">Pandrel</font>",
                                 "<img src=\"qrc:/Pandrel/shell/arrow.up.svg\" width=\"200\" height=\"200\">"}) {
    AppInfo info;
    info.displayName = name;
    QtFollowerPanelWindow panel(DraggableAppBundle::make(info, "/opt/pandrel/pandrel"), [](bool) {});
    ASSERT_TRUE(UiHarness::instance().showAndExpose(panel.view()));
    for (const char* item : {"title", "instruction"}) {
      auto* text = panel.view().rootObject()->findChild<QQuickItem*>(QString::fromLatin1(item));
      ASSERT_NE(text, nullptr) << item;
      EXPECT_TRUE(testing::ui::showsPlainTextLines(*text))
          << name << " in the " << item << ": " << text->property("contentHeight").toReal() << " high in "
          << text->property("lineCount").toInt() << " lines";
    }
  }
}

TEST_F(FollowerPanelWindowTest, TheArrowBobs4PointsEvery1Point1Seconds) {
  ASSERT_TRUE(UiHarness::instance().showAndExpose(panel->view()));
  auto* arrow = root->property("arrow").value<QQuickItem*>();
  const int column = centreOf(*arrow).x();
  const int start = firstBlueRow(UiHarness::instance().grabWithAlpha(panel->view()), column);
  UiHarness::instance().advanceSeconds(1.1);
  const int up = firstBlueRow(UiHarness::instance().grabWithAlpha(panel->view()), column);
  UiHarness::instance().advanceSeconds(1.1);
  const int down = firstBlueRow(UiHarness::instance().grabWithAlpha(panel->view()), column);
  ASSERT_GE(start, 0);
  EXPECT_EQ(start - up, 4);
  EXPECT_EQ(down, start);
}

TEST_F(FollowerPanelWindowTest, TheChipFollowsPaletteChanges) {
  ASSERT_TRUE(UiHarness::instance().showAndExpose(panel->view()));
  auto* chip = panel->chip();
  const QPoint probe = chip->mapToScene(QPointF(chip->width() - 30, chip->height() / 2)).toPoint();
  const QColor before = UiHarness::instance().grabWithAlpha(panel->view()).pixelColor(probe);
  const QPalette original = QGuiApplication::palette();
  QPalette dark = original;
  dark.setColor(QPalette::Base, QColor(20, 20, 24));
  dark.setColor(QPalette::Window, QColor(30, 30, 34));
  QGuiApplication::setPalette(dark);
  UiHarness::instance().processEvents();
  const QColor after = UiHarness::instance().grabWithAlpha(panel->view()).pixelColor(probe);
  QGuiApplication::setPalette(original);
  EXPECT_EQ(panel->chip(), chip);  // the same chip
  EXPECT_LT(after.lightness(), before.lightness() - 100) << before.name().toStdString() << " " << after.name().toStdString();
}

TEST_F(FollowerPanelWindowTest, SitsAboveWithoutTakingFocusAndIsNoWindowToFollow) {
  ASSERT_TRUE(testing::ui::requireDesktop());
  auto desktop = X11DesktopWindows::connect();
  ASSERT_NE(desktop, nullptr);
  const auto screens = desktop->screens();
  ASSERT_FALSE(screens.empty());
  const Rect frame{100, 80, 544, 124};
  panel->setFrame(frame);
  panel->orderFront();
  EXPECT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->frame(), frame);
  EXPECT_EQ(panel->view().geometry(),
            QRect(100, static_cast<int>(screens[0].frame.height) - 80 - 124, 544, 124));
  EXPECT_FALSE(panel->view().isActive());
  // On the window list it is kept above ordinary windows: never a window a panel would follow. (A
  // window manager that has only just started leaves a window shown a moment too early unmanaged:
  // shown again each second until it is managed.)
  QElapsedTimer waited;
  waited.start();
  std::optional<WindowDescription> listed;
  while (!listed && waited.elapsed() < 10000) {
    UiHarness::instance().processEvents();
    if (waited.elapsed() % 1000 > 950) {
      panel->orderOut();
      UiHarness::instance().processEvents();
      panel->orderFront();
    }
    for (const WindowDescription& window : desktop->onScreenWindows().value_or(std::vector<WindowDescription>{})) {
      if (window.ownerPid == QCoreApplication::applicationPid() && window.bounds && window.bounds->width == 544 &&
          window.bounds->height == 124) {
        listed = window;
      }
    }
  }
  ASSERT_TRUE(listed.has_value()) << [&] {
    std::string out;
    for (const auto& w : desktop->onScreenWindows().value_or(std::vector<WindowDescription>{})) {
      out += w.ownerName + " " + std::to_string(w.ownerPid.value_or(-1)) + " " + std::to_string(w.bounds ? w.bounds->width : -1) + "x" + std::to_string(w.bounds ? w.bounds->height : -1) + "\n";
    }
    return out;
  }();
  EXPECT_NE(listed->layer, 0);
  panel->orderOut();
  EXPECT_FALSE(panel->isVisible());
}

// Dragging the chip with the pointer (xdotool) onto a window that accepts drops.
// Shift held asks for a move where one is offered: the chip offers a copy only.
TEST_F(FollowerPanelWindowTest, DraggingTheChipDropsTheExecutableAsACopy) {
  for (const char* modifier : {"", "shift"}) {
    SCOPED_TRACE(modifier);
    changes.clear();
    dragChipOntoTarget(modifier);
  }
}

void FollowerPanelWindowTest::dragChipOntoTarget(const QString& modifier) {
  ASSERT_TRUE(testing::ui::requireDesktop());
  testing::ui::QmlWindow target(R"(
    import QtQuick
    Rectangle {
      color: "gray"
      property var urls: []
      property int action: -1
      property int drops: 0
      DropArea {
        anchors.fill: parent
        onDropped: (drop) => {
          parent.urls = drop.urls
          parent.action = drop.action
          parent.drops += 1
          drop.accept(Qt.CopyAction)
        }
      }
    })",
                                QSize(240, 240));
  target.window.setPosition(900, 300);
  ASSERT_TRUE(UiHarness::instance().showAndExpose(target.window));
  panel->setFrame({100, 400, 520, 124});
  panel->orderFront();
  ASSERT_TRUE(UiHarness::instance().showAndExpose(panel->view()));
  // Both where the window manager put them.
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < 2000) UiHarness::instance().processEvents();

  auto* chip = panel->chip();
  const QPoint start = panel->view().mapToGlobal(chip->mapToScene(QPointF(60, chip->height() / 2)).toPoint());
  const QPoint end = target.window.mapToGlobal(QPoint(120, 120));
  const auto at = [](QPoint point) { return QStringList{QString::number(point.x()), QString::number(point.y())}; };
  QStringList steps{QStringLiteral("mousemove"), QStringLiteral("--sync")};
  steps << at(start);
  if (!modifier.isEmpty()) steps << QStringLiteral("keydown") << modifier;
  steps << QStringLiteral("mousedown") << QStringLiteral("1");
  for (const QPoint step : {start + QPoint(3, 0), start + QPoint(10, 0), start + QPoint(40, 10), (start + end) / 2,
                            end - QPoint(10, 10), end}) {
    steps << QStringLiteral("sleep") << QStringLiteral("0.15") << QStringLiteral("mousemove") << at(step);
  }
  steps << QStringLiteral("sleep") << QStringLiteral("0.3") << QStringLiteral("mouseup") << QStringLiteral("1");
  if (!modifier.isEmpty()) steps << QStringLiteral("keyup") << modifier;
  const auto run = testing::ui::runTool(QStringLiteral("xdotool"), steps);
  ASSERT_TRUE(run.finished && run.exitCode == 0) << run.errors.toStdString();
  waited.restart();
  while (target.root->property("drops").toInt() == 0 && waited.elapsed() < 5000) UiHarness::instance().processEvents();

  EXPECT_EQ(target.root->property("drops").toInt(), 1);
  const QVariantList urls = target.root->property("urls").toList();
  ASSERT_EQ(urls.size(), 1);
  EXPECT_EQ(urls[0].toUrl(), QUrl::fromLocalFile(QStringLiteral("/opt/pandrel/pandrel")));
  EXPECT_EQ(target.root->property("action").toInt(), static_cast<int>(Qt::CopyAction));
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace pandrel::shell
