// What the guide panel asks of the desktop: the on-screen windows and the screens (the window list),
// and which applications run and which one is active (the running applications). The X11 desktop
// answers both (x11_desktop_windows.h); tests answer with fakes.
//
// Each call asks afresh; nothing is cached between calls. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "follower_panel_geometry.h"

namespace pandrel::shell {

class WindowListProvider {
 public:
  virtual ~WindowListProvider() = default;
  // The on-screen windows, frontmost first, without desktop elements; none when the list cannot be
  // read at all.
  virtual std::optional<std::vector<WindowDescription>> onScreenWindows() = 0;
  // The screens, in bottom-left space (follower_panel_geometry.h).
  virtual std::vector<Screen> screens() = 0;
};

struct RunningApplication {
  std::string identifier;
  std::optional<std::int64_t> pid;
  bool isActive = false;
  bool isTerminated = false;
};

class RunningAppsProvider {
 public:
  virtual ~RunningAppsProvider() = default;
  // The running applications with `identifier`, one per process.
  virtual std::vector<RunningApplication> runningApplications(std::string_view identifier) = 0;
};

}  // namespace pandrel::shell
