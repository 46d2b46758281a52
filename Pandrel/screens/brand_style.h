// The colours every onboarding screen shares, defined once: the brand accent and the subtle shape
// style the buttons and glass surfaces are filled with. The onboarding window is always dark, so its
// primary colour is white.
//
// QML reads them through the BrandStyle singleton of Pandrel.Screens; C++ (window hosting, stamp
// glyphs) calls the functions. Constant values; any thread.
#pragma once

#include <optional>

#include <QColor>
#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace pandrel::screens {

// sRGB (244, 19, 132) of 255, opaque.
QColor brandAccentColor();

// The primary (foreground) colour of the dark onboarding window.
QColor primaryColor();

// `color` itself when given; otherwise the primary colour at opacity 0.05 when `emphasized`, 0.1
// when not.
QColor subtleShapeStyle(std::optional<QColor> color, bool emphasized);

class BrandStyle final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QColor brandAccentColor READ accent CONSTANT)
  Q_PROPERTY(QColor primaryColor READ primary CONSTANT)

 public:
  explicit BrandStyle(QObject* parent = nullptr) : QObject(parent) {}

  QColor accent() const { return brandAccentColor(); }
  QColor primary() const { return primaryColor(); }
  // `color` may be undefined or null (no colour given) or a colour.
  Q_INVOKABLE QColor subtleShapeStyle(const QVariant& color, bool emphasized) const;
};

}  // namespace pandrel::screens
