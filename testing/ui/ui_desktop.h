// The desktop around UI tests, and the tools that act on it from outside as a user would: the window
// manager and the compositing manager (openbox and xcompmgr, which scripts/test starts on its Xvfb),
// clicks and typing through xdotool, the clipboard read back through xclip, a process's windows.
//
// Main thread only, after UiHarness::instance(). Every tool run waits in real time (bounded), running
// this process's Qt events meanwhile, so that the test process itself can answer the clipboard
// requests a tool makes of it.
#pragma once

#include <optional>
#include <vector>

#include <QByteArray>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

namespace pandrel::testing::ui {

struct ToolRun {
  bool finished = false;  // false: it could not start or did not end in time (then it was killed)
  int exitCode = -1;
  QByteArray output;
  QByteArray errors;
};
ToolRun runTool(const QString& program, const QStringList& arguments, int timeoutMs = 20000);

// Whether a window manager (the root's _NET_SUPPORTING_WM_CHECK) and a compositing manager (an owner of
// _NET_WM_CM_S0) run on the display.
bool windowManagerRuns();
bool compositorRuns();
// Starts openbox and xcompmgr where they are missing (they end with this process) and waits until both
// run. Fails when one cannot be started or does not come up in time.
::testing::AssertionResult requireDesktop();

// X window ids, as xdotool prints them.
using WindowId = unsigned long;

// The visible windows carrying `pid` in _NET_WM_PID, waiting (bounded) until there is one.
std::vector<WindowId> visibleWindowsOfProcess(qint64 pid);
// The window's title as the window manager sees it.
QString windowName(WindowId window);
// Raises and focuses the window through the window manager, then clicks the left button at
// `position` in its own coordinates.
::testing::AssertionResult clickInWindow(WindowId window, QPoint position);
// Types `text` into the focused window.
::testing::AssertionResult typeText(const QString& text);

// The clipboard's content in `target` (a type such as "UTF8_STRING" or "image/png"); none when the
// clipboard is empty or does not offer that type.
std::optional<QByteArray> clipboardContent(const QString& target = QStringLiteral("UTF8_STRING"));

}  // namespace pandrel::testing::ui
