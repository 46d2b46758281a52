// The guide panel's controller on fake desktops in virtual time: when the panel shows, where it goes,
// and how drags of the chip and repeated opens affect the following.
#include "full_disk_access_follower_panel_controller.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/main_queue.h"
#include "runtime/manual_queue.h"
#include "sync/full_disk_access_monitor.h"

namespace pandrel::shell {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kSettingsPid = 501;
// expectedFrame() repeats the height 900 of the first rectangle, so the two have to change
// together.
const Screen kScreen{{0, 0, 1440, 900}, {0, 0, 1440, 875}};

// Plays both providers from plain fields that a test changes between ticks. Since
// repositionPanel() reads the applications once per call unless a drag holds it, applicationReads
// counts the ticks that got through.
struct FakeDesktop : WindowListProvider, RunningAppsProvider {
  std::optional<std::vector<WindowDescription>> onScreenWindows() override {
    ++windowListReads;
    return windows;
  }
  std::vector<Screen> screens() override { return {kScreen}; }
  std::vector<RunningApplication> runningApplications(std::string_view identifier) override {
    ++applicationReads;
    std::vector<RunningApplication> result;
    for (const RunningApplication& app : apps) {
      // The controller is created with default settings, so it asks for the identifier that
      // showSettings() uses; another one would leave the panel hidden.
      if (app.identifier == identifier) result.push_back(app);
    }
    return result;
  }
  // A settings window at `bounds` (top-left window-list coordinates).
  void showSettings(Rect bounds, bool active = true) {
    apps = {{"com.apple.systempreferences", kSettingsPid, active, false}};
    windows = std::vector<WindowDescription>{{kSettingsPid, "System Settings", 0, 1.0, bounds}};
  }

  // Starts as a list that can be read but is empty, which differs from nullopt, a list that cannot
  // be read.
  std::optional<std::vector<WindowDescription>> windows = std::vector<WindowDescription>{};
  std::vector<RunningApplication> apps;
  int windowListReads = 0;
  int applicationReads = 0;
};

// Records what the controller tells it. frameChanges counts calls to setFrame(), so a call with an
// unchanged frame would be noticed too.
struct FakePanel : FollowerPanelWindow {
  Rect frame() const override { return frame_; }
  void setFrame(const Rect& frame) override {
    frame_ = frame;
    ++frameChanges;
  }
  bool isVisible() const override { return visible; }
  void orderFront() override { visible = true; }
  void orderOut() override { visible = false; }

  Rect frame_;
  bool visible = false;
  int frameChanges = 0;
  std::function<void(bool)> onDragChanged;
};

class FollowerPanelControllerTest : public ::testing::Test {
 protected:
  FollowerPanelControllerTest() {
    // Keeps the URL for the test instead of opening it. The lambda captures this fixture, so the
    // destructor has to put the previous opener back.
    previousOpener_ = syncrun::FullDiskAccessMonitor::setURLOpener([this](const std::string& url) {
      openedURLs.push_back(url);
      return true;
    });
    controller = FullDiskAccessFollowerPanelController::create({}, desktop, desktop, [this](std::function<void(bool)> onDrag) {
      auto made = std::make_unique<FakePanel>();
      made->onDragChanged = std::move(onDrag);
      // The controller owns the panel; this pointer dangles once the controller is gone.
      panel = made.get();
      ++panelsMade;
      return made;
    });
  }
  ~FollowerPanelControllerTest() override { syncrun::FullDiskAccessMonitor::setURLOpener(std::move(previousOpener_)); }

  void advance(runtime::Duration by) { clock_->advance(by); }
  // Where the panel belongs beside a settings window at `bounds` (window-list coordinates).
  static Rect expectedFrame(Rect bounds) {
    // Turns top-left coordinates into bottom-left ones: {100, 200, 800, 600} ends at 800 from the
    // top, so its bottom-left y is 900 - 800 = 100.
    return panelFrame({bounds.x, 900 - bounds.maxY(), bounds.width, bounds.height}, {kScreen});
  }

  // The order of these members matters: the queue needs the clock and scoped_ needs the queue. The
  // controller comes later, so it is destroyed first and cancels its timer while the queue still
  // exists.
  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<runtime::ManualQueue> main_ = std::make_shared<runtime::ManualQueue>(clock_);
  runtime::ScopedMainQueue scoped_{main_};
  syncrun::FullDiskAccessMonitor::URLOpener previousOpener_;
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<FullDiskAccessFollowerPanelController> controller;
  FakePanel* panel = nullptr;
  int panelsMade = 0;
  std::vector<std::string> openedURLs;
};

TEST_F(FollowerPanelControllerTest, OpenOpensTheSettingsAndShowsThePanelBesideTheActiveSettingsWindow) {
  const Rect bounds{100, 200, 800, 600};
  desktop->showSettings(bounds);
  controller->open();
  EXPECT_EQ(openedURLs, std::vector<std::string>{syncrun::FullDiskAccessMonitor::settingsURL()});
  ASSERT_NE(panel, nullptr);
  EXPECT_TRUE(panel->visible);
  EXPECT_EQ(panel->frame_, expectedFrame(bounds));

  // Followed on the next tick, and the frame is set only when it changes.
  const Rect moved{300, 100, 1000, 700};
  desktop->showSettings(moved);
  // Exactly one tracking interval, so a single tick has to do the move.
  advance(120ms);
  EXPECT_EQ(panel->frame_, expectedFrame(moved));
  const int changes = panel->frameChanges;
  // Ticks at 240 to 1080 ms and the delayed re-placement at 350 ms all find the same frame, so
  // none of them may call setFrame().
  advance(1s);
  EXPECT_EQ(panel->frameChanges, changes);
}

TEST_F(FollowerPanelControllerTest, HiddenWhileTheSettingsProgramIsNotActiveOrShowsNoQualifyingWindow) {
  desktop->showSettings({100, 200, 800, 600}, /*active=*/false);
  controller->open();
  // Shown at once, whatever is active; the next tick hides it.
  EXPECT_TRUE(panel->visible);
  advance(120ms);
  EXPECT_FALSE(panel->visible);

  desktop->showSettings({100, 200, 800, 600});
  advance(120ms);
  EXPECT_TRUE(panel->visible);
  // A terminated instance being "active" does not count.
  desktop->apps[0].isTerminated = true;
  advance(120ms);
  EXPECT_FALSE(panel->visible);

  // Active again, but 500 × 300 is too small to qualify. The panel was already hidden, so this and
  // the next case check that it is not brought back.
  desktop->showSettings({100, 200, 500, 300});
  advance(120ms);
  EXPECT_FALSE(panel->visible);
  desktop->showSettings({100, 200, 800, 600});
  desktop->windows.reset();  // the window list cannot be read
  advance(120ms);
  EXPECT_FALSE(panel->visible);
}

TEST_F(FollowerPanelControllerTest, StaysPutDuringAChipDragAndFollowsAgainWithinOneTick) {
  const Rect first{100, 200, 800, 600};
  desktop->showSettings(first);
  controller->open();
  panel->onDragChanged(true);
  const Rect moved{400, 100, 800, 600};
  desktop->showSettings(moved);
  // The eight ticks and the delayed re-placement in this second all return early because of the
  // drag.
  advance(1s);
  EXPECT_EQ(panel->frame_, expectedFrame(first));
  EXPECT_TRUE(panel->visible);

  panel->onDragChanged(false);
  // The timer ran on through the drag, so its next tick, at 1080 ms, falls inside these 120 ms and
  // catches up with the moved window.
  advance(120ms);
  EXPECT_EQ(panel->frame_, expectedFrame(moved));
}

TEST_F(FollowerPanelControllerTest, CloseDuringADragClearsItSoTheNextOpenPlacesThePanel) {
  desktop->showSettings({100, 200, 800, 600});
  controller->open();
  // The drag never reports its end, so only close() can clear the flag.
  panel->onDragChanged(true);
  controller->close();
  EXPECT_FALSE(controller->isDraggingBundle());
  EXPECT_FALSE(controller->isTracking());
  EXPECT_FALSE(panel->visible);
  // Closed: no more ticks (the delayed re-placement after open() still runs once).
  advance(1s);
  const int reads = desktop->applicationReads;
  advance(1s);
  // A timer still running would have added eight reads, from the ticks at 1080 to 1920 ms.
  EXPECT_EQ(desktop->applicationReads, reads);

  const Rect moved{400, 100, 800, 600};
  desktop->showSettings(moved);
  controller->open();
  EXPECT_EQ(panelsMade, 1);  // the same panel serves again
  // Checked without advancing the clock: open() itself places the panel, which it could not do
  // with the drag flag still set.
  EXPECT_EQ(panel->frame_, expectedFrame(moved));
  EXPECT_TRUE(panel->visible);
}

TEST_F(FollowerPanelControllerTest, ASecondOpenKeepsOneTimer) {
  desktop->showSettings({100, 200, 800, 600});
  controller->open();
  controller->open();
  advance(1s);  // past both delayed re-placements
  const int reads = desktop->applicationReads;
  advance(1200ms);
  // One timer ticks at 1080, 1200 and so on up to 2160 ms, which makes 10 reads. A second chain of
  // ticks would make it 20.
  EXPECT_EQ(desktop->applicationReads - reads, 10);
}

TEST_F(FollowerPanelControllerTest, ADroppedControllerStopsTicking) {
  desktop->showSettings({100, 200, 800, 600});
  controller->open();
  // Drops the only strong reference. The destructor cancels the tick, and the delayed
  // re-placement, which nothing cancels, finds its weak pointer expired. From here on panel must
  // not be used.
  controller.reset();
  const int reads = desktop->applicationReads;
  advance(2s);
  // The only read is the one open() made itself; a live timer would have added 16 in two seconds.
  EXPECT_EQ(desktop->applicationReads, reads);
}

}  // namespace
}  // namespace pandrel::shell
