/*
 * Moves a number to its target frame by frame, along a spring or a timed curve. A new target is
 * queued in next_, replacing one still waiting; tick() makes it current_ once its delay is over,
 * starting from the value and velocity of the motion under way. tick() then publishes the value
 * and stops the ticker when no motion is left. The settings are copied into the motion when the
 * target is set, so changing them later affects only later targets.
 */
#include "animated_value.h"

#include <algorithm>
#include <cmath>

#include <QAbstractAnimation>

#include "frame_clock.h"

namespace pandrel::screens {
namespace {

// Times on the clock are sums of seconds in floating point: this close counts as reached.
constexpr double kTimeSlack = 1e-9;

}  // namespace

AnimatedValue::AnimatedValue(QObject* parent)
    : QObject(parent), ticker_(std::make_unique<FrameTicker>([this] { tick(); })) {
  connect(ticker_.get(), &QAbstractAnimation::stateChanged, this, [this] { Q_EMIT runningChanged(); });
}

// Destroying a running animation can still report a state change, which would reach this object
// when it is already half destroyed.
AnimatedValue::~AnimatedValue() { QObject::disconnect(ticker_.get(), nullptr, this, nullptr); }

bool AnimatedValue::running() const { return ticker_->state() == QAbstractAnimation::Running; }

double AnimatedValue::now() const { return frameClockNow(); }

void AnimatedValue::setResponse(double response) {
  if (response == spring_.response) return;
  spring_.response = response;
  Q_EMIT settingsChanged();
}

void AnimatedValue::setDampingFraction(double fraction) {
  if (fraction == spring_.dampingFraction) return;
  spring_.dampingFraction = fraction;
  Q_EMIT settingsChanged();
}

QList<qreal> AnimatedValue::bezier() const { return {curve_.x1, curve_.y1, curve_.x2, curve_.y2}; }

void AnimatedValue::setBezier(const QList<qreal>& points) {
  if (points.size() < 4) return;
  curve_ = {points[0], points[1], points[2], points[3]};
  Q_EMIT settingsChanged();
}

void AnimatedValue::componentComplete() { complete_ = true; }

SpringEasing::State AnimatedValue::stateAt(double time) const {
  if (!current_) return {value_, 0};
  const Motion& m = *current_;
  if (time >= m.end - kTimeSlack) return {m.target, 0};
  if (m.duration > 0) {
    const double progress = std::clamp((time - m.begin) / m.duration, 0.0, 1.0);
    return {m.from + (m.target - m.from) * m.curve.value(progress), 0};
  }
  const SpringEasing::State s = m.spring.advance(m.start, time - m.begin);
  return {m.target + s.displacement, s.velocity};
}

void AnimatedValue::setTarget(double target) {
  if (target == target_) return;
  target_ = target;
  Q_EMIT targetChanged();
  if (!complete_) {
    current_.reset();
    next_.reset();
    setValue(target);
    return;
  }
  Motion motion;
  motion.begin = now() + std::max(delay_, 0.0);
  motion.target = target;
  motion.spring = spring_;
  motion.duration = duration_ > 0 ? duration_ : 0;
  motion.curve = curve_;
  next_ = motion;
  // Started before tick(), which may find nothing left to move and stop it again.
  ticker_->run();
  tick();
}

void AnimatedValue::jumpTo(double value) {
  current_.reset();
  next_.reset();
  ticker_->stop();
  if (value != target_) {
    target_ = value;
    Q_EMIT targetChanged();
  }
  setValue(value);
}

void AnimatedValue::tick() {
  const double time = now();
  if (next_ && time >= next_->begin - kTimeSlack) {
    Motion& m = *next_;
    // Sampled at the planned start, not at this frame's time, so a late frame neither delays the
    // motion nor shifts its path.
    const SpringEasing::State here = stateAt(m.begin);
    m.from = here.displacement;
    if (m.duration > 0) {
      m.end = m.begin + m.duration;
    } else {
      m.start = {here.displacement - m.target, here.velocity};
      // The tolerance grows with the distance: a move of 200 may settle 200 times as coarsely as a
      // move of 1. The floor keeps it above zero when the value already stands on the target but
      // still has velocity.
      const double scale = std::max({std::abs(m.start.displacement), std::abs(m.target - m.from), 1e-6});
      m.end = m.begin + m.spring.settlingDuration(m.start, SpringEasing::kDefaultTolerance * scale);
    }
    current_ = m;
    next_.reset();
  }
  setValue(stateAt(time).displacement);
  if (!next_ && (!current_ || time >= current_->end - kTimeSlack)) {
    current_.reset();
    ticker_->stop();
  }
}

void AnimatedValue::setValue(double value) {
  if (value == value_) return;
  value_ = value;
  Q_EMIT valueChanged();
}

}  // namespace pandrel::screens
