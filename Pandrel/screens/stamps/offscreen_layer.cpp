/*
 * Draws content into a transparent image in device pixels, then lays that image over the painter,
 * so composition modes used in `draw` cannot touch what is already painted.
 */
#include "stamps/offscreen_layer.h"

#include <cmath>

#include <QImage>
#include <QPaintDevice>
#include <QPainter>

namespace pandrel::screens::stamps {

void paintThroughLayer(QPainter& painter, const QRectF& bounds, int marginPixels,
                       const std::function<void(QPainter&)>& draw,
                       const std::function<void(QImage&, double pixelsPerUnit)>& finish) {
  const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  // Device pixels: the painter's transform already carries the device's pixel ratio.
  const QTransform toDevice = painter.deviceTransform();
  const QRect area = toDevice.mapRect(bounds).toAlignedRect().adjusted(-marginPixels, -marginPixels, marginPixels, marginPixels);
  constexpr int kLargest = 8192;
  if (area.isEmpty() || area.width() > kLargest || area.height() > kLargest) return;
  QImage layer(area.size(), QImage::Format_ARGB32_Premultiplied);
  layer.fill(Qt::transparent);
  {
    QPainter offscreen(&layer);
    offscreen.setRenderHints(painter.renderHints());
    // The device mapping applies first, then the shift: with the area at (100, 50), device point
    // (110, 60) lands on layer pixel (10, 10).
    offscreen.setTransform(toDevice * QTransform::fromTranslate(-area.x(), -area.y()));
    draw(offscreen);
  }
  // The determinant measures area, so its root is the mean scale: 2 × 8 gives 4.
  if (finish) finish(layer, std::sqrt(std::abs(toDevice.determinant())));
  layer.setDevicePixelRatio(dpr);
  painter.save();
  painter.resetTransform();
  // Resetting the transform keeps the device's ratio, hence the division.
  painter.drawImage(QPointF(area.topLeft()) / dpr, layer);
  painter.restore();
}

}  // namespace pandrel::screens::stamps
