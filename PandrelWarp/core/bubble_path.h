// A drawn outline as plain data: move, line, cubic and close elements in the order they were
// added, in points of a double-precision plane. The bubble geometry builds it without Qt; the
// renderers turn it into a QPainterPath.
#pragma once

#include <vector>

#include "core/warp_geometry.h"

namespace pandrel::warp {

using BubblePoint = WarpPoint;

struct BubbleRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  friend bool operator==(const BubbleRect&, const BubbleRect&) = default;
};

struct BubblePathElement {
  enum class Kind { move, line, cubic, close };
  Kind kind = Kind::move;
  // move and line: points[0]; cubic: control 1, control 2, end; close: none.
  BubblePoint points[3] = {};
};

class BubblePath {
 public:
  void moveTo(BubblePoint p) { elements_.push_back({BubblePathElement::Kind::move, {p, {}, {}}}); }
  void lineTo(BubblePoint p) { elements_.push_back({BubblePathElement::Kind::line, {p, {}, {}}}); }
  void cubicTo(BubblePoint c1, BubblePoint c2, BubblePoint end) {
    elements_.push_back({BubblePathElement::Kind::cubic, {c1, c2, end}});
  }
  void close() { elements_.push_back({BubblePathElement::Kind::close, {}}); }

  bool empty() const { return elements_.empty(); }
  const std::vector<BubblePathElement>& elements() const { return elements_; }

 private:
  std::vector<BubblePathElement> elements_;
};

}  // namespace pandrel::warp
