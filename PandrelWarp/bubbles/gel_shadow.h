// The one way the bubble renderers cast a soft shadow with QPainter: the shape is taken as an
// opaque mask (a path's antialiased coverage, or a drawing's alpha), the mask is blurred (a
// Gaussian of standard deviation blur ÷ 2, approximated by three box passes), moved by the offset,
// tinted with the colour and composited under the painter's current clip. The shape itself is not
// drawn. The fills of the bubble renderers are composited here too, the same way.
//
// Offsets follow the y-up convention of the bubble recipes: +y moves the shadow up in the finished
// image. Offset and blur are in the painter's user units (points), scaled by the painter's
// transform. Callers that draw in a y-down plane and want the recipe's look flip y themselves.
//
// Only the calling thread works: what is composited here goes straight into the image a painter
// paints when it is a premultiplied ARGB32 or RGBA8888 image without clip, opacity or composition
// mode (the common case), else into one layer drawn as one unscaled image. Paths are covered as
// the raster engine covers them (see path_coverage.h), but only along their runs of pixels.
//
// Any thread that owns the painter may call it; each thread keeps its own working memory between
// calls, letting go of any buffer over 8 MB when a call returns.
#pragma once

#include <functional>
#include <span>

#include <QBrush>
#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>

#include "bubbles/path_coverage.h"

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
// The same for the shape of a path (its fill rule, antialiased).
void castShadow(QPainter& painter, const QPainterPath& shape, QPointF offsetUp, double blur, const QColor& color,
                const QPainterPath* within = nullptr);

// Where shadows are computed, in user units; outlines are filled antialiased. With `leftOut`,
// paths (shapes and outlines alike, not drawings) lose those device columns (see ColumnStrip).
struct ShadowArea {
  const QPainterPath* within = nullptr;     // shadows land only inside it, as a clip path would let them
  const QPainterPath* coveredBy = nullptr;  // the caller fills it opaquely next: pixels it covers whole are left out
  ColumnStrip leftOut{};
};

// Several shadows of one shape, composited in order as castShadow would one after the other.
void castShadows(QPainter& painter, const std::function<void(QPainter&)>& paintShape, std::span<const ShadowCast> casts,
                 ShadowArea area = {});
void castShadows(QPainter& painter, const QPainterPath& shape, std::span<const ShadowCast> casts, ShadowArea area = {});

// Where a fill lands: with `within` only inside that outline, as a clip path would let it, with a
// `clipRect` (user units) only inside it, as an intersecting clip rectangle would, and without the
// `leftOut` device columns. With `partlyCoveredOnly`, only where the path covers pixels in part:
// all that shows of it when an opaque fill of the same path follows.
struct FillArea {
  const QPainterPath* within = nullptr;
  QRectF clipRect{};
  ColumnStrip leftOut{};
  bool partlyCoveredOnly = false;
};

// Fills `path` (its fill rule, antialiased) with a colour of any alpha on the calling thread, as
// fillPath would.
void fillTranslucent(QPainter& painter, const QPainterPath& path, const QColor& color, ColumnStrip leftOut = {});

// Fills `path` with `brush` on the calling thread, as fillPath would, within `area`. Brushes that
// paint one colour per row (a solid colour, a linear gradient running straight down) are
// composited here; any other is left to fillPath (which cannot leave columns out).
void fillWithin(QPainter& painter, const QPainterPath& path, const QBrush& brush, FillArea area = {});

// Shades the antialiased edge of `outline` with `color` at coverage × (1 − coverage): what filling
// everything outside the outline, clipped to the outline, leaves.
void shadeOutlineEdge(QPainter& painter, const QPainterPath& outline, const QColor& color, ColumnStrip leftOut = {});

// Device pixels per cell of the grid on which a shadow of `blurPixels` (its blur in device pixels)
// is blurred: shadows are computed on a grid coarser than the device's and sampled back smoothly.
int shadowGridCell(double blurPixels);
// How far, in device pixels, such a shadow can reach beyond the edge of its shape (before its
// offset): the reach of the blur's boxes on that grid, plus a cell for the edge and one for the
// sampling.
int shadowSpread(double blurPixels);

// Forgets the outlines' coverage kept on this thread from earlier calls: what a drawing fills and
// cuts to is worked out once and kept for its next calls, and a new drawing starts afresh.
void forgetKeptCoverage();

// Whether the calling thread's blends, blurs and mask spreading may take the processor's 256-bit
// vector instructions where it has them; they may unless told otherwise. The drawing is the same
// either way; for the tests.
void allowWideVectors(bool allowed);

// Blurs an 8-bit alpha image in place by three box passes each way that together approximate a
// Gaussian of standard deviation `sigma` pixels. Exposed for the tests.
void blurAlpha(QImage& alpha, double sigma);

}  // namespace pandrel::warp
