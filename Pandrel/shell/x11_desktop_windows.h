// The window list and the running applications of an X11 desktop, read from what an EWMH window
// manager publishes (openbox on the test desktop):
// - on-screen windows from _NET_CLIENT_LIST_STACKING, reversed so the frontmost comes first; a window
//   is on screen while it is viewable and not _NET_WM_STATE_HIDDEN; desktop windows are left out;
// - a window's owner pid from _NET_WM_PID, its application identity and owner name from WM_CLASS
//   (instance and class name), its alpha from _NET_WM_WINDOW_OPACITY, its bounds from its position
//   on the root window and its size; layer 0 for ordinary windows (normal and dialog types), 3 for
//   windows kept above or of a utility, toolbar, menu, splash or notification type, 20 for docks;
// - an application per (identity, pid) among the managed windows, active when it owns
//   _NET_ACTIVE_WINDOW, terminated when its pid no longer names a process;
// - one screen per X screen: its root window, its visible frame from _NET_WORKAREA.
//
// Other clients' windows are not ours to trust: a property that is missing or of the wrong type or
// format reads as absent, and a window that goes away between two requests is skipped. X errors are
// taken per request on this object's own connection and never end the program.
//
// Main thread only (one connection, not shared).
#pragma once

#include <memory>

#include "desktop_windows.h"

namespace pandrel::shell {

class X11DesktopWindows final : public WindowListProvider, public RunningAppsProvider {
 public:
  // Connects to `display` (nullptr: $DISPLAY); nullptr when no X server answers.
  static std::unique_ptr<X11DesktopWindows> connect(const char* display = nullptr);
  ~X11DesktopWindows() override;
  X11DesktopWindows(const X11DesktopWindows&) = delete;
  X11DesktopWindows& operator=(const X11DesktopWindows&) = delete;

  std::optional<std::vector<WindowDescription>> onScreenWindows() override;
  std::vector<Screen> screens() override;
  std::vector<RunningApplication> runningApplications(std::string_view identifier) override;

  struct Connection;  // the X connection and its atoms (x11_desktop_windows.cpp)

 private:
  explicit X11DesktopWindows(std::unique_ptr<Connection> connection);
  std::unique_ptr<Connection> connection_;
};

}  // namespace pandrel::shell
