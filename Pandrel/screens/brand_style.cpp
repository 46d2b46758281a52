/*
 * Supplies the shared colours, with the QML method reducing its variant to an optional colour for
 * the free function.
 */
#include "brand_style.h"

namespace pandrel::screens {

QColor brandAccentColor() { return QColor::fromRgb(244, 19, 132); }

QColor primaryColor() { return Qt::white; }

QColor subtleShapeStyle(std::optional<QColor> color, bool emphasized) {
  if (color) return *color;
  QColor primary = primaryColor();
  primary.setAlphaF(emphasized ? 0.05f : 0.1f);
  return primary;
}

QColor BrandStyle::subtleShapeStyle(const QVariant& color, bool emphasized) const {
  std::optional<QColor> given;
  if (color.isValid() && !color.isNull()) {
    const QColor converted = color.value<QColor>();
    // A value that does not convert to a valid colour counts as none given, so translucent white
    // results.
    if (converted.isValid()) given = converted;
  }
  return screens::subtleShapeStyle(given, emphasized);
}

}  // namespace pandrel::screens
