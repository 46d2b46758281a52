// The program's standard timing curves for QML (singleton Motion of Pandrel.Screens), as Qt
// Bézier-spline lists of one segment, for NumberAnimation's easing.bezierCurve (with easing.type
// Easing.BezierSpline) and AnimatedValue's bezier (cubic_bezier_easing.h holds the same curves for
// C++). Springs run in AnimatedValue (animated_value.h).
#pragma once

#include <QList>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace pandrel::screens {

// Made by the QML engine; stateless.
class Motion : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // Cubic Bézier (0.42, 0, 0.58, 1) and (0, 0, 0.58, 1).
  Q_PROPERTY(QList<qreal> easeInOut READ easeInOut CONSTANT)
  Q_PROPERTY(QList<qreal> easeOut READ easeOut CONSTANT)

 public:
  explicit Motion(QObject* parent = nullptr) : QObject(parent) {}

  QList<qreal> easeInOut() const;
  QList<qreal> easeOut() const;
};

}  // namespace pandrel::screens
