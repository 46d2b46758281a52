// Drawing that needs a layer of its own (erasing with destination-out, blurring) goes through a
// transparent image in device pixels, laid over the painter afterwards; the layer follows the
// painter's transform and device pixel ratio, so the result is as sharp as direct drawing.
#pragma once

#include <functional>

#include <QRectF>

class QImage;
class QPainter;

namespace pandrel::screens::stamps {

// Paints `draw` (in the painter's current coordinates) into a transparent layer covering `bounds`,
// grown by `marginPixels` device pixels on every side; `finish`, when given, then works on the layer
// with the number of device pixels per unit of the painter's coordinates; last the layer is drawn
// over the painter at its current opacity and composition mode. Nothing happens for an empty or
// unreasonably large (over 8192 pixels a side) layer.
void paintThroughLayer(QPainter& painter, const QRectF& bounds, int marginPixels,
                       const std::function<void(QPainter&)>& draw,
                       const std::function<void(QImage&, double pixelsPerUnit)>& finish = {});

}  // namespace pandrel::screens::stamps
