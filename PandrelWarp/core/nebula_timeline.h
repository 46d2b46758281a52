// The nebula's clock and transition: the animated time t that keeps counting only while the nebula
// renders, a restart at a random point (reseed), and the 3-second ease of the transition value.
// Times are absolute seconds as doubles, all read from one clock by the caller. Not thread-safe:
// the owner uses it from the main thread only.
#pragma once

#include <cstdint>
#include <optional>

namespace pandrel::warp {

class NebulaTimeline {
 public:
  static constexpr double kTransitionDuration = 3.0;
  // The random offset is n·2^−53·100000 for a uniform n in 0 … 2^53 (inclusive).
  static constexpr std::uint64_t kRandomOffsetRange = std::uint64_t{1} << 53;
  static constexpr double kMaximumRandomOffset = 100000.0;

  // Starts at `now` with the offset drawn from `randomDraw` (in 0 … 2^53) and every progress field at
  // `transitionProgress` as given (not clamped).
  NebulaTimeline(double now, std::uint64_t randomDraw, float transitionProgress);

  // A uniform draw in 0 … 2^53 from the system's random source.
  static std::uint64_t systemRandomDraw();
  static double randomOffsetFor(std::uint64_t draw);

  // t = now − start − (running pause + accumulated pauses) + random offset.
  double time(double now) const;

  // Records the start of a pause when `run` is false and none is recorded; ends a recorded pause
  // (adding its length to the accumulated pauses) when `run` is true.
  void updatePause(bool run, double now);

  // Restarts at `now` at a new random point; forgets every pause, also a running one.
  void reseed(double now, std::uint64_t randomDraw);

  // Moves the transition progress toward its target: f = (now − start) / 3 clamped to 0 … 1,
  // progress = f·(target − startProgress) + startProgress; at f = 1 the progress is the target exactly
  // and the transition ends. Nothing while no transition runs.
  void advanceTransition(double now);

  // The bridge's rule: the value clamped to 0 … 1 becomes the target; when it differs from the
  // current target by more than 0.0001 a transition starts at `now` from the current progress.
  // Returns whether one started.
  bool requestTransition(float value, double now);

  double startTime() const { return startTime_; }
  double randomTimeOffset() const { return randomTimeOffset_; }
  double accumulatedPauseDuration() const { return accumulatedPauseDuration_; }
  std::optional<double> pauseStartTimestamp() const { return pauseStartTimestamp_; }
  float transitionProgress() const { return transitionProgress_; }
  float transitionStartProgress() const { return transitionStartProgress_; }
  float targetTransitionProgress() const { return targetTransitionProgress_; }
  std::optional<double> transitionStartTimestamp() const { return transitionStartTimestamp_; }

 private:
  double startTime_;
  double randomTimeOffset_;
  double accumulatedPauseDuration_ = 0;
  std::optional<double> pauseStartTimestamp_;
  float transitionProgress_;
  float transitionStartProgress_;
  float targetTransitionProgress_;
  std::optional<double> transitionStartTimestamp_;
};

}  // namespace pandrel::warp
