/*
 * Subscribes to the shared frame beat between Qt's start and stop, advancing the running
 * animations on each beat.
 */
#include "paced_animation_driver.h"

#include "core/frame_pacer.h"

namespace pandrel::shell {

void PacedAnimationDriver::start() {
  QAnimationDriver::start();
  frames_ = warp::FramePacer::shared().add(kFramesPerSecond, [this] { advance(); });
}

void PacedAnimationDriver::stop() {
  frames_.cancel();
  QAnimationDriver::stop();
}

}  // namespace pandrel::shell
