#include "stamps/stamp_text.h"

#include <algorithm>

#include <QFontMetricsF>
#include <QPaintDevice>
#include <QPainter>

namespace pandrel::screens::stamps {

QFont stampFont(const QPainter& painter, const StampTextStyle& style) {
  QFont font = painter.font();
  // Point sizes follow the device's resolution; the face's sizes are in its own units.
  const int dpi = painter.device() ? painter.device()->logicalDpiY() : 72;
  font.setPointSizeF(std::max(style.size, 0.01) * 72.0 / (dpi > 0 ? dpi : 72));
  font.setWeight(style.weight);
  font.setLetterSpacing(QFont::AbsoluteSpacing, style.tracking);
  font.setKerning(true);
  return font;
}

double stampLineHeight(const QPainter& painter, const StampTextStyle& style) {
  return QFontMetricsF(stampFont(painter, style), painter.device()).height();
}

double stampTextWidth(const QPainter& painter, const QString& text, const StampTextStyle& style) {
  return QFontMetricsF(stampFont(painter, style), painter.device()).horizontalAdvance(text);
}

void drawStampText(QPainter& painter, const QRectF& box, const QString& text, const StampTextStyle& style) {
  const QFont font = stampFont(painter, style);
  const QFontMetricsF metrics(font, painter.device());
  const QString shown = metrics.elidedText(text, Qt::ElideRight, box.width());
  painter.save();
  painter.setFont(font);
  painter.setPen(style.color);
  painter.drawText(box, Qt::AlignCenter | Qt::TextSingleLine, shown);
  painter.restore();
}

}  // namespace pandrel::screens::stamps
