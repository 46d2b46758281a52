#include "bubbles/path_coverage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bubbles/thread_scratch.h"

namespace pandrel::warp {

namespace {

// The length in device pixels of a user unit under `transform`, as the raster engine measures it
// to pick its flatness.
double deviceScale(const QTransform& transform) {
  if (transform.type() <= QTransform::TxTranslate) return 1;
  if (transform.type() == QTransform::TxScale) return std::max(std::abs(transform.m11()), std::abs(transform.m22()));
  const double columnX = transform.m11() * transform.m11() + transform.m21() * transform.m21();
  const double columnY = transform.m12() * transform.m12() + transform.m22() * transform.m22();
  const double rowX = transform.m11() * transform.m11() + transform.m12() * transform.m12();
  const double rowY = transform.m21() * transform.m21() + transform.m22() * transform.m22();
  return std::abs(columnX - columnY) > std::abs(rowX - rowY) ? std::sqrt(std::max(columnX, columnY))
                                                           : std::sqrt(std::max(rowX, rowY));
}

struct Cubic {
  double x1, y1, x2, y2, x3, y3, x4, y4;

  // Halves at t = 0.5.
  void split(Cubic& first, Cubic& second) const {
    const Cubic c = *this;
    const double mx = (c.x2 + c.x3) * 0.5, my = (c.y2 + c.y3) * 0.5;
    first.x1 = c.x1;
    first.y1 = c.y1;
    first.x2 = (c.x1 + c.x2) * 0.5;
    first.y2 = (c.y1 + c.y2) * 0.5;
    second.x4 = c.x4;
    second.y4 = c.y4;
    second.x3 = (c.x3 + c.x4) * 0.5;
    second.y3 = (c.y3 + c.y4) * 0.5;
    first.x3 = (first.x2 + mx) * 0.5;
    first.y3 = (first.y2 + my) * 0.5;
    second.x2 = (second.x3 + mx) * 0.5;
    second.y2 = (second.y3 + my) * 0.5;
    first.x4 = second.x1 = (first.x3 + second.x2) * 0.5;
    first.y4 = second.y1 = (first.y3 + second.y2) * 0.5;
  }
};

// Appends the end points of the lines that stand for `curve` (its start excluded): halved until
// its control points lie within `threshold` of its chord, by the engine's measure, or 31 deep.
void flatten(const Cubic& curve, double threshold, std::vector<QPointF>& out) {
  Cubic stack[32];
  stack[0] = curve;
  int top = 0;
  while (top >= 0) {
    Cubic& b = stack[top];
    const double dy = b.y4 - b.y1, dx = b.x4 - b.x1;
    double l = std::abs(dx) + std::abs(dy);
    double d;
    if (l > 1) {
      d = std::abs(dx * (b.y1 - b.y2) - dy * (b.x1 - b.x2)) + std::abs(dx * (b.y1 - b.y3) - dy * (b.x1 - b.x3));
    } else {
      d = std::abs(b.x1 - b.x2) + std::abs(b.y1 - b.y2) + std::abs(b.x1 - b.x3) + std::abs(b.y1 - b.y3);
      l = 1;
    }
    if (d < threshold * l || top == 31) {
      out.emplace_back(b.x4, b.y4);
      --top;
    } else {
      const Cubic whole = b;
      whole.split(stack[top + 1], stack[top]);  // the first half goes on top, so it comes out first
      ++top;
    }
  }
}

// The largest whole number not above `v`, for values well inside the range of int (device
// coordinates are limited far below it), without a call into the maths library.
int floorToInt(double v) {
  const int i = static_cast<int>(v);
  return i - (v < i ? 1 : 0);
}

// A point on the engine's grid of 1/64 pixel.
QPointF onGrid(QPointF p) {
  const auto grid = [](double v) { return floorToInt(std::clamp(v, -1e7, 1e7) * 64 + 0.5) / 64.0; };
  return {grid(p.x()), grid(p.y())};
}

// The coverage byte of an accumulated signed area (1 = a whole pixel), rounded as the engine
// rounds it: its 1/256ths towards minus infinity, then the magnitude.
int coverageByte(double value, bool oddEven) {
  long c = std::labs(floorToInt(std::clamp(value, -1e6, 1e6) * 256 + 1e-7));
  if (oddEven) {
    c &= 511;
    if (c > 256) return static_cast<int>(512 - c);
    return c == 256 ? 255 : static_cast<int>(c);
  }
  return static_cast<int>(std::min(c, 255L));
}

template <typename T>
void releaseLarge(std::vector<T>& v) {
  if (v.capacity() * sizeof(T) > kKeptScratchBytes) std::vector<T>().swap(v);
}

}  // namespace

std::span<const CoverageSpan> PathCoverage::row(int y) const {
  const int r = y - clip_.top();
  if (r < 0 || r >= clip_.height() || rowSpans_.empty()) return {};
  return std::span<const CoverageSpan>(spans_.data() + rowSpans_[r], spans_.data() + rowSpans_[r + 1]);
}

void PathCoverage::write(std::uint8_t* bytes, std::size_t stride, QRect rect) const {
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    std::uint8_t* out = bytes + static_cast<std::size_t>(y - rect.top()) * stride;
    std::memset(out, 0, static_cast<std::size_t>(rect.width()));
    for (const CoverageSpan& span : row(y)) {
      const int from = std::max(span.x, rect.left()), to = std::min(span.x + span.length, rect.right() + 1);
      if (from < to) std::memset(out + (from - rect.left()), span.coverage, static_cast<std::size_t>(to - from));
    }
  }
}

void PathCoverage::release() {
  releaseLarge(points_);
  releaseLarge(cells_);
  releaseLarge(rowFirst_);
  releaseLarge(rowLast_);
  releaseLarge(spans_);
  releaseLarge(rowSpans_);
}

void PathCoverage::rasterize(const QPainterPath& path, const QTransform& transform, QRect clip, ColumnStrip leftOut) {
  clip_ = clip.isValid() ? clip : QRect();
  bounds_ = QRect();
  cells_.clear();
  spans_.clear();
  rowSpans_.assign(static_cast<std::size_t>(clip_.height()) + 1, 0);
  if (clip_.isEmpty() || path.isEmpty()) return;
  rowFirst_.assign(static_cast<std::size_t>(clip_.height()), -1);
  rowLast_.assign(static_cast<std::size_t>(clip_.height()), -1);
  cellRow_ = -1;

  const double scale = deviceScale(transform);
  const double threshold = scale == 0 ? 0.25 : 0.25 / scale;
  const bool affine = transform.type() <= QTransform::TxShear;
  const double m11 = transform.m11(), m12 = transform.m12(), m21 = transform.m21(), m22 = transform.m22();
  const double dx = transform.dx(), dy = transform.dy();
  const auto map = [&](QPointF p) {
    return affine ? QPointF(m11 * p.x() + m21 * p.y() + dx, m12 * p.x() + m22 * p.y() + dy) : transform.map(p);
  };
  // Each subpath is gathered in user units, then mapped and closed.
  auto emitSubpath = [&] {
    if (points_.size() >= 2) {
      const QPointF first = onGrid(map(points_.front()));
      QPointF previous = first;
      for (std::size_t i = 1; i < points_.size(); ++i) {
        const QPointF p = onGrid(map(points_[i]));
        addLineWithout(previous, p, leftOut);
        previous = p;
      }
      addLineWithout(previous, first, leftOut);
    }
    points_.clear();
  };
  const int count = path.elementCount();
  for (int i = 0; i < count; ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    switch (e.type) {
      case QPainterPath::MoveToElement:
        emitSubpath();
        if (i < count - 1) points_.emplace_back(e.x, e.y);
        break;
      case QPainterPath::LineToElement:
        points_.emplace_back(e.x, e.y);
        break;
      case QPainterPath::CurveToElement: {
        if (points_.empty() || i + 2 >= count) break;
        const QPainterPath::Element c2 = path.elementAt(i + 1), end = path.elementAt(i + 2);
        const QPointF start = points_.back();
        flatten({start.x(), start.y(), e.x, e.y, c2.x, c2.y, end.x, end.y}, threshold, points_);
        i += 2;
        break;
      }
      case QPainterPath::CurveToDataElement:
        break;
    }
  }
  emitSubpath();
  flushCell();
  sweep(path.fillRule() == Qt::OddEvenFill);
}

// The line in the plane without `strip`: split where it crosses the strip's sides, the piece
// inside standing upright at its left side and what lies right of it moved left.
void PathCoverage::addLineWithout(QPointF from, QPointF to, ColumnStrip strip) {
  if (strip.width <= 0) {
    addLine(from, to);
    return;
  }
  const double left = strip.from, right = strip.from + strip.width;
  const auto squeezed = [&](QPointF p) {
    return QPointF(p.x() <= left ? p.x() : p.x() >= right ? p.x() - strip.width : left, p.y());
  };
  QPointF cuts[2];
  int count = 0;
  for (const double side : {left, right}) {
    if ((from.x() - side) * (to.x() - side) < 0) {
      cuts[count++] = QPointF(side, from.y() + (to.y() - from.y()) * (side - from.x()) / (to.x() - from.x()));
    }
  }
  if (count == 2 && (cuts[0].x() - from.x()) * (cuts[1].x() - cuts[0].x()) < 0) std::swap(cuts[0], cuts[1]);
  QPointF at = from;
  for (int i = 0; i < count; ++i) {
    addLine(squeezed(at), squeezed(cuts[i]));
    at = cuts[i];
  }
  addLine(squeezed(at), squeezed(to));
}

void PathCoverage::addLine(QPointF from, QPointF to) {
  if (from.y() == to.y()) return;
  double direction = 1;
  if (from.y() > to.y()) {
    std::swap(from, to);
    direction = -1;
  }
  if (to.y() <= clip_.top() || from.y() >= clip_.bottom() + 1.0) return;
  const double dxdy = (to.x() - from.x()) / (to.y() - from.y());
  const double dydx = to.x() != from.x() ? (to.y() - from.y()) / (to.x() - from.x()) : 0;
  const int first = std::max(floorToInt(from.y()), clip_.top());
  const int last = std::min(-floorToInt(-to.y()) - 1, clip_.bottom());
  const double left = clip_.left(), right = clip_.right() + 1.0;
  for (int row = first; row <= last; ++row) {
    const double ya = std::max(from.y(), static_cast<double>(row));
    const double yb = std::min(to.y(), row + 1.0);
    if (yb <= ya) continue;
    const double xa = ya == from.y() ? from.x() : from.x() + (ya - from.y()) * dxdy;
    const double xb = yb == to.y() ? to.x() : from.x() + (yb - from.y()) * dxdy;
    // Most pieces of a steep line stay within one pixel of the clip.
    const double low = std::min(xa, xb), high = std::max(xa, xb);
    if (low >= left && high < right) {
      const int cell = floorToInt(low);
      if (high <= cell + 1.0) {
        const double cover = direction * (yb - ya);
        addToCell(cell, row, cover, cover * ((xa + xb) * 0.5 - cell));
        continue;
      }
    }
    addRowPiece(row, xa, ya - row, xb, yb - row, direction, dydx);
  }
}

// A piece of a line inside one row (ya, yb within the row, in pixels from its top; dydx the line's
// slope): its signed height goes to every cell it crosses, with the area it leaves to the cell's
// right.
void PathCoverage::addRowPiece(int row, double xa, double ya, double xb, double yb, double direction, double dydx) {
  if (xa > xb) {
    std::swap(xa, xb);
    std::swap(ya, yb);
  }
  const double left = clip_.left(), right = clip_.right() + 1.0;
  if (xa >= right) return;  // no pixel of the clip lies right of it
  if (xb > right) {
    yb = ya + (right - xa) * dydx;
    xb = right;
  }
  // Left of the clip only the height counts, gathered in the cell just left of it.
  if (xa < left) {
    const double ym = xb <= left ? yb : ya + (left - xa) * dydx;
    addToCell(clip_.left() - 1, row, direction * std::abs(ym - ya), 0);
    if (xb <= left) return;
    xa = left;
    ya = ym;
  }
  int cell = floorToInt(xa);
  double x = xa, y = ya;
  while (true) {
    const double nextX = std::min(xb, cell + 1.0);
    const double nextY = nextX == xb ? yb : ya + (nextX - xa) * dydx;
    const double cover = direction * std::abs(nextY - y);
    addToCell(cell, row, cover, cover * ((x + nextX) * 0.5 - cell));
    if (nextX >= xb) break;
    x = nextX;
    y = nextY;
    ++cell;
  }
}


// Adds the current cell to its row's list, searching from the cell last added to: the lines of an
// outline cross a row at a few places, and a line's cells in a row come one next to the other.
void PathCoverage::flushCell() {
  if (cellRow_ < 0) return;
  const std::size_t r = static_cast<std::size_t>(cellRow_ - clip_.top());
  cellRow_ = -1;
  int at = rowLast_[r];
  int previous = -1, next = -1;  // where a new cell goes
  if (at >= 0) {
    while (cells_[static_cast<std::size_t>(at)].x < cellX_ && cells_[static_cast<std::size_t>(at)].next >= 0 &&
           cells_[static_cast<std::size_t>(cells_[static_cast<std::size_t>(at)].next)].x <= cellX_) {
      at = cells_[static_cast<std::size_t>(at)].next;
    }
    while (cells_[static_cast<std::size_t>(at)].x > cellX_ && cells_[static_cast<std::size_t>(at)].previous >= 0 &&
           cells_[static_cast<std::size_t>(cells_[static_cast<std::size_t>(at)].previous)].x >= cellX_) {
      at = cells_[static_cast<std::size_t>(at)].previous;
    }
    Cell& near = cells_[static_cast<std::size_t>(at)];
    if (near.x == cellX_) {
      near.cover += cellCover_;
      near.area += cellArea_;
      rowLast_[r] = at;
      return;
    }
    previous = near.x < cellX_ ? at : near.previous;
    next = near.x < cellX_ ? near.next : at;
  }
  const int added = static_cast<int>(cells_.size());
  cells_.push_back({cellX_, previous, next, cellCover_, cellArea_});
  if (previous >= 0) {
    cells_[static_cast<std::size_t>(previous)].next = added;
  } else {
    rowFirst_[r] = added;
  }
  if (next >= 0) cells_[static_cast<std::size_t>(next)].previous = added;
  rowLast_[r] = added;
}

// Turns each row's cells into runs: a cell's pixel has the heights of the cells left of it plus
// its own share, and the pixels between two cells have the heights so far.
void PathCoverage::sweep(bool oddEven) {
  int top = clip_.bottom() + 1, bottom = clip_.top() - 1, leftmost = clip_.right() + 1, rightmost = clip_.left() - 1;
  for (int r = 0; r < clip_.height(); ++r) {
    rowSpans_[static_cast<std::size_t>(r)] = static_cast<int>(spans_.size());
    const std::size_t rowStart = spans_.size();
    auto addRun = [&](int x, int length, double value) {
      if (length <= 0) return;
      const int coverage = coverageByte(value, oddEven);
      if (coverage == 0) return;
      if (spans_.size() > rowStart && spans_.back().coverage == coverage &&
          spans_.back().x + spans_.back().length == x) {
        spans_.back().length += length;
      } else {
        spans_.push_back({x, length, static_cast<std::uint8_t>(coverage)});
      }
    };
    double height = 0;
    int next = clip_.left();
    for (int c = rowFirst_[static_cast<std::size_t>(r)]; c >= 0; c = cells_[static_cast<std::size_t>(c)].next) {
      const Cell& cell = cells_[static_cast<std::size_t>(c)];
      if (cell.x >= clip_.left()) {
        addRun(next, cell.x - next, height);
        addRun(cell.x, 1, height + cell.cover - cell.area);
        next = cell.x + 1;
      }
      height += cell.cover;
    }
    addRun(next, clip_.right() + 1 - next, height);
    if (spans_.size() > rowStart) {
      top = std::min(top, clip_.top() + r);
      bottom = clip_.top() + r;
      leftmost = std::min(leftmost, spans_[rowStart].x);
      rightmost = std::max(rightmost, spans_.back().x + spans_.back().length - 1);
    }
  }
  rowSpans_[static_cast<std::size_t>(clip_.height())] = static_cast<int>(spans_.size());
  if (bottom >= top) bounds_ = QRect(QPoint(leftmost, top), QPoint(rightmost, bottom));
}

}  // namespace pandrel::warp
