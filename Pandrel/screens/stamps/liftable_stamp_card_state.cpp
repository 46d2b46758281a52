/*
 * Runs a stamp card's entrance as a chain of timed steps (reveal, peel, settle) and its hover lift
 * as a separate animated value. Each step starts an animation and books the next through
 * afterWait, carrying the generation number of its run; cancelling raises that number, so a late
 * step finds itself outdated and stops. Setters only store their values until componentComplete,
 * after which a changed trigger or reduce-motion setting starts a new run. Drawing values such as
 * opacity, growth and offset are computed on demand from the animated values.
 */
#include "stamps/liftable_stamp_card_state.h"

#include <algorithm>

#include <QPointer>

#include "runtime/main_queue.h"
#include "stamps/sticker_peel_entrance.h"

namespace pandrel::screens::stamps {
namespace {

constexpr double kRevealSeconds = 0.82;
constexpr double kPeelPause = 0.12;
constexpr double kPeelSeconds = 3.05;
constexpr double kPeelStart = 0.16;
// The timed peel stops short of flat at this progress, leaving the last 0.07 to the spring in
// settle.
constexpr double kPeelSlowEnd = 0.93;

void runOnCurve(AnimatedValue& value, double target, double seconds, QList<qreal> curve) {
  value.setBezier(curve);
  value.setProperty("duration", seconds);
  value.setTarget(target);
}

// The duration is set back to 0 because the peel and lift values also go through runOnCurve, which
// leaves its own duration on them.
void runOnSpring(AnimatedValue& value, double target, double response, double dampingFraction) {
  value.setResponse(response);
  value.setDampingFraction(dampingFraction);
  value.setProperty("duration", 0.0);
  value.setTarget(target);
}

}  // namespace

LiftableStampCardState::LiftableStampCardState(QObject* parent) : QObject(parent) {
  entranceProgress_.jumpTo(1);
  entranceRevealProgress_.jumpTo(1);
  for (AnimatedValue* value : {&entranceProgress_, &entranceRevealProgress_, &lift_}) {
    connect(value, &AnimatedValue::valueChanged, this, &LiftableStampCardState::presentationChanged);
  }
}

LiftableStampCardState::~LiftableStampCardState() { wait_.cancel(); }

void LiftableStampCardState::setEntranceTrigger(qint64 trigger) {
  if (trigger == entranceTrigger_) return;
  entranceTrigger_ = trigger;
  Q_EMIT inputsChanged();
  if (complete_) runEntrance();
}

void LiftableStampCardState::setReduceMotion(bool on) {
  if (on == reduceMotion_) return;
  // Stored before setHover runs, so lifted() is already false there and the drop uses the short
  // reduce-motion curve instead of the spring.
  reduceMotion_ = on;
  Q_EMIT inputsChanged();
  Q_EMIT presentationChanged();
  // Turning reduce motion on drops the card back to rest; turning it off lifts nothing.
  if (on) setHover(false, std::nullopt);
  Q_EMIT hoverChanged();
  // Switching reduce motion off can start an entrance here: a trigger that arrived while it was on
  // was never recorded as played.
  if (complete_) runEntrance();
}

void LiftableStampCardState::setPlacement(double scale, double restingRotation, double hoverRotation,
                                          double restingYOffset, double restingZIndex) {
  scale_ = scale;
  restingRotation_ = restingRotation;
  hoverRotation_ = hoverRotation;
  restingYOffset_ = restingYOffset;
  restingZIndex_ = restingZIndex;
  Q_EMIT presentationChanged();
  Q_EMIT hoverChanged();
}

double LiftableStampCardState::cardOpacity() const {
  // Full opacity comes before the reveal ends, at a reveal of about 0.85; at 0.5 the opacity is
  // 0.59.
  return reduceMotion_ ? 1 : std::min(1.18 * entranceRevealProgress(), 1.0);
}

double LiftableStampCardState::growth() const {
  return reduceMotion_ ? 1 : 0.72 + 0.28 * smoothstep(entranceRevealProgress());
}

double LiftableStampCardState::rotation() const {
  if (reduceMotion_) return restingRotation_;
  // With a resting tilt of -4 and a hover tilt of -6, a half-lifted card is at -5.
  return restingRotation_ + (hoverRotation_ - restingRotation_) * liftAmount();
}

double LiftableStampCardState::yOffset() const {
  const double r = reduceMotion_ ? 1 : entranceRevealProgress();
  // At scale 0.92 with a resting offset of 8, an unlifted card starts at 7.36 + 29.44 = 36.8 and
  // rises to 7.36 as the reveal completes.
  return (-8 * liftAmount() + restingYOffset_) * scale_ + (1 - smoothstep(r)) * 32 * scale_;
}

void LiftableStampCardState::componentComplete() {
  // Reduce motion is not considered here; runEntrance below puts such a card at rest before this
  // method returns.
  const bool hidden = shouldAnimateEntrance_ && entranceTrigger_ > 0;
  entranceProgress_.jumpTo(hidden ? kPeelStart : 1);
  entranceRevealProgress_.jumpTo(hidden ? 0 : 1);
  for (AnimatedValue* value : {&entranceProgress_, &entranceRevealProgress_, &lift_}) value->componentComplete();
  complete_ = true;
  runEntrance();
}

void LiftableStampCardState::cancelEntrance() {
  // Animations already under way are not stopped: a card cancelled in mid-peel still glides to
  // 0.93, but the spring never follows.
  ++generation_;
  wait_.cancel();
}

void LiftableStampCardState::runEntrance() {
  cancelEntrance();
  const std::uint64_t generation = generation_;
  if (entranceTrigger_ < 1) {
    entranceProgress_.jumpTo(1);
    entranceRevealProgress_.jumpTo(1);
    return;
  }
  if (shouldAnimateEntrance_ && !reduceMotion_ && entranceTrigger_ != lastAnimatedEntranceTrigger_) {
    // Recorded at the start, not the end, so an interrupted entrance is not replayed for the same
    // trigger.
    lastAnimatedEntranceTrigger_ = entranceTrigger_;
    entranceProgress_.jumpTo(kPeelStart);
    entranceRevealProgress_.jumpTo(0);
    Q_EMIT presentationChanged();
    if (entranceDelayNanoseconds_ > 0) {
      afterWait(static_cast<double>(entranceDelayNanoseconds_) / 1e9, generation, &LiftableStampCardState::reveal);
    } else {
      reveal(generation);
    }
    return;
  }
  entranceProgress_.jumpTo(1);
  entranceRevealProgress_.jumpTo(1);
}

void LiftableStampCardState::afterWait(double seconds, std::uint64_t generation,
                                       void (LiftableStampCardState::*next)(std::uint64_t)) {
  // The guarded pointer turns null if the card is destroyed, so a callback that still fires does
  // nothing.
  QPointer<LiftableStampCardState> self(this);
  wait_ = runtime::mainQueue().after(runtime::durationFromSeconds(seconds), [self, generation, next] {
    if (self && self->isCurrent(generation)) (self->*next)(generation);
  });
}

void LiftableStampCardState::reveal(std::uint64_t generation) {
  if (!isCurrent(generation)) return;
  runOnCurve(entranceRevealProgress_, 1, kRevealSeconds, {0.16, 0.78, 0.22, 1.0});
  // Counted from the start of the reveal, not its end: the peel begins at 0.12 s while the reveal
  // runs on to 0.82 s.
  afterWait(kPeelPause, generation, &LiftableStampCardState::peel);
}

void LiftableStampCardState::peel(std::uint64_t generation) {
  if (!isCurrent(generation)) return;
  runOnCurve(entranceProgress_, kPeelSlowEnd, kPeelSeconds, {0.2, 0.78, 0.2, 1.0});
  // The wait equals the curve's duration, so the spring takes over as the curve arrives, 3.17 s
  // after the reveal began.
  afterWait(kPeelSeconds, generation, &LiftableStampCardState::settle);
}

void LiftableStampCardState::settle(std::uint64_t generation) {
  if (!isCurrent(generation)) return;
  runOnSpring(entranceProgress_, 1, 1.05, 0.93);
}

void LiftableStampCardState::hover(bool entered) {
  if (reduceMotion_) {
    setHover(false, std::nullopt);
    return;
  }
  if (!entered) {
    setHover(false, std::nullopt);
    return;
  }
  // A location already known is kept; otherwise the face gets a default point, (110.4, 139.84) at
  // scale 0.92, until the pointer moves.
  setHover(true, cardHoverLocation_ ? cardHoverLocation_ : std::optional<QPointF>(QPointF(120 * scale_, 152 * scale_)));
}

void LiftableStampCardState::hoverMoved(QPointF location) {
  if (reduceMotion_) {
    setHover(false, std::nullopt);
    return;
  }
  // Keeps the hovered flag as it is, so a move reported before the enter stores its location
  // without lifting the card.
  setHover(isHovered_, location);
}

void LiftableStampCardState::setHover(bool hovered, std::optional<QPointF> location) {
  const bool wasLifted = lifted();
  const bool changed = hovered != isHovered_ || location != cardHoverLocation_;
  isHovered_ = hovered;
  cardHoverLocation_ = location;
  // Comparing with the lift's target catches the case where reduce motion was just switched on:
  // lifted() was already false on entry, yet the lift still aims at 1 and must be sent back to 0.
  if (lifted() != wasLifted || lift_.target() != (lifted() ? 1 : 0)) {
    if (reduceMotion_) {
      runOnCurve(lift_, lifted() ? 1 : 0, 0.12, {0, 0, 0.58, 1});
    } else {
      runOnSpring(lift_, lifted() ? 1 : 0, 0.22, 1.0);
    }
  }
  if (changed) Q_EMIT hoverChanged();
}

}  // namespace pandrel::screens::stamps
