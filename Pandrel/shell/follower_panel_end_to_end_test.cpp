// The guide panel's controller on the real desktop: the X11 window list under openbox, a stand-in
// settings program started through the settings opener, moved and deactivated with xdotool; the
// panel is a recording one, the ticks run in virtual time.
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

#include "full_disk_access_follower_panel_controller.h"
#include "sync/full_disk_access_monitor.h"
#include "follower_panel_window.h"
#include "testing/ui/screenshot.h"
#include "testing/ui/ui_desktop.h"
#include "testing/ui/ui_harness.h"
#include "x11_desktop_windows.h"

namespace pandrel::shell {
namespace {

using testing::ui::UiHarness;

struct RecordingPanel : FollowerPanelWindow {
  Rect frame() const override { return frame_; }
  void setFrame(const Rect& frame) override { frame_ = frame; }
  bool isVisible() const override { return visible; }
  void orderFront() override { visible = true; }
  void orderOut() override { visible = false; }
  Rect frame_;
  bool visible = false;
};

// The stand-in settings program: its process and its windows, ended with the test.
class StandIn {
 public:
  void start(const QStringList& arguments) {
    process_.start(QStringLiteral(PANDREL_SETTINGS_STANDIN), arguments);
    QElapsedTimer waited;
    waited.start();
    while (windows_.size() < static_cast<std::size_t>(arguments.size() - 4) && waited.elapsed() < 20000) {
      process_.waitForReadyRead(50);
      while (process_.canReadLine()) {
        const QByteArray line = process_.readLine().trimmed();
        if (line.startsWith("window ")) windows_.push_back(line.mid(7).toULong());
      }
    }
  }
  ~StandIn() {
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  qint64 pid() const { return process_.processId(); }
  const std::vector<unsigned long>& windows() const { return windows_; }

 private:
  QProcess process_;
  std::vector<unsigned long> windows_;
};

class FollowerPanelEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UiHarness::instance();
    ASSERT_TRUE(testing::ui::requireDesktop());
    desktop_ = std::shared_ptr<X11DesktopWindows>(X11DesktopWindows::connect());
    ASSERT_NE(desktop_, nullptr);
    FullDiskAccessFollowerPanelController::Settings settings;
    settings.settingsBundleIdentifier = identity_;
    controller_ = FullDiskAccessFollowerPanelController::create(settings, desktop_, desktop_, [this](auto) {
      auto made = std::make_unique<RecordingPanel>();
      panel_ = made.get();
      return made;
    });
  }
  void TearDown() override {
    if (controller_) controller_->close();
    syncrun::FullDiskAccessMonitor::setURLOpener(std::move(previousOpener_));
  }

  // open(), with an opener that starts the stand-in with windows of `sizes`.
  void openWithStandIn(const QStringList& sizes) {
    previousOpener_ = syncrun::FullDiskAccessMonitor::setURLOpener([this, sizes](const std::string&) {
      standIn_.start(QStringList{QStringLiteral("--identity"), QString::fromStdString(identity_),
                                 QStringLiteral("--name"), QStringLiteral("System Settings")} +
                     sizes);
      return true;
    });
    controller_->open();
    ASSERT_EQ(standIn_.windows().size(), static_cast<std::size_t>(sizes.size()));
  }

  // Where the panel belongs now, by the window list as it stands.
  std::optional<Rect> expectedFrame() {
    const auto windows = desktop_->onScreenWindows();
    const auto screens = desktop_->screens();
    if (!windows) return std::nullopt;
    const auto settings = settingsWindowFrame(*windows, {standIn_.pid(), "System Settings"}, desktopFrame(screens));
    if (!settings) return std::nullopt;
    return panelFrame(*settings, screens);
  }

  // Runs ticks in virtual time, giving the window manager real time in between, until `condition`
  // holds; returns how many ticks that took (-1: never, within 10 s).
  int ticksUntil(const std::function<bool()>& condition) {
    QElapsedTimer waited;
    waited.start();
    for (int ticks = 0; waited.elapsed() < 10000; ++ticks) {
      if (condition()) return ticks;
      QThread::msleep(20);
      UiHarness::instance().advance(FullDiskAccessFollowerPanelController::kTrackingInterval);
    }
    return -1;
  }

  // Activates `window` and expects `condition` within `ticks` ticks. Tests side by side on the
  // display activate their own windows too, so a few rounds are allowed; one must hold.
  bool activatedThen(const QString& window, const std::function<bool()>& condition, int ticks) {
    for (int round = 0; round < 5; ++round) {
      runTool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
      const int took = ticksUntil(condition);
      if (took >= 0 && took <= ticks) return true;
    }
    return false;
  }

  void runTool(const QStringList& arguments) {
    const auto run = testing::ui::runTool(QStringLiteral("xdotool"), arguments);
    ASSERT_TRUE(run.finished && run.exitCode == 0) << run.errors.toStdString();
  }

  const std::string identity_ = "com.example.settings-standin." + std::to_string(::getpid());
  std::shared_ptr<X11DesktopWindows> desktop_;
  std::shared_ptr<FullDiskAccessFollowerPanelController> controller_;
  RecordingPanel* panel_ = nullptr;
  syncrun::FullDiskAccessMonitor::URLOpener previousOpener_;
  StandIn standIn_;
};

TEST_F(FollowerPanelEndToEndTest, FollowsTheActiveSettingsWindowAndHidesWhenAnotherIsActive) {
  ASSERT_NO_FATAL_FAILURE(openWithStandIn({QStringLiteral("800x600")}));
  ASSERT_NE(panel_, nullptr);
  const QString settingsWindow = QString::number(standIn_.windows()[0]);
  // Placed within the 0.35 s after open(): three ticks.
  ASSERT_TRUE(activatedThen(settingsWindow, [&] { return panel_->visible && expectedFrame() == panel_->frame_; }, 3));
  // 0.68 of the window with the window manager's frame around its 800 × 600.
  EXPECT_GE(panel_->frame_.width, 0.68 * 800);
  EXPECT_LE(panel_->frame_.width, 0.68 * 840);
  EXPECT_EQ(panel_->frame_.height, 124);

  runTool({QStringLiteral("windowmove"), QStringLiteral("--sync"), settingsWindow, QStringLiteral("300"),
           QStringLiteral("200")});
  const Rect before = panel_->frame_;
  ASSERT_TRUE(ticksUntil([&] { return expectedFrame() && *expectedFrame() != before; }) >= 0);
  EXPECT_TRUE(activatedThen(settingsWindow, [&] { return panel_->visible && expectedFrame() == panel_->frame_; }, 2));

  // Another application's window activated: hidden on the next tick; back when settings is active.
  StandIn other;
  other.start({QStringLiteral("--identity"), QStringLiteral("com.example.other"), QStringLiteral("--name"),
               QStringLiteral("Other"), QStringLiteral("300x200")});
  ASSERT_EQ(other.windows().size(), 1u);
  runTool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(other.windows()[0])});
  EXPECT_LE(ticksUntil([&] { return !panel_->visible; }), 1);
  EXPECT_TRUE(activatedThen(settingsWindow, [&] { return panel_->visible; }, 1));

  controller_->close();
  EXPECT_FALSE(panel_->visible);
}

TEST_F(FollowerPanelEndToEndTest, ASmallSettingsWindowIsNeverFollowed) {
  ASSERT_NO_FATAL_FAILURE(openWithStandIn({QStringLiteral("500x300")}));
  runTool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(standIn_.windows()[0])});
  ASSERT_TRUE(controller_->isTracking());
  for (int tick = 0; tick < 10; ++tick) UiHarness::instance().advance(FullDiskAccessFollowerPanelController::kTrackingInterval);
  EXPECT_FALSE(panel_->visible);
}

// The application's own panel window over the stand-in: where the window manager shows it, and how
// it looks over the settings window through the compositor.
TEST_F(FollowerPanelEndToEndTest, TheAppPanelWindowSitsOverTheSettingsWindow) {
  QtFollowerPanelWindow* window = nullptr;
  controller_ = FullDiskAccessFollowerPanelController::create(
      controller_->settings(), desktop_, desktop_, [&](std::function<void(bool)> onDragChanged) {
        AppInfo info;
        info.displayName = "Pandrel";
        auto made = std::make_unique<QtFollowerPanelWindow>(DraggableAppBundle::make(info, "/opt/pandrel/pandrel"),
                                                            std::move(onDragChanged));
        window = made.get();
        return made;
      });
  ASSERT_NO_FATAL_FAILURE(openWithStandIn({QStringLiteral("800x600")}));
  ASSERT_NE(window, nullptr);
  const QString settingsWindow = QString::number(standIn_.windows()[0]);
  runTool({QStringLiteral("windowmove"), QStringLiteral("--sync"), settingsWindow, QStringLiteral("200"),
           QStringLiteral("150")});

  // Mapped where the controller computed, in X's top-left coordinates, as the window list reports it.
  const auto screens = desktop_->screens();
  const auto onTheList = [&]() -> std::optional<Rect> {
    for (const WindowDescription& listed : desktop_->onScreenWindows().value_or(std::vector<WindowDescription>{})) {
      if (listed.ownerPid == QCoreApplication::applicationPid() && listed.bounds && listed.bounds->height == 124) {
        return listed.bounds;
      }
    }
    return std::nullopt;
  };
  ASSERT_TRUE(activatedThen(settingsWindow, [&] {
              const auto expected = expectedFrame();
              const auto listed = onTheList();
              return expected && listed && window->isVisible() && window->frame() == *expected &&
                     std::abs(listed->x - expected->x) <= 1 &&
                     std::abs(listed->y - (screens[0].frame.height - expected->maxY())) <= 1;
            }, 20));

  // Over the settings window (a flat grey), grown by 6 on every side.
  const QRect panelArea = window->view().geometry().adjusted(-6, -6, 6, 6);
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < 500) UiHarness::instance().processEvents();
  const QImage screen = UiHarness::instance().grabScreen(panelArea);
  EXPECT_TRUE(testing::ui::matchesReference(screen, "testdata/follower_panel_over_settings.png", {8, 0.01}));
  // The grey of the settings window all round the panel, cleared corners included.
  EXPECT_EQ(testing::ui::colorAt(screen, 2, 2), QColor(0xdc, 0xdc, 0xdc));
  EXPECT_EQ(testing::ui::colorAt(screen, 6 + 1, 6 + 1), QColor(0xdc, 0xdc, 0xdc));
  controller_->close();
  EXPECT_FALSE(window->isVisible());
}

}  // namespace
}  // namespace pandrel::shell
