/*
 * Folds part of an image back from its paper, working out each measure afresh from progress, curl
 * side and scale. lift() eases the progress, and the crease, tilt, flap scale and shadows follow
 * from it, so they move together. paint() cuts the content at the crease with two masks sharing
 * one split and lays the pieces down from the paper upwards, later ones covering earlier ones.
 */
#include "stamps/sticker_peel_entrance.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <QLinearGradient>
#include <QPainter>
#include <QPolygonF>

#include "stamps/stamp_glyph_canvas.h"

namespace pandrel::screens::stamps {
namespace {

double clampedUnit(double v) { return v <= 0 ? 0 : std::min(v, 1.0); }

QColor black(double opacity) { return QColor::fromRgbF(0, 0, 0, static_cast<float>(std::clamp(opacity, 0.0, 1.0))); }
QColor white(double opacity) { return QColor::fromRgbF(1, 1, 1, static_cast<float>(std::clamp(opacity, 0.0, 1.0))); }

// The flap's shadow is soft and large, so it is blurred at a quarter of the device's resolution and
// drawn scaled up: a fraction of the cost, with no visible difference in a blur this wide.
constexpr double kFlapShadowResolution = 0.25;

void paintFlapShadow(QPainter& painter, const QPolygonF& outline, const StickerPeelEntrance::Shadow& shadow) {
  if (shadow.opacity <= 0) return;
  // Layer pixels per painter unit; the root of the determinant is the transform's mean linear
  // scale. A device ratio of 2 under a 1.5× transform gives 2 × 1.5 × 0.25 = 0.75.
  const double perUnit = std::max(painter.device()->devicePixelRatioF(), 1.0) *
                         std::sqrt(std::abs(painter.transform().determinant())) * kFlapShadowResolution;
  const QPolygonF moved = outline.translated(shadow.offset);
  // About four standard deviations of the blur, so the shadow fades out before the layer's edge
  // could cut it.
  const double reach = 2 * shadow.radius;
  const QRectF area = moved.boundingRect().adjusted(-reach, -reach, reach, reach);
  const QSize pixels(static_cast<int>(std::ceil(area.width() * perUnit)), static_cast<int>(std::ceil(area.height() * perUnit)));
  // Without a usable layer size only the shadow is dropped; the flap is still drawn.
  if (pixels.isEmpty() || pixels.width() > 4096 || pixels.height() > 4096) return;
  QImage layer(pixels, QImage::Format_ARGB32_Premultiplied);
  layer.fill(Qt::transparent);
  {
    // The scope ends this painter before the blur works on the layer.
    QPainter p(&layer);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(perUnit, perUnit);
    p.translate(-area.topLeft());
    p.setPen(Qt::NoPen);
    p.setBrush(black(shadow.opacity));
    p.drawPolygon(moved);
  }
  // A shadow's radius is about twice the blur's standard deviation, as the platform's shadows draw.
  blurImage(layer, shadow.radius * perUnit / 2);
  painter.save();
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(area, layer);
  painter.restore();
}

}  // namespace

QRectF StickerPeelRegionMask::path(const QRectF& rect) const {
  const double f = contactFraction <= 0 ? 0 : std::min(contactFraction, 1.0);
  const double split = rect.top() + f * rect.height();
  const bool top = curlFromTop == (region == StickerPeelRegion::flap);
  if (top) return {rect.left(), rect.top(), rect.width(), std::max(split - rect.top(), 0.0)};
  return {rect.left(), split, rect.width(), std::max(rect.bottom() - split, 0.0)};
}

double StickerPeelFlapShading::edgeThickness() const { return std::max(1.0, 1.5 * scale); }

// Expects the painter already turned and clipped to the flap. The gradient runs over the full
// height, so the crease shows a blend partway along it, not an end colour.
void StickerPeelFlapShading::paint(QPainter& painter, QSizeF size) const {
  const double h = size.height();
  QLinearGradient fill(0, 0, 0, h);
  fill.setColorAt(0, curlFromTop ? white(0.22 * liftAmount) : black(0.16 * liftAmount));
  fill.setColorAt(1, curlFromTop ? black(0.16 * liftAmount) : white(0.22 * liftAmount));
  painter.fillRect(QRectF(QPointF(0, 0), size), fill);
  const double t = edgeThickness();
  painter.fillRect(QRectF(0, curlFromTop ? 0 : h - t, size.width(), t),
                   QColor::fromRgbF(0.94f, 0.92f, 0.86f, static_cast<float>(std::clamp(0.86 * liftAmount, 0.0, 1.0))));
}

QRectF StickerPeelContactShadow::band(QSizeF size) const {
  const double h = size.height();
  const double f = clampedUnit(contactFraction);
  // At scale 1, lift 0.5 and h = 300 this is min(36, max(8, 11)) = 11. On a very low face the cap
  // wins over the floor.
  const double height = std::min(0.12 * h, std::max(8 * scale, 22 * scale * liftAmount));
  return {0, curlFromTop ? f * h : f * h - height, size.width(), height};
}

void StickerPeelContactShadow::paint(QPainter& painter, QSizeF size) const {
  const QRectF area = band(size);
  if (area.isEmpty()) return;
  QLinearGradient fill(area.topLeft(), area.bottomLeft());
  fill.setColorAt(0, curlFromTop ? black(opacity()) : black(0));
  fill.setColorAt(1, curlFromTop ? black(0) : black(opacity()));
  painter.fillRect(area, fill);
}

// Progress 0.25 gives 0.75² × 1.5 = 0.84375. The clamp matters because smoothstep turns back
// outside 0 … 1: at 1.3 it is 0.676.
double StickerPeelEntrance::lift() const {
  const double c = clampedUnit(progress);
  return smoothstep(1 - c);
}

double StickerPeelEntrance::contactFraction() const {
  const double l = lift();
  return curlFromTop ? kMaxContactFraction * l : 1 - kMaxContactFraction * l;
}

// v is negative above the crease and positive below it, so this sign keeps v·sin θ positive for
// either curl.
double StickerPeelEntrance::tiltDegrees() const { return (curlFromTop ? -kMaxTiltDegrees : kMaxTiltDegrees) * lift(); }

double StickerPeelEntrance::flapScale() const { return 1 + kMaxExtraFlapScale * lift(); }

StickerPeelEntrance::Shadow StickerPeelEntrance::flapShadow() const {
  const double l = lift();
  return {0.18 * l, std::max(16 * scale * l, 2.0), QPointF(0, (curlFromTop ? 10 : -10) * scale * l)};
}

double StickerPeelEntrance::pad(QSizeF size) const { return std::max(56 * scale, 0.36 * size.height()); }

QTransform StickerPeelEntrance::flapTransform(QSizeF size) const {
  const double ax = 0.5 * size.width();
  const double ay = contactFraction() * size.height();
  const double k = flapScale();
  const double theta = tiltDegrees() * std::numbers::pi / 180;
  // Tying d to the longer side keeps the flap's weight well above 0: at full lift it is at least 1
  // − 0.56 × 1.075 × sin 80° × 0.82, about 0.51. Raising those constants eats into that margin.
  const double d = std::max(size.width(), size.height()) / kPerspective;
  // About the crease's middle: (u, v) → (k u, k v cos θ) / (1 − k v sin θ / d). In Qt's row-vector
  // form the homogeneous weight is m13 x + m23 y + m33.
  const QTransform turn(k, 0, 0,                                  //
                        0, k * std::cos(theta), -k * std::sin(theta) / d,  //
                        0, 0, 1);
  // Applied left to right: the crease's middle goes to the origin, the flap turns there, and the
  // crease goes back.
  return QTransform::fromTranslate(-ax, -ay) * turn * QTransform::fromTranslate(ax, ay);
}

QPolygonF StickerPeelEntrance::flapOutline(QSizeF size) const {
  return flapTransform(size).map(QPolygonF(mask(StickerPeelRegion::flap).path(QRectF(QPointF(0, 0), size))));
}

void StickerPeelEntrance::paint(QPainter& painter, const QImage& content) const {
  const QSizeF size = content.deviceIndependentSize();
  const QRectF frame(QPointF(0, 0), size);
  if (!isPeeling()) {
    painter.drawImage(frame, content);
    return;
  }
  painter.save();
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);

  // The stuck part.
  painter.save();
  // Needs its own save and restore: a later IntersectClip can only narrow this clip, which would
  // leave nothing of the flap.
  painter.setClipRect(mask(StickerPeelRegion::stuck).path(frame), Qt::IntersectClip);
  painter.drawImage(frame, content);
  painter.restore();

  contactShadow().paint(painter, size);

  // The flap, its shadow first.
  paintFlapShadow(painter, flapOutline(size), flapShadow());
  const QRectF flap = mask(StickerPeelRegion::flap).path(frame);
  if (!flap.isEmpty()) {
    // The turn is set before the clip, so the clip rectangle is read in the content's flat
    // coordinates and turns with the flap.
    painter.setTransform(flapTransform(size), true);
    painter.setClipRect(flap, Qt::IntersectClip);
    painter.drawImage(frame, content);
    // The shading covers the flap's whole band, as the flap's mask cuts it.
    flapShading().paint(painter, size);
  }
  painter.restore();
}

}  // namespace pandrel::screens::stamps
