/*
 * Paints a fixed table of small glyphs, lit by how near the pointer is. For each table entry
 * `drawGlyphs` asks `glyphLight` for the placement, intensity and sheen line, builds the outline
 * with one of the path functions, and paints a faint white mark, then the glow, then the sheen.
 * Paths are built unrotated in canvas coordinates and the painter supplies the turn. The glow goes
 * through an offscreen layer that `blurImage` softens with repeated box blurs. The only shared
 * data are the constant tables and the gradient stops built on first use.
 */
#include "stamps/stamp_glyph_canvas.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPathStroker>

#include "stamps/offscreen_layer.h"

namespace pandrel::screens::stamps {
namespace {

constexpr double kDesignWidth = 240, kDesignHeight = 304;

constexpr std::array<StampGlyph, 8> kGlyphs{{
    {"star", 42, 78, 30, 15},
    {"people", 190, 62, 24, -20},
    {"smile", 184, 130, 32, 8},
    {"people", 54, 155, 20, 12},
    {"star", 200, 225, 26, -10},
    {"smile", 58, 248, 28, -15},
    {"people", 150, 270, 22, 25},
    {"star", 100, 92, 22, -25},
}};

// A glyph grid of its own mapped onto the canvas: (X, Y) ↦ centre + ((X, Y) − origin) × k.
struct GlyphGrid {
  // `origin` is the grid point that lands on `centre`. A star of size 26 has k = 26 / 260 = 0.1,
  // so its grid point (130, 16) lies 11.4 above the centre.
  QPointF centre, origin;
  double k;
  QPointF operator()(double x, double y) const { return centre + (QPointF(x, y) - origin) * k; }
};

// Qt measures the mitre limit from the join point in pen widths, half of the usual ratio of the
// mitre's length to the line width (10 here).
constexpr double kMiterLimit = 5;

// Turns a stroke into a fillable area. The winding rule keeps places where parts of the stroke
// overlap filled; the default odd-even rule would punch holes there.
QPainterPath outline(const QPainterPath& path, double width, Qt::PenCapStyle cap, Qt::PenJoinStyle join) {
  QPainterPathStroker stroker;
  stroker.setWidth(width);
  stroker.setCapStyle(cap);
  stroker.setJoinStyle(join);
  stroker.setMiterLimit(kMiterLimit);
  QPainterPath result = stroker.createStroke(path);
  result.setFillRule(Qt::WindingFill);
  return result;
}

QPen glyphPen(const QBrush& brush, double width) {
  QPen pen(brush, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  pen.setMiterLimit(kMiterLimit);
  return pen;
}

// The glow: `shape` filled, blurred by `radius` (in the painter's units) and laid over the painter at
// `opacity`, soft at any scale and under any turn of the painter.
void drawGlow(QPainter& painter, const QPainterPath& shape, const QBrush& brush, double radius, double opacity) {
  const double dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  // The root of the determinant is the transform's scale without its rotation: doubling both axes
  // gives a determinant of 4, hence 2, at any angle.
  const double pixelsPerUnit = std::sqrt(std::abs(painter.combinedTransform().determinant())) * dpr;
  painter.save();
  painter.setOpacity(opacity);
  // The pixel count is three blur radii, rounded up, plus one, since a Gaussian has almost faded
  // out at three deviations. The blur callback converts the radius with the layer's own scale.
  paintThroughLayer(
      painter, shape.boundingRect(), static_cast<int>(std::ceil(3 * radius * pixelsPerUnit)) + 1,
      [&](QPainter& layer) { layer.fillPath(shape, brush); },
      [&](QImage& layer, double perUnit) { blurImage(layer, radius * perUnit); });
  painter.restore();
}

// One pass of a box blur of half-width `r` along rows (or columns), pixels beyond the edge clear.
void boxBlurLines(QImage& image, int r, bool alongRows) {
  // Keeps a running sum, so the cost per pixel doesn't grow with `r`. The line is copied first
  // because results overwrite pixels that the window must still subtract. Dividing by the full
  // window even at the ends is what makes outside pixels count as clear: with r = 1, the values 0,
  // 255, 0 become 85, 85, 85. Expects 32-bit premultiplied pixels; averaging unpremultiplied ones
  // would bleed the colour of clear pixels.
  const int lines = alongRows ? image.height() : image.width();
  const int length = alongRows ? image.width() : image.height();
  const int window = 2 * r + 1;
  std::vector<QRgb> source(static_cast<std::size_t>(length));
  for (int line = 0; line < lines; ++line) {
    auto pixel = [&](int i) -> QRgb& {
      return alongRows ? reinterpret_cast<QRgb*>(image.scanLine(line))[i] : reinterpret_cast<QRgb*>(image.scanLine(i))[line];
    };
    for (int i = 0; i < length; ++i) source[static_cast<std::size_t>(i)] = pixel(i);
    std::array<long, 4> sum{};
    auto add = [&](int i, int sign) {
      if (i < 0 || i >= length) return;
      const QRgb p = source[static_cast<std::size_t>(i)];
      sum[0] += sign * qAlpha(p);
      sum[1] += sign * qRed(p);
      sum[2] += sign * qGreen(p);
      sum[3] += sign * qBlue(p);
    };
    // Primes the sum with all but the last pixel of the first window; the loop adds i + r before
    // writing and drops i − r after.
    for (int i = -r; i < r; ++i) add(i, 1);
    for (int i = 0; i < length; ++i) {
      add(i + r, 1);
      auto mean = [&](long s) { return static_cast<int>((s + window / 2) / window); };
      pixel(i) = qRgba(mean(sum[1]), mean(sum[2]), mean(sum[3]), mean(sum[0]));
      add(i - r, -1);
    }
  }
}

}  // namespace

std::span<const StampGlyph> stampGlyphs() { return kGlyphs; }

GlyphLight glyphLight(const StampGlyph& glyph, QSizeF canvas, std::optional<QPointF> pointer) {
  // Positions stretch with both axes, but the size follows the width alone, so a canvas of other
  // proportions moves the glyphs without distorting them.
  const double sx = canvas.width() / kDesignWidth, sy = canvas.height() / kDesignHeight;
  GlyphLight light;
  light.centre = QPointF(glyph.x * sx, glyph.y * sy);
  light.size = glyph.size * sx;
  const double s = light.size;
  QPointF direction(0, 0);
  double distance = 0;
  if (pointer) {
    direction = *pointer - light.centre;
    distance = std::hypot(direction.x(), direction.y());
    // Full light within `inner`, fading to none across `falloff`. On a 240-wide canvas a glyph of
    // size 30 has inner 97.5 and falloff 67.5; a pointer 131.25 away gives v = 0.5 and intensity
    // 0.5^1.35 ≈ 0.39. The falloff test avoids dividing by zero on a canvas of no width.
    const double inner = std::max(70 * sx, 3.25 * s);
    const double falloff = std::max(54 * sx, 2.25 * s);
    const double beyond = std::max(distance - inner, 0.0);
    const double v = beyond == 0 ? 0 : (falloff > 0 ? beyond / falloff : 1);
    light.intensity = std::pow(std::clamp(1 - v, 0.0, 1.0), 1.35);
  }
  // Dividing by at least 1 keeps a pointer exactly on the centre, or none at all, from dividing by
  // zero; `u` is then zero and both sheen ends fall on the centre.
  const QPointF u = direction / std::max(distance, 1.0);
  const double length = std::max(0.92 * s, 18.0);
  // `q` is `u` turned by about 55° clockwise on screen. The sheen runs along it, with both ends
  // shifted towards the pointer. For a pointer to the right and s = 30, length is 27.6 and the
  // ends lie at about (−6.3, −22.6) and (25.7, 22.6) from the centre.
  const QPointF q(0.58 * u.x() - 0.82 * u.y(), 0.82 * u.x() + 0.58 * u.y());
  light.sheenStart = light.centre - length * q + 0.35 * length * u;
  light.sheenEnd = light.centre + length * q + 0.35 * length * u;
  light.glowRadius = std::max(0.18 * s, 1.0);
  return light;
}

QPainterPath peoplePath(QPointF centre, double size) {
  const GlyphGrid at{centre, QPointF(160, 160), size / 320};
  static constexpr std::array<std::array<double, 4>, 10> kStrokes{{
      {94, 107, 94, 199}, {58, 273, 94, 199}, {130, 273, 94, 199}, {22, 135, 94, 125}, {156, 135, 94, 125},
      {226, 107, 226, 199}, {190, 273, 226, 199}, {262, 273, 226, 199}, {164, 135, 226, 125}, {298, 135, 226, 125},
  }};
  QPainterPath path;
  for (const auto& s : kStrokes) {
    path.moveTo(at(s[0], s[1]));
    path.lineTo(at(s[2], s[3]));
  }
  for (const QPointF head : {QPointF(94, 75), QPointF(226, 75)}) {
    const QPointF c = at(head.x(), head.y());
    // Stroked 40 wide, a circle of radius 28 becomes a ring from 8 to 48, which leaves a hole for
    // the discs of radius 20 below to cover.
    const double r = 28 * at.k;
    path.addEllipse(c, r, r);
    path.moveTo(c);
    path.lineTo(c);
  }
  QPainterPath silhouette = outline(path, 40 * at.k, Qt::RoundCap, Qt::RoundJoin);
  // The zero-length segments' round dots fill the heads' middles; they are added as discs of the
  // stroke's width too, so the heads are solid whether or not the stroker keeps such segments.
  for (const QPointF head : {QPointF(94, 75), QPointF(226, 75)}) silhouette.addEllipse(at(head.x(), head.y()), 20 * at.k, 20 * at.k);
  silhouette.setFillRule(Qt::WindingFill);
  return silhouette;
}

QPainterPath starPath(QPointF centre, double size) {
  const GlyphGrid at{centre, QPointF(130, 130), size / 260};
  QPainterPath path;
  // One open line through five points, crossing itself and ending where it began. The callers'
  // round caps meet there, so the tip looks like the other joins.
  path.moveTo(at(130, 16));
  for (const QPointF p : {QPointF(196, 244), QPointF(18, 62), QPointF(242, 92), QPointF(36, 238), QPointF(130, 16)}) {
    path.lineTo(at(p.x(), p.y()));
  }
  return path;
}

QPainterPath smilePath(QPointF centre, double size) {
  const GlyphGrid at{centre, QPointF(200, 150), size / 400};
  QPainterPath eyes;
  eyes.moveTo(at(110, 118));
  eyes.quadTo(at(135, 76), at(162, 116));
  eyes.moveTo(at(238, 108));
  eyes.quadTo(at(263, 66), at(290, 106));
  // The eyes are widened before the mouth joins the path, so the mouth keeps its exact contour and
  // is not stroked.
  QPainterPath path = outline(eyes, 30 * at.k, Qt::RoundCap, Qt::MiterJoin);
  // The mouth, a crescent: each row is the end point, then the two control points.
  static constexpr std::array<std::array<double, 6>, 10> kMouth{{
      {160, 229, 84, 188, 117, 216}, {241, 229, 187, 237, 214, 237}, {337, 152, 284, 216, 317, 188},
      {335, 123, 344, 140, 343, 130}, {307, 127, 327, 116, 315, 117}, {233, 176, 289, 149, 264, 166},
      {168, 176, 212, 183, 189, 183}, {94, 127, 137, 166, 112, 149}, {66, 123, 86, 117, 74, 116},
      {64, 152, 58, 130, 57, 140},
  }};
  path.moveTo(at(64, 152));
  // Each curve starts at the previous row's end point, so row order matters; the last row returns
  // to the starting point (64, 152).
  for (const auto& c : kMouth) path.cubicTo(at(c[2], c[3]), at(c[4], c[5]), at(c[0], c[1]));
  path.closeSubpath();
  path.setFillRule(Qt::WindingFill);
  return path;
}

const QGradientStops& sheenGradientStops() {
  static const QGradientStops stops = [] {
    const QColor accent(244, 19, 132);
    const std::array<QColor, 6> colors{
        QColor(accent.red(), accent.green(), accent.blue(), qRound(0.34 * 255)),
        QColor(accent.red(), accent.green(), accent.blue(), qRound(0.58 * 255)),
        QColor(accent.red(), accent.green(), accent.blue(), qRound(0.82 * 255)),
        accent,
        QColor::fromRgbF(1.0F, 0.48F, 0.73F),
        QColor::fromRgbF(1.0F, 0.82F, 0.90F),
    };
    QGradientStops result;
    // The divisor is the number of colours less one, putting the stops at 0, 0.2 … 1. It must
    // change with the list.
    for (std::size_t i = 0; i < colors.size(); ++i) result.append({static_cast<double>(i) / 5, colors[i]});
    return result;
  }();
  return stops;
}

void drawGlyphs(QPainter& painter, QSizeF canvas, std::optional<QPointF> pointer) {
  // `setOpacity` replaces the current value instead of multiplying it, so the caller's opacity is
  // kept here and worked into each draw.
  const double baseOpacity = painter.opacity();
  for (const StampGlyph& glyph : kGlyphs) {
    const GlyphLight light = glyphLight(glyph, canvas, pointer);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Turns the glyph about its own centre; without the translations it would swing around the
    // canvas origin.
    painter.translate(light.centre);
    painter.rotate(glyph.rotationDegrees);
    painter.translate(-light.centre);

    QLinearGradient sheen(light.sheenStart, light.sheenEnd);
    sheen.setStops(sheenGradientStops());
    const bool stroked = glyph.kind == "star";
    const double lineWidth = light.size * 28 / 260;
    // A kind other than "star" or "people" is drawn as the smile.
    const QPainterPath path = stroked ? starPath(light.centre, light.size)
                              : glyph.kind == "people" ? peoplePath(light.centre, light.size)
                                                       : smilePath(light.centre, light.size);
    painter.setOpacity(baseOpacity * 0.07);
    if (stroked) {
      painter.strokePath(path, glyphPen(Qt::white, lineWidth));
    } else {
      painter.fillPath(path, Qt::white);
    }
    if (light.intensity > 0) {
      // Filling the star's path would flood its inside, so its glow comes from a band 1.8 times
      // the line width. The other shapes are already silhouettes.
      const QPainterPath glowShape = stroked ? outline(path, 1.8 * lineWidth, Qt::RoundCap, Qt::RoundJoin) : path;
      drawGlow(painter, glowShape, sheen, light.glowRadius, baseOpacity * 0.22 * light.intensity);
      painter.setOpacity(baseOpacity * 0.92 * light.intensity);
      if (stroked) {
        painter.strokePath(path, glyphPen(sheen, lineWidth));
      } else {
        painter.fillPath(path, sheen);
      }
    }
    painter.restore();
  }
}

void blurImage(QImage& image, double radius) {
  if (radius <= 0 || image.isNull()) return;
  if (image.format() != QImage::Format_ARGB32_Premultiplied) image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  // Three box passes whose widths together give a Gaussian of standard deviation `radius`.
  constexpr int kPasses = 3;
  const double sigma = radius;
  // Box widths must be odd to have a centre pixel, so the ideal width is bracketed by two odd ones
  // and `lowerCount` passes use the smaller. Radius 2.7 gives an ideal of 5.49, widths 5 and 7,
  // and a count of 2.36 rounded to 2: half-widths 2, 2 and 3.
  int lower = static_cast<int>(std::floor(std::sqrt(12 * sigma * sigma / kPasses + 1)));
  if (lower % 2 == 0) --lower;
  const int upper = lower + 2;
  const int lowerCount = static_cast<int>(std::lround((12 * sigma * sigma - kPasses * lower * lower - 4.0 * kPasses * lower - 3 * kPasses) /
                                                      (-4.0 * lower - 4)));
  for (int pass = 0; pass < kPasses; ++pass) {
    const int r = ((pass < lowerCount ? lower : upper) - 1) / 2;
    // A box of width 1 changes nothing. At radius 0.5 all three passes are skipped and the image
    // stays sharp.
    if (r <= 0) continue;
    boxBlurLines(image, r, true);
    boxBlurLines(image, r, false);
  }
}

}  // namespace pandrel::screens::stamps
