// A spring animation's curve in closed form: the motion of a damped harmonic oscillator pulled
// towards its target, described as animations elsewhere in the program are: by its response and
// damping fraction. A motion may start anywhere with any velocity, so a spring retargeted in flight
// carries on smoothly; AnimatedValue (animated_value.h) runs it in Qt Quick's animation time.
//
// A plain value; every member is pure and safe from any thread.
#pragma once

namespace pandrel::screens {

struct SpringEasing {
  // The period in seconds of the spring's undamped oscillation (its stiffness is (2π / response)²
  // for a unit mass). Not positive or not finite: the spring arrives at once.
  double response = 0.5;
  // 1 is critically damped (fastest arrival without overshoot); below 1 the motion overshoots and
  // rings, above 1 it creeps. Taken as at least kMinimumDampingFraction (an undamped spring never
  // comes to rest); not finite counts as 1.
  double dampingFraction = 1;

  static constexpr double kMinimumDampingFraction = 0.01;
  static constexpr double kDefaultTolerance = 1e-3;

  // A moving value: where it stands relative to its target (negative below it), and its velocity
  // per second.
  struct State {
    double displacement = 0;
    double velocity = 0;
  };

  // The state `seconds` after `start` (at or before 0: `start` itself).
  State advance(State start, double seconds) const;
  // A time from which the motion from `start` stays within `tolerance` of the target: the end of an
  // animation run on this spring. 0 for a spring that arrives at once. Found from the motion's
  // decaying envelope, so it may exceed the first such time slightly, never fall short of it.
  double settlingDuration(State start, double tolerance) const;

  // The step from rest at 0 towards 1: the fraction of the way covered `seconds` after the start
  // (above 1 while it overshoots), its velocity, and when it has settled within `tolerance`.
  double value(double seconds) const { return 1 + advance({-1, 0}, seconds).displacement; }
  double velocity(double seconds) const { return advance({-1, 0}, seconds).velocity; }
  double settlingDuration(double tolerance = kDefaultTolerance) const { return settlingDuration({-1, 0}, tolerance); }
};

}  // namespace pandrel::screens
