/*
 * Builds three glyphs as filled outlines scaled from fixed design coordinates to a given
 * rectangle. The people and the smile's eyes start as centre lines that stroked turns into
 * outlines; the star and the mouth are drawn as outlines directly. The people keep their
 * proportions, while the star and the smile stretch with the rectangle.
 */
#include "shared_card_glyphs.h"

#include <QtGui/QPainterPathStroker>

#include <algorithm>
#include <array>

namespace pandrel::sharedcard {
namespace {

struct Segment {
  QPointF start, end;
};

// Each figure: the body, two legs meeting at the hip, two arms meeting below the shoulders.
const std::array<Segment, 10>& peopleSegments() {
  // Coordinates in a 320 x 320 square. The two figures mirror each other about x = 160, so an x of
  // 94 pairs with 226.
  static const std::array<Segment, 10> segments = {{
      {{94, 107}, {94, 199}},
      {{58, 273}, {94, 199}},
      {{130, 273}, {94, 199}},
      {{22, 135}, {94, 125}},
      {{156, 135}, {94, 125}},
      {{226, 107}, {226, 199}},
      {{190, 273}, {226, 199}},
      {{262, 273}, {226, 199}},
      {{164, 135}, {226, 125}},
      {{298, 135}, {226, 125}},
  }};
  return segments;
}

const std::array<QPointF, 2>& peopleHeads() {
  static const std::array<QPointF, 2> heads = {{{94, 75}, {226, 75}}};
  return heads;
}

QPainterPath stroked(const QPainterPath& path, qreal width, Qt::PenJoinStyle join) {
  QPainterPathStroker stroker;
  stroker.setWidth(width);
  stroker.setCapStyle(Qt::RoundCap);
  stroker.setJoinStyle(join);
  stroker.setMiterLimit(10);
  QPainterPath outline = stroker.createStroke(path);
  // Strokes overlap where limbs meet. Winding fill keeps those overlaps solid, where the odd-even
  // rule could leave holes.
  outline.setFillRule(Qt::WindingFill);
  return outline;
}

}  // namespace

QPainterPath PandrelPeopleGlyph::path(const QRectF& rect) {
  // The shorter side sets one scale for both axes and the square is centred: a 640 x 320 rectangle
  // gives s = 1 and a left margin of 160.
  const qreal s = std::min(rect.width(), rect.height()) / 320;
  const QPointF origin(rect.center().x() - 160 * s, rect.center().y() - 160 * s);
  auto map = [&](QPointF p) { return origin + p * s; };
  QPainterPath path;
  for (const Segment& segment : peopleSegments()) {
    path.moveTo(map(segment.start));
    path.lineTo(map(segment.end));
  }
  for (const QPointF& head : peopleHeads()) {
    const QPointF centre = map(head);
    // Radius 28 under a stroke 40 wide reaches from 8 to 48, leaving a hole of radius 8. The dot's
    // round cap has radius 20 and covers it.
    path.addEllipse(centre, 28 * s, 28 * s);
    // A dot at the centre, filling the ring's hole once stroked with round caps. Qt's stroker
    // drops a segment of length zero, so the segment is a hair long (far below a pixel).
    path.moveTo(centre);
    path.lineTo(centre + QPointF(1e-3 * s, 0));
  }
  return stroked(path, 40 * s, Qt::RoundJoin);
}

QPainterPath PandrelStarGlyph::path(const QRectF& rect) {
  auto map = [&](qreal x, qreal y) {
    return QPointF(rect.left() + rect.width() * x / 260, rect.top() + rect.height() * y / 260);
  };
  QPainterPath path;
  // The five-pointed line crosses itself, and winding fill keeps the middle filled. The points
  // must stay in this order, each line passing over a neighbouring tip; going round the rim would
  // give a plain pentagon.
  path.setFillRule(Qt::WindingFill);
  path.moveTo(map(130, 16));
  path.lineTo(map(196, 244));
  path.lineTo(map(18, 62));
  path.lineTo(map(242, 92));
  path.lineTo(map(36, 238));
  path.lineTo(map(130, 16));
  return path;
}

QPainterPath PandrelSmileGlyph::path(const QRectF& rect) {
  auto map = [&](qreal x, qreal y) {
    return QPointF(rect.left() + rect.width() * x / 400, rect.top() + rect.height() * y / 300);
  };
  QPainterPath eyes;
  eyes.moveTo(map(110, 118));
  eyes.quadTo(map(135, 76), map(162, 116));
  eyes.moveTo(map(238, 108));
  eyes.quadTo(map(263, 66), map(290, 106));
  // A pen has one width, so the smaller of the two scales is used: at 800 x 300 the scales are 2
  // and 1 and the width is 30.
  const qreal eyeWidth = 30 * std::min(rect.width() / 400, rect.height() / 300);

  QPainterPath result;
  result.setFillRule(Qt::WindingFill);
  result.addPath(stroked(eyes, eyeWidth, Qt::MiterJoin));

  struct Curve {
    QPointF end, control1, control2;
  };
  // Runs along the lower edge from left to right, round the right end, back along the upper edge
  // and round the left end. Each curve starts where the one before ended, so the order matters,
  // and the last ends at the starting point (64, 152).
  static const std::array<Curve, 10> mouth = {{
      {{160, 229}, {84, 188}, {117, 216}},
      {{241, 229}, {187, 237}, {214, 237}},
      {{337, 152}, {284, 216}, {317, 188}},
      {{335, 123}, {344, 140}, {343, 130}},
      {{307, 127}, {327, 116}, {315, 117}},
      {{233, 176}, {289, 149}, {264, 166}},
      {{168, 176}, {212, 183}, {189, 183}},
      {{94, 127}, {137, 166}, {112, 149}},
      {{66, 123}, {86, 117}, {74, 116}},
      {{64, 152}, {58, 130}, {57, 140}},
  }};
  result.moveTo(map(64, 152));
  for (const Curve& c : mouth) {
    // The table lists the end point first, but cubicTo takes it last.
    result.cubicTo(map(c.control1.x(), c.control1.y()), map(c.control2.x(), c.control2.y()), map(c.end.x(), c.end.y()));
  }
  result.closeSubpath();
  return result;
}

}  // namespace pandrel::sharedcard
