#include "spring_easing.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pandrel::screens {
namespace {

// How close to 1 a damping fraction must be to take the critically damped form, whose neighbours'
// forms divide by a vanishing frequency.
constexpr double kCriticalBand = 1e-6;

enum class Regime { instant, under, critical, over };

// x'' + 2ζω x' + ω² x = 0 for the displacement x from the target.
struct Oscillator {
  Regime regime = Regime::instant;
  double omega = 0;  // undamped angular frequency, 2π / response
  double zeta = 1;   // damping fraction
  double a = 0;      // under: decay rate ζω
  double b = 0;      // under: damped angular frequency ω√(1 − ζ²)
  double r1 = 0;     // over: the slow decay rate (negative)
  double r2 = 0;     // over: the fast one
};

Oscillator oscillatorOf(const SpringEasing& spring) {
  Oscillator o;
  if (!std::isfinite(spring.response) || spring.response <= 0) return o;
  o.omega = 2 * std::numbers::pi / spring.response;
  o.zeta = std::isfinite(spring.dampingFraction)
               ? std::max(spring.dampingFraction, SpringEasing::kMinimumDampingFraction)
               : 1.0;
  if (std::abs(o.zeta - 1) < kCriticalBand) {
    o.regime = Regime::critical;
  } else if (o.zeta < 1) {
    o.regime = Regime::under;
    o.a = o.zeta * o.omega;
    o.b = o.omega * std::sqrt(1 - o.zeta * o.zeta);
  } else {
    o.regime = Regime::over;
    const double root = o.omega * std::sqrt(o.zeta * o.zeta - 1);
    o.r1 = -o.zeta * o.omega + root;
    o.r2 = -o.zeta * o.omega - root;
  }
  return o;
}

// The over-damped motion as A e^(r1 t) + B e^(r2 t).
struct Exponentials {
  double slow;
  double fast;
};
Exponentials overdampedParts(const Oscillator& o, SpringEasing::State s) {
  const double slow = (s.velocity - o.r2 * s.displacement) / (o.r1 - o.r2);
  return {slow, s.displacement - slow};
}

// An upper bound of |displacement| at time t that only decreases from `from` on.
struct Envelope {
  double boundAt(double t) const;
  const Oscillator& o;
  SpringEasing::State s;
};

double Envelope::boundAt(double t) const {
  switch (o.regime) {
    case Regime::under: {
      const double amplitude = std::hypot(s.displacement, (s.velocity + o.a * s.displacement) / o.b);
      return amplitude * std::exp(-o.a * t);
    }
    case Regime::critical:
      return std::exp(-o.omega * t) * (std::abs(s.displacement) + std::abs(s.velocity + o.omega * s.displacement) * t);
    case Regime::over: {
      const auto [slow, fast] = overdampedParts(o, s);
      return std::abs(slow) * std::exp(o.r1 * t) + std::abs(fast) * std::exp(o.r2 * t);
    }
    case Regime::instant:
      break;
  }
  return 0;
}

}  // namespace

SpringEasing::State SpringEasing::advance(State start, double seconds) const {
  const Oscillator o = oscillatorOf(*this);
  if (seconds <= 0) return start;
  const double t = seconds;
  const double x0 = start.displacement;
  const double v0 = start.velocity;
  switch (o.regime) {
    case Regime::instant:
      return {0, 0};
    case Regime::under: {
      const double decay = std::exp(-o.a * t);
      const double c = x0;
      const double s = (v0 + o.a * x0) / o.b;
      const double cosine = std::cos(o.b * t);
      const double sine = std::sin(o.b * t);
      return {decay * (c * cosine + s * sine), decay * ((s * o.b - o.a * c) * cosine - (c * o.b + o.a * s) * sine)};
    }
    case Regime::critical: {
      const double decay = std::exp(-o.omega * t);
      const double k = v0 + o.omega * x0;
      return {decay * (x0 + k * t), decay * (k - o.omega * (x0 + k * t))};
    }
    case Regime::over: {
      const auto [slow, fast] = overdampedParts(o, start);
      const double e1 = std::exp(o.r1 * t);
      const double e2 = std::exp(o.r2 * t);
      return {slow * e1 + fast * e2, slow * o.r1 * e1 + fast * o.r2 * e2};
    }
  }
  return {0, 0};
}

double SpringEasing::settlingDuration(State start, double tolerance) const {
  const Oscillator o = oscillatorOf(*this);
  if (o.regime == Regime::instant) return 0;
  tolerance = std::max(tolerance, 1e-12);
  const Envelope envelope{o, start};
  if (o.regime == Regime::under) {
    const double amplitude = envelope.boundAt(0);
    return amplitude <= tolerance ? 0 : std::log(amplitude / tolerance) / o.a;
  }
  // The critical envelope may rise before it falls: search only past its peak.
  double low = 0;
  if (o.regime == Regime::critical) {
    const double k = std::abs(start.velocity + o.omega * start.displacement);
    if (k > 0) low = std::max(0.0, 1 / o.omega - std::abs(start.displacement) / k);
  }
  if (envelope.boundAt(low) <= tolerance) return low;
  double high = low + 1 / o.omega;
  while (envelope.boundAt(high) > tolerance) high = low + 2 * (high - low);
  for (int i = 0; i < 200 && high - low > 1e-9 * high; ++i) {
    const double mid = (low + high) / 2;
    (envelope.boundAt(mid) > tolerance ? low : high) = mid;
  }
  return high;
}

}  // namespace pandrel::screens
