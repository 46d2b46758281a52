// The one way the bubble renderers cast a soft shadow with QPainter: the shape is painted as an
// opaque mask, the mask is blurred (a Gaussian of standard deviation blur ÷ 2, approximated by three
// box passes), moved by the offset, tinted with the colour and composited under the painter's
// current clip. The shape itself is not drawn.
//
// Offsets follow the y-up convention of the bubble recipes: +y moves the shadow up in the finished
// image. Offset and blur are in the painter's user units (points), scaled by the painter's
// transform. Callers that draw in a y-down plane and want the recipe's look flip y themselves.
//
// Any thread that owns the painter may call it; each thread keeps its own working memory between
// calls, letting go of any buffer over 8 MB when a call returns.
#pragma once

#include <functional>

#include <QColor>
#include <QPainter>
#include <QPointF>

namespace pandrel::warp {

// `paintShape` draws the shape in opaque colour into a painter set up with the same transform as
// `painter` (antialiased). Nothing happens for a fully transparent colour.
void castShadow(QPainter& painter, const std::function<void(QPainter&)>& paintShape, QPointF offsetUp, double blur,
                const QColor& color);

// Blurs an 8-bit alpha image in place by three box passes each way that together approximate a
// Gaussian of standard deviation `sigma` pixels. Exposed for the tests.
void blurAlpha(QImage& alpha, double sigma);

}  // namespace pandrel::warp
