/*
 * Computes animated time by subtracting pauses from the caller's clock, and moves the transition
 * progress separately. Both work on the `now` passed in, so progress changes only when
 * `advanceTransition` is called, and pauses don't stop it.
 */
#include "core/nebula_timeline.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace pandrel::warp {

NebulaTimeline::NebulaTimeline(double now, std::uint64_t randomDraw, float transitionProgress)
    : startTime_(now),
      randomTimeOffset_(randomOffsetFor(randomDraw)),
      transitionProgress_(transitionProgress),
      transitionStartProgress_(transitionProgress),
      targetTransitionProgress_(transitionProgress) {}

std::uint64_t NebulaTimeline::systemRandomDraw() {
  std::random_device device;
  std::uniform_int_distribution<std::uint64_t> draw(0, kRandomOffsetRange);
  return draw(device);
}

double NebulaTimeline::randomOffsetFor(std::uint64_t draw) {
  draw = std::min(draw, kRandomOffsetRange);
  // A draw of 2^52 gives 0.5 · 100000 = 50000.
  return static_cast<double>(draw) * std::ldexp(1.0, -53) * kMaximumRandomOffset;
}

double NebulaTimeline::time(double now) const {
  // During a pause `now` cancels out and t stands still. With a start at 10 and a pause from 14 to
  // 17, t at 20 is 10 − 3 = 7 plus the offset.
  const double runningPause = pauseStartTimestamp_ ? now - *pauseStartTimestamp_ : 0.0;
  return now - startTime_ - (runningPause + accumulatedPauseDuration_) + randomTimeOffset_;
}

void NebulaTimeline::updatePause(bool run, double now) {
  if (run && pauseStartTimestamp_) {
    accumulatedPauseDuration_ += now - *pauseStartTimestamp_;
    pauseStartTimestamp_.reset();
  } else if (!run && !pauseStartTimestamp_) {
    pauseStartTimestamp_ = now;
  }
}

void NebulaTimeline::reseed(double now, std::uint64_t randomDraw) {
  startTime_ = now;
  randomTimeOffset_ = randomOffsetFor(randomDraw);
  accumulatedPauseDuration_ = 0;
  // A caller that is still paused must call `updatePause(false, now)` again to stop the clock. A
  // running transition carries on.
  pauseStartTimestamp_.reset();
}

void NebulaTimeline::advanceTransition(double now) {
  if (!transitionStartTimestamp_) return;
  const double f = std::clamp((now - *transitionStartTimestamp_) / kTransitionDuration, 0.0, 1.0);
  transitionProgress_ =
      static_cast<float>(f) * (targetTransitionProgress_ - transitionStartProgress_) + transitionStartProgress_;
  if (f >= 1.0) {
    // The float formula can round to a value beside the target, so the target is assigned
    // directly.
    transitionProgress_ = targetTransitionProgress_;
    transitionStartTimestamp_.reset();
  }
}

bool NebulaTimeline::requestTransition(float value, double now) {
  const float target = std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, 1.0f);
  if (std::fabs(target - targetTransitionProgress_) <= 0.0001f) return false;  // a not-a-number target moves on
  // Starting from the current progress avoids a jump when a transition is redirected midway; the
  // new one takes the full duration again.
  transitionStartProgress_ = transitionProgress_;
  targetTransitionProgress_ = target;
  transitionStartTimestamp_ = now;
  return true;
}

}  // namespace pandrel::warp
