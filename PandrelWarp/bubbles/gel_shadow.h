// The one way the bubble renderers cast a soft shadow with QPainter: the shape is painted as an
// opaque mask, the mask is blurred (a Gaussian of standard deviation blur ÷ 2, approximated by three
// box passes), moved by the offset, tinted with the colour and composited under the painter's
// current clip. The shape itself is not drawn.
//
// Offsets follow the y-up convention of the bubble recipes: +y moves the shadow up in the finished
// image. Offset and blur are in the painter's user units (points), scaled by the painter's
// transform. Callers that draw in a y-down plane and want the recipe's look flip y themselves.
//
// Only the calling thread works: the shadows are composited into one layer here and drawn as one
// unscaled image, since QPainter's raster engine hands scaled, path-clipped and translucent fills
// to worker threads, whose hand-overs cost more than the drawing. Painters on
// Format_ARGB32_Premultiplied images take the engine's fastest paths.
//
// Any thread that owns the painter may call it; each thread keeps its own working memory between
// calls, letting go of any buffer over 8 MB when a call returns.
#pragma once

#include <functional>
#include <span>

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>

namespace pandrel::warp {

struct ShadowCast {
  QPointF offsetUp;
  double blur = 0;
  QColor color;
};

// `paintShape` draws the shape in opaque colour into a painter set up with the same transform as
// `painter` (antialiased). A fully transparent colour casts nothing. With `within`, the shadow
// lands only inside that outline (antialiased, user units), as a clip path would let it, without
// setting one.
void castShadow(QPainter& painter, const std::function<void(QPainter&)>& paintShape, QPointF offsetUp, double blur,
                const QColor& color, const QPainterPath* within = nullptr);

// Where shadows are computed, in user units; outlines are filled antialiased.
struct ShadowArea {
  const QPainterPath* within = nullptr;     // shadows land only inside it, as a clip path would let them
  const QPainterPath* coveredBy = nullptr;  // the caller fills it opaquely next: pixels it covers whole are left out
};

// Several shadows of one shape, composited in order as castShadow would one after the other.
void castShadows(QPainter& painter, const std::function<void(QPainter&)>& paintShape, std::span<const ShadowCast> casts,
                 ShadowArea area = {});

// Fills `path` (non-zero winding, antialiased) with a colour of any alpha on the calling thread, as
// fillPath would.
void fillTranslucent(QPainter& painter, const QPainterPath& path, const QColor& color);

// Fills `path` with `brush` on the calling thread, as fillPath would, and with `within` only inside
// that outline, as a clip path would let it. Brushes that paint one colour per row (a solid colour,
// a linear gradient running straight down) are composited here; any other is left to fillPath.
void fillWithin(QPainter& painter, const QPainterPath& path, const QBrush& brush, const QPainterPath* within);

// Shades the antialiased edge of `outline` with `color` at coverage × (1 − coverage): what filling
// everything outside the outline, clipped to the outline, leaves.
void shadeOutlineEdge(QPainter& painter, const QPainterPath& outline, const QColor& color);

// Blurs an 8-bit alpha image in place by three box passes each way that together approximate a
// Gaussian of standard deviation `sigma` pixels. Exposed for the tests.
void blurAlpha(QImage& alpha, double sigma);

}  // namespace pandrel::warp
