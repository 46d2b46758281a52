/*
 * Paints a round avatar in three layers, back to front: a blurred shadow, the picture or an
 * initial on a gradient disc, then a translucent ring. The shadow goes through an offscreen layer
 * so that only it is blurred; the rest is drawn straight onto the caller's painter between save
 * and restore. The diameter sets the circle alone, while shadow, vignette, text and ring follow
 * the scale, so callers must keep the two in step.
 */
#include "stamps/cached_contact_avatar_view.h"

#include <cmath>

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include "stamps/offscreen_layer.h"
#include "stamps/stamp_glyph_canvas.h"
#include "stamps/stamp_text.h"

namespace pandrel::screens::stamps {
namespace {

const QColor kDiscTop(255, 174, 138);
const QColor kDiscBottom(200, 112, 86);

}  // namespace

void paintCachedContactAvatar(QPainter& painter, QPointF centre, const QImage& avatarImage, const QString& initial,
                              double diameter, double scale) {
  const double r = diameter / 2;
  const QRectF circle(centre.x() - r, centre.y() - r, diameter, diameter);
  QPainterPath disc;
  disc.addEllipse(circle);

  // The shadow: the circle's shape, darkened, blurred and moved down.
  const double shadowRadius = 5 * scale;
  const QRectF shadowCircle = circle.translated(0, 2 * scale);
  // The margin leaves room for the blur to fade out: at scale 1 and pixel ratio 2 it is 5 * 3 * 2
  // + 2 = 32.
  paintThroughLayer(
      painter, shadowCircle, static_cast<int>(std::ceil(shadowRadius * 3 * painter.device()->devicePixelRatioF())) + 2,
      [&](QPainter& layer) {
        layer.setRenderHint(QPainter::Antialiasing);
        layer.setPen(Qt::NoPen);
        layer.setBrush(QColor(0, 0, 0, qRound(0.32 * 255)));
        layer.drawEllipse(shadowCircle);
      },
      [shadowRadius](QImage& image, double pixelsPerUnit) { blurImage(image, shadowRadius * pixelsPerUnit); });

  painter.save();
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  if (!avatarImage.isNull()) {
    // Fills the circle, cropping the longer side, under a vignette darkening the rim.
    const QSizeF size = QSizeF(avatarImage.size()).scaled(circle.size(), Qt::KeepAspectRatioByExpanding);
    // Intersecting keeps a clip the caller has already set.
    painter.setClipPath(disc, Qt::IntersectClip);
    // A 200 by 100 picture in a 120 circle is drawn 240 by 120, losing 60 at each side.
    painter.drawImage(QRectF(centre.x() - size.width() / 2, centre.y() - size.height() / 2, size.width(), size.height()),
                      avatarImage);
    const double outer = 60 * scale;
    QRadialGradient vignette(centre, outer);
    // The scale cancels out: the darkening starts at 25 / 60, about 0.42 of the outer radius.
    vignette.setColorAt(std::min(25 * scale / outer, 1.0), Qt::transparent);
    vignette.setColorAt(1, QColor(0, 0, 0, qRound(0.18 * 255)));
    painter.fillPath(disc, vignette);
  } else {
    // The gradient spans the square's diagonal, so the pure end colours fall outside the disc.
    QLinearGradient fill(circle.topLeft(), circle.bottomRight());
    fill.setColorAt(0, kDiscTop);
    fill.setColorAt(1, kDiscBottom);
    painter.fillPath(disc, fill);
    drawStampText(painter, circle, initial, StampTextStyle{62 * scale, QFont::DemiBold, 0, Qt::white});
  }
  painter.restore();

  // The ring lies inside the edge: the circle inset by half the line's width, stroked.
  const double ringWidth = 2 * scale;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPen ring(QColor(255, 255, 255, qRound(0.34 * 255)), ringWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
  ring.setMiterLimit(10);
  painter.setPen(ring);
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(circle.adjusted(ringWidth / 2, ringWidth / 2, -ringWidth / 2, -ringWidth / 2));
  painter.restore();
}

}  // namespace pandrel::screens::stamps
