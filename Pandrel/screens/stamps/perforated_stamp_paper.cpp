/*
 * Draws a sheet with punched edges and builds the outline of a panel with scooped corners.
 * Painting first derives the bite centres from the size, then fills the sheet and erases a circle
 * at each centre inside a layer. The panel outline is computed separately, from its own inset and
 * radius.
 */
#include "stamps/perforated_stamp_paper.h"

#include <QPainter>

#include "stamps/offscreen_layer.h"

namespace pandrel::screens::stamps {

PerforationLayout perforationLayout(QSizeF size) {
  PerforationLayout layout;
  const double w = size.width(), h = size.height();
  layout.radius = w / 48;
  layout.pitch = w / 15;
  const double d = layout.pitch;
  // Written as a negation so that a NaN pitch is caught along with zero and negative ones.
  if (!(d > 0)) return layout;
  for (double x = 0; x <= w; x += d) {
    layout.topAndBottom.emplace_back(x, 0);
    layout.topAndBottom.emplace_back(x, h);
  }
  if (d <= h - d) {
    // The corners already belong to the top and bottom rows, so the sides start one pitch in: 240
    // × 304 has pitch 16, and y runs from 16 to 288.
    for (double y = d; y <= h - d; y += d) {
      layout.sides.emplace_back(0, y);
      layout.sides.emplace_back(w, y);
    }
  }
  return layout;
}

void PerforatedStampPaper::paint(QPainter& painter, QSizeF size) const {
  const PerforationLayout layout = perforationLayout(size);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The bites erase only the paper, never what lies below it: the paper is punched in a layer.
  paintThroughLayer(painter, QRectF(QPointF(0, 0), size), 0, [&](QPainter& paper) {
    paper.fillRect(QRectF(QPointF(0, 0), size), color);
    paper.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    paper.setPen(Qt::NoPen);
    paper.setBrush(Qt::black);
    const double r = layout.radius;
    for (const auto* row : {&layout.topAndBottom, &layout.sides}) {
      for (const QPointF& centre : *row) paper.drawEllipse(centre, r, r);
    }
  });
  painter.restore();
}

QPainterPath InsetStampPanelShape::path(const QRectF& rect) const {
  const double x0 = rect.left() + inset, y0 = rect.top() + inset;
  const double x1 = rect.right() - inset, y1 = rect.bottom() - inset;
  // The factor that makes one cubic curve approximate a quarter circle; each arc is centred on a
  // corner of the inset rectangle, which makes it concave.
  const double r = radius, k = 0.5522847498307936 * r;
  QPainterPath p;
  p.moveTo(x0, y0 + r);
  p.cubicTo(x0 + k, y0 + r, x0 + r, y0 + k, x0 + r, y0);
  p.lineTo(x1 - r, y0);
  p.cubicTo(x1 - r, y0 + k, x1 - k, y0 + r, x1, y0 + r);
  p.lineTo(x1, y1 - r);
  p.cubicTo(x1 - k, y1 - r, x1 - r, y1 - k, x1 - r, y1);
  p.lineTo(x0 + r, y1);
  p.cubicTo(x0 + r, y1 - k, x0 + k, y1 - r, x0, y1 - r);
  p.closeSubpath();
  p.setFillRule(Qt::WindingFill);
  return p;
}

}  // namespace pandrel::screens::stamps
