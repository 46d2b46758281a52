#include "stamps/stamp_text.h"

#include <algorithm>

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

namespace pandrel::screens::stamps {
namespace {

// Text is laid out at one reference size and drawn as outlines scaled to the wanted size: the same
// shapes on every device and at every scale, and the same pixels on each drawing (glyph caches and
// hinting never enter).
constexpr int kReferencePixelSize = 100;

double factor(const StampTextStyle& style) { return std::max(style.size, 0.01) / kReferencePixelSize; }

}  // namespace

QFont stampFont(const QPainter& painter, const StampTextStyle& style) {
  QFont font = painter.font();
  font.setPixelSize(kReferencePixelSize);
  font.setWeight(style.weight);
  font.setLetterSpacing(QFont::AbsoluteSpacing, style.tracking / factor(style));
  font.setKerning(true);
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}

double stampLineHeight(const QPainter& painter, const StampTextStyle& style) {
  return QFontMetricsF(stampFont(painter, style)).height() * factor(style);
}

double stampTextWidth(const QPainter& painter, const QString& text, const StampTextStyle& style) {
  return QFontMetricsF(stampFont(painter, style)).horizontalAdvance(text) * factor(style);
}

void drawStampText(QPainter& painter, const QRectF& box, const QString& text, const StampTextStyle& style) {
  const QFont font = stampFont(painter, style);
  const QFontMetricsF metrics(font);
  const double k = factor(style);
  const QString shown = metrics.elidedText(text, Qt::ElideRight, box.width() / k);
  QPainterPath outline;
  outline.addText(0, metrics.ascent(), font, shown);
  const double width = metrics.horizontalAdvance(shown) * k;
  const QPointF origin(box.center().x() - width / 2, box.center().y() - metrics.height() * k / 2);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(origin);
  painter.scale(k, k);
  painter.fillPath(outline, style.color);
  painter.restore();
}

}  // namespace pandrel::screens::stamps
