#include "bubbles/gel_bubble_renderer.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include <QLinearGradient>
#include <QPainterPathStroker>

#include "bubbles/gel_shadow.h"
#include "core/message_bubble_geometry.h"

namespace pandrel::warp {

namespace {

using Metrics = GelBubbleMetrics;

BubbleRect toBubbleRect(QRectF r) { return {r.x(), r.y(), r.width(), r.height()}; }

bool hasArea(QRectF r) { return r.width() > 0 && r.height() > 0; }

// The flatness QPainter asks of a pen's outline under `transform`: a tenth of a device pixel.
double curveThreshold(const QTransform& transform) {
  const double scale = std::sqrt(std::abs(transform.determinant()));
  return scale > 0 ? 1 / (10 * scale) : 0.25;
}

// The box around a subpath's points (its control points bound its curves) and the signed area of
// the polygon through its on-curve points, whose sign says which way the subpath winds (positive:
// clockwise on the screen).
struct SubpathShape {
  QRectF box;
  double area = 0;
};
SubpathShape subpathShape(const QPainterPath& path, int from, int to) {
  double left = path.elementAt(from).x, right = left, top = path.elementAt(from).y, bottom = top;
  double twiceArea = 0;
  QPointF first, previous;
  for (int i = from; i < to; ++i) {
    const int onCurve = path.elementAt(i).type == QPainterPath::CurveToElement ? std::min(i + 2, to - 1) : i;
    for (int j = i; j <= onCurve; ++j) {
      const QPainterPath::Element e = path.elementAt(j);
      left = std::min(left, e.x);
      right = std::max(right, e.x);
      top = std::min(top, e.y);
      bottom = std::max(bottom, e.y);
    }
    const QPointF p = path.elementAt(onCurve);
    if (i == from) {
      first = p;
    } else {
      twiceArea += previous.x() * p.y() - p.x() * previous.y();
    }
    previous = p;
    i = onCurve;
  }
  twiceArea += previous.x() * first.y() - first.x() * previous.y();
  return {QRectF(QPointF(left, top), QPointF(right, bottom)), twiceArea / 2};
}

// A closed outline's stroke as seen from inside the outline. The stroke of a closed subpath is its
// outer side and its inner side; inside the outline only the inner side shapes the band, the outer
// one lying wholly outside. The outer side is put as a rectangle around it, winding the same way:
// every pixel the outline touches gets the same winding, so the same coverage, and far fewer edge
// pixels are left to work out. Any other stroke comes back as it is.
QPainterPath insideOfStroke(const QPainterPath& stroke) {
  const int count = stroke.elementCount();
  int second = -1;
  for (int i = 1; i < count; ++i) {
    if (stroke.elementAt(i).type != QPainterPath::MoveToElement) continue;
    if (second >= 0) return stroke;  // more than two sides
    second = i;
  }
  if (second < 0) return stroke;
  const SubpathShape outer = subpathShape(stroke, 0, second);
  const SubpathShape inner = subpathShape(stroke, second, count);
  if (outer.area == 0 || !outer.box.contains(inner.box)) return stroke;
  const QRectF box = outer.box.adjusted(-1, -1, 1, 1);
  QPainterPath inside;
  inside.setFillRule(stroke.fillRule());
  inside.moveTo(box.topLeft());
  if (outer.area > 0) {
    inside.lineTo(box.topRight());
    inside.lineTo(box.bottomRight());
    inside.lineTo(box.bottomLeft());
  } else {
    inside.lineTo(box.bottomLeft());
    inside.lineTo(box.bottomRight());
    inside.lineTo(box.topRight());
  }
  inside.closeSubpath();
  for (int i = second; i < count; ++i) {
    const QPainterPath::Element e = stroke.elementAt(i);
    switch (e.type) {
      case QPainterPath::MoveToElement: inside.moveTo(e); break;
      case QPainterPath::LineToElement: inside.lineTo(e); break;
      case QPainterPath::CurveToElement:
        if (i + 2 < count) inside.cubicTo(e, stroke.elementAt(i + 1), stroke.elementAt(i + 2));
        i += 2;
        break;
      case QPainterPath::CurveToDataElement: break;
    }
  }
  return inside;
}

void paint(QPainter& painter, const QPainterPath& outline, const std::optional<QPainterPath>& sheenPath, QRectF bounds,
           const GelBubbleSpec& spec, double s, bool flipsShadowOffsets, ColumnStrip leftOut) {
  const double sign = flipsShadowOffsets ? -1 : 1;
  // Every layer is composited by the shadow functions on this thread; the painter's own fills serve
  // only brushes they cannot composite. The outline's coverage is worked out once for all of them.
  forgetKeptCoverage();
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);

  // The shadow casts: the outline filled with the bottom colour, each with its own shadow. An opaque
  // fill hides everything under it, so the first of two casts need not fill, and both shadows then
  // go down as one layer; and what the opaque body gradient next covers whole need not be filled.
  const bool opaqueBody = spec.baseTop.alpha >= 1 && spec.baseBottom.alpha >= 1;
  std::vector<ShadowCast> casts;
  auto cast = [&](const GelBubbleColor& shadowColor, double drop, double blur, bool fills) {
    casts.push_back({QPointF(0, drop * s * sign), blur * Metrics::shadowBlurPerRadius * s, toQColor(shadowColor)});
    if (!fills) return;
    const QColor fill = toQColor(spec.baseBottom);
    castShadows(painter, outline, casts, {.coveredBy = fill.alpha() == 255 ? &outline : nullptr, .leftOut = leftOut});
    casts.clear();
    if (fill.alpha() != 0) {
      fillWithin(painter, outline, fill, {.leftOut = leftOut, .partlyCoveredOnly = opaqueBody});
    }
  };
  if (spec.bloom) cast(*spec.bloom, spec.bloomDrop, spec.bloomRadius, !spec.contactShadow || spec.baseBottom.alpha < 1);
  if (spec.contactShadow) cast(*spec.contactShadow, Metrics::contactDrop, Metrics::contactRadius, true);

  // Body gradient, then the inner light: the shadow of an opaque frame around the outline (even-odd)
  // that falls inside the outline along the rim; the frame itself, clipped to the outline, only
  // darkens the outline's antialiased edge.
  QLinearGradient body(0, bounds.top(), 0, bounds.bottom());
  body.setColorAt(0, toQColor(spec.baseTop));
  body.setColorAt(1, toQColor(spec.baseBottom));
  fillWithin(painter, outline, body, {.leftOut = leftOut});
  QPainterPath frame;
  frame.setFillRule(Qt::OddEvenFill);
  frame.addRect(bounds.adjusted(-bounds.width(), -bounds.height(), bounds.width(), bounds.height()));
  frame.addPath(outline);
  const ShadowCast innerLight{QPointF(0, -spec.innerLightRise * s * sign), spec.innerLightRadius * 2 * s,
                              toQColor(spec.innerLight)};
  castShadows(painter, frame, std::span<const ShadowCast>(&innerLight, 1), {.within = &outline, .leftOut = leftOut});
  shadeOutlineEdge(painter, outline, Qt::black, leftOut);

  // Sheen band, from the top edge down to a fraction of the reference body height; below the band
  // the gradient is transparent, so only the band's rows are filled.
  if (sheenPath && spec.sheen > 0) {
    const double h = std::min(MessageBubbleGeometry::referenceBodyHeight * s, bounds.height()) * spec.sheenFadeEnd;
    QLinearGradient sheen(0, bounds.top(), 0, bounds.top() + h);
    auto white = [](double alpha) { return QColor::fromRgbF(1, 1, 1, static_cast<float>(alpha)); };
    sheen.setColorAt(0, white(spec.sheen));
    sheen.setColorAt(0.75, white(0.5 * spec.sheen));
    sheen.setColorAt(0.96, white(0.22 * spec.sheen));
    sheen.setColorAt(1, white(0));
    fillWithin(painter, *sheenPath, sheen,
               {.clipRect = QRectF(bounds.left() - 1, bounds.top() - 1, bounds.width() + 2, h + 2), .leftOut = leftOut});
  }

  // Rim: a band rimWidth × s wide just inside the edge.
  QPainterPathStroker stroker;
  stroker.setWidth(2 * Metrics::rimWidth * s);
  QLinearGradient rim(0, bounds.top(), 0, bounds.bottom());
  rim.setColorAt(0, toQColor(spec.rimTop));
  rim.setColorAt(0.5, QColor(0, 0, 0, 0));
  rim.setColorAt(1, toQColor(spec.rimBottom));
  fillWithin(painter, insideOfStroke(stroker.createStroke(outline)), rim, {.within = &outline, .leftOut = leftOut});

  // Edge line, stroked as QPainter strokes with a pen of this width.
  QPainterPathStroker edge;
  edge.setWidth(Metrics::edgeWidth * s);
  edge.setCurveThreshold(curveThreshold(painter.transform()));
  fillTranslucent(painter, edge.createStroke(outline), toQColor(spec.edge), leftOut);
  painter.restore();
}

}  // namespace

QColor toQColor(const GelBubbleColor& c) {
  return QColor::fromRgbF(static_cast<float>(c.red / 255), static_cast<float>(c.green / 255),
                          static_cast<float>(c.blue / 255), static_cast<float>(c.alpha));
}

QPainterPath toPainterPath(const BubblePath& path) {
  QPainterPath out;
  for (const BubblePathElement& e : path.elements()) {
    const auto at = [&e](int i) { return QPointF(e.points[i].x, e.points[i].y); };
    switch (e.kind) {
      case BubblePathElement::Kind::move: out.moveTo(at(0)); break;
      case BubblePathElement::Kind::line: out.lineTo(at(0)); break;
      case BubblePathElement::Kind::cubic: out.cubicTo(at(0), at(1), at(2)); break;
      case BubblePathElement::Kind::close: out.closeSubpath(); break;
    }
  }
  return out;
}

void GelBubbleRenderer::draw(QPainter& painter, QRectF bodyRect, bool isFromMe, std::optional<GelBubbleTone> tone,
                             bool showsTail, double scale, bool flipsShadowOffsets, ColumnStrip leftOut) {
  if (!hasArea(bodyRect)) return;
  const QRectF sheenRect = bodyRect.adjusted(Metrics::sheenInsetX * scale, Metrics::sheenInsetTop * scale,
                                             -Metrics::sheenInsetX * scale, -Metrics::sheenInsetTop * scale);
  const QPainterPath outline =
      toPainterPath(MessageBubbleGeometry::combinedPath(toBubbleRect(bodyRect), isFromMe, showsTail, scale));
  std::optional<QPainterPath> sheenPath;
  if (hasArea(sheenRect)) {
    sheenPath = toPainterPath(MessageBubbleGeometry::combinedPath(toBubbleRect(sheenRect), isFromMe, false, scale));
  }
  const GelBubbleSpec& spec = gelBubbleSpec(tone.value_or(gelBubbleToneForSender(isFromMe)));
  paint(painter, outline, sheenPath, bodyRect, spec, scale, flipsShadowOffsets, leftOut);
}

void GelBubbleRenderer::draw(QPainter& painter, const QPainterPath& outline, QRectF bounds, GelBubbleTone tone,
                             double scale, bool flipsShadowOffsets) {
  if (!hasArea(bounds)) return;
  paint(painter, outline, outline, bounds, gelBubbleSpec(tone), scale, flipsShadowOffsets, {});
}

double GelBubbleRenderer::uniformInset(double scale, double pixelsPerPoint) {
  // The farthest any preset's blurs carry, in points (all shadows move only up or down).
  const double pixels = scale * pixelsPerPoint;
  int spread = shadowSpread(Metrics::contactRadius * Metrics::shadowBlurPerRadius * pixels);
  for (GelBubbleTone tone : kAllGelBubbleTones) {
    const GelBubbleSpec& spec = gelBubbleSpec(tone);
    spread = std::max({spread, shadowSpread(spec.innerLightRadius * 2 * pixels),
                       shadowSpread(spec.bloomRadius * Metrics::shadowBlurPerRadius * pixels)});
  }
  // The corners of the sheen sit a little further in than the outline's.
  const double corner = std::max(MessageBubbleGeometry::referenceCornerExtent + Metrics::sheenInsetX,
                                 MessageBubbleGeometry::referenceTailWidth);
  return corner * scale + spread / pixelsPerPoint + 1;
}

int GelBubbleRenderer::columnPeriod(GelBubbleTone tone, double scale, double pixelsPerPoint) {
  const GelBubbleSpec& spec = gelBubbleSpec(tone);
  const double pixels = scale * pixelsPerPoint;
  int period = shadowGridCell(spec.innerLightRadius * 2 * pixels);
  if (spec.bloom) period = std::lcm(period, shadowGridCell(spec.bloomRadius * Metrics::shadowBlurPerRadius * pixels));
  if (spec.contactShadow) {
    period = std::lcm(period, shadowGridCell(Metrics::contactRadius * Metrics::shadowBlurPerRadius * pixels));
  }
  return period;
}

}  // namespace pandrel::warp
