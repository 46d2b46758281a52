// The onboarding window and its two auxiliary windows as the onboarding window controller drives
// them (onboarding_window_controller.h): the Qt windows in the application
// (qt_onboarding_windows.h), fakes in tests.
//
// Frames are in Qt's screen space: origin at the top left of the virtual desktop, y pointing down.
// Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "follower_panel_geometry.h"
#include "onboarding/onboarding_message_stats_summary.h"
#include "onboarding_auxiliary_window_fade.h"

namespace pandrel::shell {

// What every onboarding window does. isVisible(), opacity(), setOpacity() and hide() ("order out":
// off the screen, kept as it is) are what the auxiliary windows' fade uses.
class OnboardingWindow : public screens::AuxiliaryWindow {
 public:
  virtual Rect frame() const = 0;
  virtual void setFrame(const Rect& frame) = 0;
  // Puts the window on the screen above the main window. The auxiliary windows never take the focus.
  virtual void orderFront() = 0;
  // The end of the window: off the screen, its content released; never shown again.
  virtual void close() = 0;
};

// What the main window reports to its controller.
class OnboardingMainWindowDelegate {
 public:
  virtual ~OnboardingMainWindowDelegate() = default;
  // Moved, resized or moved to another screen.
  virtual void windowDidMove() = 0;
  // Became or stopped being the active window, or got or lost its exposure.
  virtual void windowDidChangeState() = 0;
  // The user asked to close the window (Ctrl+W or the window manager's close request): true lets it
  // close.
  virtual bool windowShouldClose() = 0;
  // The window is closing for a reason other than close().
  virtual void windowWillClose() = 0;
};

class OnboardingMainWindow : public OnboardingWindow {
 public:
  // Reports to `delegate` from now on; null: to nobody.
  virtual void setDelegate(OnboardingMainWindowDelegate* delegate) = 0;
  // Shows the window above the others and asks for the focus.
  virtual void makeKeyAndOrderFront() = 0;
  // The window has the keyboard focus.
  virtual bool isKey() const = 0;
  // Shown on the current desktop and not covered entirely.
  virtual bool isExposed() const = 0;
  // The whole frame of the screen the window is on; none when it is on none.
  virtual std::optional<Rect> screenFrame() const = 0;
};

class OnboardingBackdropWindow : public OnboardingWindow {
 public:
  // Replaces the tunnel view with one built from these inputs; `layoutNow` lays it out at once.
  virtual void setContent(const Rect& portalFrame, int entranceTrigger, bool layoutNow) = 0;
};

class OnboardingAccessoryWindow : public OnboardingWindow {
 public:
  // Replaces the stamp row's inputs.
  virtual void setContent(const std::optional<onboarding::OnboardingMessageStatsSummary>& summary,
                          int entranceTrigger, bool shouldAnimateEntrance) = 0;
};

// Makes the windows and speaks for the application. The windows it makes are not shown yet.
class OnboardingWindowSystem {
 public:
  virtual ~OnboardingWindowSystem() = default;
  // The 720 × 488 main window, centred on its screen.
  virtual std::unique_ptr<OnboardingMainWindow> makeMainWindow() = 0;
  virtual std::unique_ptr<OnboardingBackdropWindow> makeBackdropWindow(const Rect& frame, const Rect& portalFrame,
                                                                       int entranceTrigger) = 0;
  virtual std::unique_ptr<OnboardingAccessoryWindow> makeAccessoryWindow(
      const Rect& frame, const std::optional<onboarding::OnboardingMessageStatsSummary>& summary,
      int entranceTrigger, bool shouldAnimateEntrance) = 0;
  // The whole frames of the primary screen and of the first screen; none without screens.
  virtual std::optional<Rect> primaryScreenFrame() const = 0;
  virtual std::optional<Rect> firstScreenFrame() const = 0;
  // Makes the application the active one.
  virtual void activateApplication() = 0;
  // Asks the application to quit.
  virtual void terminateApplication() = 0;
};

}  // namespace pandrel::shell
