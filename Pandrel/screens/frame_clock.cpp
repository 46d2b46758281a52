/*
 * Turns animation frames into elapsed seconds: at each tick the start time is subtracted from the
 * main queue's clock, and setElapsed() announces the result if it changed.
 */
#include "frame_clock.h"

#include "runtime/main_queue.h"

namespace pandrel::screens {

double frameClockNow() {
  return runtime::secondsOf(runtime::mainQueue().clock().now().time_since_epoch());
}

FrameClock::FrameClock(QObject* parent)
    : QObject(parent), ticker_(std::make_unique<FrameTicker>([this] { setElapsed(frameClockNow() - start_); })) {}

FrameClock::~FrameClock() = default;

void FrameClock::setRunning(bool running) {
  if (running == running_) return;
  running_ = running;
  if (running) {
    start_ = frameClockNow();
    ticker_->run();
  } else {
    // The ticker stops first, so no later frame can overwrite the 0 set next.
    ticker_->stop();
    setElapsed(0);
  }
  Q_EMIT runningChanged();
}

void FrameClock::setElapsed(double elapsed) {
  if (elapsed == elapsed_) return;
  elapsed_ = elapsed;
  Q_EMIT elapsedChanged();
}

}  // namespace pandrel::screens
