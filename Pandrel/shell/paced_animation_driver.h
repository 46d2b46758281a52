// PacedAnimationDriver: drives Qt Quick's animations (transitions, spinners, behaviours) on the
// program's frame beat (FramePacer) instead of Qt's own 60-a-second timer. Qt starts the driver
// while any animation runs and stops it when none does; while it runs it asks the beat for
// `framesPerSecond`. So an animation's frames fall on the beats the nebula and the warp gallery draw
// on (the window renders once per beat, never once per source), the window ticks at the rate of its
// fastest running animation, and with nothing running nothing ticks at all.
//
// The program installs one, after making its QGuiApplication and before its first window, with Qt
// Quick's basic render loop (the threaded loop installs a driver of its own). GUI thread only.
#pragma once

#include <QAnimationDriver>

#include "runtime/subscription.h"

namespace pandrel::shell {

class PacedAnimationDriver final : public QAnimationDriver {
 public:
  // The rate of Qt Quick's animations: the nebula's, so that an idle screen's spinner or twinkle
  // adds no frames to the nebula's own.
  static constexpr int kFramesPerSecond = 30;

  explicit PacedAnimationDriver(QObject* parent = nullptr) : QAnimationDriver(parent) {}

 protected:
  void start() override;
  void stop() override;

 private:
  runtime::Subscription frames_;
};

}  // namespace pandrel::shell
