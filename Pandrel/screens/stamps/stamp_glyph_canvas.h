// The eight small engraved glyphs (stars, pairs of stick figures, smiling faces) on a stamp face's
// printed panel. At rest they are faint white marks; near the pointer each lights up with a pink sheen
// whose highlight follows the pointer's direction, and a soft glow. Positions come from a fixed table
// in the face's 240 × 304 design space, scaled to the canvas. Plain painting: any thread may draw
// with its own painter; the shared sheen colours are made once, thread-safely.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <QGradientStops>
#include <QPainterPath>
#include <QPointF>
#include <QSizeF>

class QImage;
class QPainter;

namespace pandrel::screens::stamps {

struct StampGlyph {
  std::string_view kind;  // "star", "people" or "smile"
  double x, y, size, rotationDegrees;  // design units; rotation clockwise on screen
};
std::span<const StampGlyph> stampGlyphs();

// One glyph placed on a canvas, with the pointer's effect on it.
struct GlyphLight {
  QPointF centre;
  double size = 0;         // the glyph's size, scaled by the canvas width only
  double intensity = 0;    // 0 (dark) … 1 (fully lit); 0 without a pointer
  QPointF sheenStart, sheenEnd;  // the sheen gradient's ends; both the centre without a pointer
  double glowRadius = 0;   // the glow's blur radius, at least 1
};
GlyphLight glyphLight(const StampGlyph& glyph, QSizeF canvas, std::optional<QPointF> pointer);

// The glyph outlines for a centre and a size. The star is a stroke path (never filled); the people
// and the smile are filled silhouettes (non-zero winding).
QPainterPath peoplePath(QPointF centre, double size);
QPainterPath starPath(QPointF centre, double size);
QPainterPath smilePath(QPointF centre, double size);

// The sheen's colours, evenly spaced: the brand accent at rising opacity, then light pinks.
const QGradientStops& sheenGradientStops();

// Draws every glyph on a canvas of `canvas` size at the painter's origin, lit by `pointer` (canvas
// coordinates). Glyphs of intensity 0 get only their faint base draw. Leaves the painter's state
// as it found it.
void drawGlyphs(QPainter& painter, QSizeF canvas, std::optional<QPointF> pointer);

// A Gaussian-like blur (three box passes) of a premultiplied ARGB image in place, `radius` pixels.
void blurImage(QImage& image, double radius);

}  // namespace pandrel::screens::stamps
