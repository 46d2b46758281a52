// The UI tests' world: one QGuiApplication on the X display (Xvfb under scripts/test) with the basic
// render loop, so rendering happens on the test's thread when asked; one virtual clock that drives
// both the program's timers (the main queue is a ManualQueue on it) and Qt Quick's animations (a
// custom animation driver reads it); a fixed platform state (active, windows exposed) tests change;
// the program's bundled font as the default one, installed before any test lays out text.
//
// Made once per test process by UiHarness::instance(), which must be called on the test's main
// thread; everything here is main-thread only.
#pragma once

#include <chrono>
#include <memory>

#include <QImage>
#include <QQuickWindow>

#include "core/platform_state.h"
#include "runtime/clock.h"
#include "runtime/manual_queue.h"

namespace pandrel::testing::ui {

class VirtualAnimationDriver;

class UiHarness {
 public:
  // Creates the application on first use. Fails the process with a clear message when no display
  // is available (scripts/test starts Xvfb when DISPLAY is unset).
  static UiHarness& instance();

  runtime::VirtualClock& clock() { return *clock_; }
  runtime::ManualQueue& mainQueue() { return *mainQueue_; }
  FixedPlatformState& platform() { return *platform_; }

  // Virtual seconds since the harness started, the time base of Qt Quick animations.
  double elapsedSeconds() const;

  // Moves virtual time forward in steps of one 60 Hz frame (the last step shorter): at each step the
  // clock fires due timers and runs the main queue, Qt Quick's animations advance, and posted Qt
  // events are processed.
  void advance(runtime::Duration by);
  void advanceSeconds(double seconds) { advance(runtime::durationFromSeconds(seconds)); }

  // Runs posted Qt events and ready main-queue work, without moving time.
  void processEvents();

  // Shows `window` and processes events until it is exposed (a bounded number of rounds).
  // Returns whether it got exposed.
  bool showAndExpose(QQuickWindow& window);

  // The window's own grab, at device pixel ratio 1 (polish, sync and render happen now, at the
  // clock's current time), as 32-bit RGB.
  QImage grab(QQuickWindow& window);
  // The same grab keeping alpha, as premultiplied ARGB: where a translucent window (see
  // makeTranslucent) draws nothing, alpha is 0.
  QImage grabWithAlpha(QQuickWindow& window);
  // Gives the window a surface with alpha and a transparent background; before it is first shown.
  static void makeTranslucent(QQuickWindow& window);

  // What the screen shows in `area` (global coordinates), read from the root window: with a
  // compositing manager running, translucent windows appear blended over what lies below them. The
  // program's shown Qt Quick windows first draw their state at the clock's current time, and the
  // grab waits (in real time, bounded) for the compositing manager to put it on the screen.
  QImage grabScreen(QRect area);

 private:
  UiHarness();

  std::shared_ptr<runtime::VirtualClock> clock_;
  std::shared_ptr<runtime::ManualQueue> mainQueue_;
  std::shared_ptr<FixedPlatformState> platform_;
  runtime::Instant start_;
  VirtualAnimationDriver* animationDriver_ = nullptr;
};

}  // namespace pandrel::testing::ui
