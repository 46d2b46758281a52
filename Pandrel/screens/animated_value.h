// A number that moves to each new target along a spring, or along a Bézier timing curve for a set
// time, after an optional delay, at Qt Quick's animation frames in the main queue clock's time
// (frame_clock.h; virtual in UI tests). QML element
// AnimatedValue:
//   AnimatedValue { id: lift; target: hovered ? 1 : 0; response: 0.3; dampingFraction: 0.7 }
//   Item { y: -8 * lift.value }
// The target it is made with is its value at once; every later change animates from where the
// value stands then. A spring keeps the velocity the value had, so a target changed in flight turns
// it round smoothly. With `duration` above 0 the curve `bezier` runs over that many seconds instead
// of the spring. During a new change's `delay` the motion under way carries on. GUI thread only.
#pragma once

#include <memory>
#include <optional>

#include <QList>
#include <QObject>
#include <QQmlParserStatus>
#include <QtQml/qqmlregistration.h>

#include "cubic_bezier_easing.h"
#include "frame_clock.h"
#include "spring_easing.h"

namespace pandrel::screens {

class AnimatedValue : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(double target READ target WRITE setTarget NOTIFY targetChanged)
  Q_PROPERTY(double value READ value NOTIFY valueChanged)
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)
  // Seconds between a change of target and the start of its motion.
  Q_PROPERTY(double delay MEMBER delay_ NOTIFY settingsChanged)
  Q_PROPERTY(double response READ response WRITE setResponse NOTIFY settingsChanged)
  Q_PROPERTY(double dampingFraction READ dampingFraction WRITE setDampingFraction NOTIFY settingsChanged)
  // Seconds of a timed curve; 0 (the default) moves on the spring.
  Q_PROPERTY(double duration MEMBER duration_ NOTIFY settingsChanged)
  // x1, y1, x2, y2 of the timed curve (further numbers are ignored, so Motion.easeOut, a Qt
  // Bézier-spline list of one segment, serves as well).
  Q_PROPERTY(QList<qreal> bezier READ bezier WRITE setBezier NOTIFY settingsChanged)

 public:
  explicit AnimatedValue(QObject* parent = nullptr);
  ~AnimatedValue() override;

  double target() const { return target_; }
  void setTarget(double target);
  // Sets target and value at once, ending any motion under way or waiting for its delay.
  Q_INVOKABLE void jumpTo(double value);
  double value() const { return value_; }
  bool running() const;
  double response() const { return spring_.response; }
  void setResponse(double response);
  double dampingFraction() const { return spring_.dampingFraction; }
  void setDampingFraction(double fraction);
  QList<qreal> bezier() const;
  void setBezier(const QList<qreal>& points);

  void classBegin() override {}
  void componentComplete() override;

 Q_SIGNALS:
  void targetChanged();
  void valueChanged();
  void runningChanged();
  void settingsChanged();

 private:
  // One motion towards a target, from `begin` seconds on the frame clock.
  struct Motion {
    double begin = 0;
    double from = 0;
    double target = 0;
    SpringEasing::State start;  // spring: displacement from target and velocity at `begin`
    SpringEasing spring;
    double duration = 0;  // > 0: the timed curve
    CubicBezierEasing curve;
    double end = 0;  // when it arrives
  };

  double now() const;
  // The value and velocity of the current motion at `time`.
  SpringEasing::State stateAt(double time) const;
  void tick();
  void setValue(double value);

  double target_ = 0;
  double value_ = 0;
  double delay_ = 0;
  double duration_ = 0;
  SpringEasing spring_{0.5, 1};
  CubicBezierEasing curve_ = kEaseInOut;
  bool complete_ = false;
  std::optional<Motion> current_;
  std::optional<Motion> next_;  // waiting for its delay
  std::unique_ptr<FrameTicker> ticker_;
};

}  // namespace pandrel::screens
