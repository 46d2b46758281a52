// The Full Disk Access guide panel's controller: while the user grants access in the settings
// program, a small panel sits over the bottom right of that program's largest window and follows it,
// every 0.12 s, as long as the settings program is the active application. While the user drags the
// application chip out of the panel, the panel stays where it is.
//
// The controller decides; the panel window (a Qt window in the application, a fake in tests) only
// shows what it is told, and reports the chip's drags through the callback it is made with.
//
// Main queue only (runtime/main_queue.h): open(), close() and every re-placement run there, and the
// tracking timer and the delayed re-placement after open() are main-queue work on its clock. Timers
// and the drag callback hold the controller weakly.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop_windows.h"
#include "follower_panel_geometry.h"
#include "runtime/cancel_handle.h"
#include "runtime/clock.h"

namespace pandrel::runtime {
class SettingsStore;
}

namespace pandrel::shell {

// The panel window as the controller drives it. Frames are in bottom-left space.
class FollowerPanelWindow {
 public:
  virtual ~FollowerPanelWindow() = default;
  virtual Rect frame() const = 0;
  virtual void setFrame(const Rect& frame) = 0;
  virtual bool isVisible() const = 0;
  // Shows the panel above other windows, without taking focus from the active application.
  virtual void orderFront() = 0;
  virtual void orderOut() = 0;
};

// Makes the panel on the first open(); `onDragChanged` receives true when a chip drag starts and false
// when it ends.
using FollowerPanelFactory =
    std::function<std::unique_ptr<FollowerPanelWindow>(std::function<void(bool isDragging)> onDragChanged)>;

class FullDiskAccessFollowerPanelController
    : public std::enable_shared_from_this<FullDiskAccessFollowerPanelController> {
 public:
  struct Settings {
    // The settings program: its application identity, and its owner name for windows whose process
    // is unknown.
    std::string settingsBundleIdentifier = "com.apple.systempreferences";
    std::string settingsOwnerName = "System Settings";

    // The defaults, overridden by the strings stored under "fullDiskAccessFollower.settingsBundleIdentifier"
    // and "fullDiskAccessFollower.settingsOwnerName".
    static Settings fromStore(const runtime::SettingsStore& store);
  };

  // The application's controller, made on first use: the X11 desktop of $DISPLAY (a desktop without
  // windows when there is none), the settings of runtime::SettingsStore::standard() and the Qt panel
  // window; never released. Defined beside that window (follower_panel_window.cpp); main thread only.
  static std::shared_ptr<FullDiskAccessFollowerPanelController> shared();

  static constexpr runtime::Duration kTrackingInterval = std::chrono::milliseconds(120);
  static constexpr runtime::Duration kSettleDelay = std::chrono::milliseconds(350);

  // The providers and the factory are kept for the controller's life.
  static std::shared_ptr<FullDiskAccessFollowerPanelController> create(
      Settings settings, std::shared_ptr<WindowListProvider> windows, std::shared_ptr<RunningAppsProvider> apps,
      FollowerPanelFactory makePanel);
  ~FullDiskAccessFollowerPanelController();
  FullDiskAccessFollowerPanelController(const FullDiskAccessFollowerPanelController&) = delete;
  FullDiskAccessFollowerPanelController& operator=(const FullDiskAccessFollowerPanelController&) = delete;

  // Logs, asks the Full Disk Access monitor to open the settings (FullDiskAccessMonitor::
  // openFullDiskAccessSettings), shows the panel at once and follows the settings window until
  // close(); once more 0.35 s later, for a settings program that takes a moment to come forward.
  // Calling it again while following keeps the running timer.
  void open();
  // Stops following, forgets a drag under way and hides the panel (kept for the next open()).
  void close();

  // One re-placement (the timer's tick): hides the panel unless the settings program is active and
  // shows a qualifying window, else moves it beside that window. Nothing during a chip drag.
  void repositionPanel();

  bool isTracking() const { return trackingTimer_.valid(); }
  bool isDraggingBundle() const { return isDraggingBundle_; }
  const Settings& settings() const { return settings_; }

 private:
  FullDiskAccessFollowerPanelController(Settings settings, std::shared_ptr<WindowListProvider> windows,
                                        std::shared_ptr<RunningAppsProvider> apps, FollowerPanelFactory makePanel);
  void makePanelIfNeeded();
  void scheduleTick();
  std::optional<Rect> settingsWindowFrame(const std::vector<RunningApplication>& running,
                                          const std::optional<Rect>& desktop);

  Settings settings_;
  std::shared_ptr<WindowListProvider> windows_;
  std::shared_ptr<RunningAppsProvider> apps_;
  FollowerPanelFactory makePanel_;
  std::unique_ptr<FollowerPanelWindow> panel_;
  runtime::CancelHandle trackingTimer_;
  bool isDraggingBundle_ = false;
};

}  // namespace pandrel::shell
