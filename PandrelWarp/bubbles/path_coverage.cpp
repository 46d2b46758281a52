#include "bubbles/path_coverage.h"

#include <algorithm>
#include <array>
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

// A point as one vector of x and y: the curve's arithmetic works on both at once, and the halves
// kept for later go to memory and come back whole.
using Pair = double __attribute__((vector_size(16)));

struct Cubic {
  Pair p1, p2, p3, p4;
};

// Appends the end points of the lines that stand for `curve` (its start excluded): halved until
// its control points lie within `threshold` of its chord, by the engine's measure, or 31 deep.
void flatten(const Cubic& curve, double threshold, std::vector<QPointF>& out) {
  // Second halves wait on the stack; the curve at hand stays out of it. Entry i of the stack is a
  // curve i halvings deep, and so is the one at hand at `top`.
  Cubic stack[32];
  int top = 0;
  Cubic b = curve;
  const Pair half = {0.5, 0.5};
  while (true) {
    const Pair chord = b.p4 - b.p1, a = b.p1 - b.p2, c = b.p1 - b.p3;
    const double dx = chord[0], dy = chord[1];
    double l = std::abs(dx) + std::abs(dy);
    double d;
    if (l > 1) {
      d = std::abs(dx * a[1] - dy * a[0]) + std::abs(dx * c[1] - dy * c[0]);
    } else {
      d = std::abs(a[0]) + std::abs(a[1]) + std::abs(c[0]) + std::abs(c[1]);
      l = 1;
    }
    if (d < threshold * l || top == 31) {
      out.emplace_back(double{b.p4[0]}, double{b.p4[1]});
      if (top == 0) return;
      b = stack[--top];
      continue;
    }
    // Halves at t = 0.5: the first is worked on next, the second waits.
    const Pair m = (b.p2 + b.p3) * half;
    Cubic& second = stack[top++];
    second.p4 = b.p4;
    second.p3 = (b.p3 + b.p4) * half;
    second.p2 = (second.p3 + m) * half;
    b.p2 = (b.p1 + b.p2) * half;
    b.p3 = (b.p2 + m) * half;
    b.p4 = second.p1 = (b.p3 + second.p2) * half;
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

// The coverage byte of a pixel's signed area in 1/256 of a pixel, as the engine rounds it: towards
// minus infinity, then the magnitude.
template <bool OddEven>
int coverageByte(std::int64_t value) {
  const std::int64_t c = value < 0 ? -value : value;
  if constexpr (OddEven) {
    const int low = static_cast<int>(c & 511);
    if (low > 256) return 512 - low;
    return low == 256 ? 255 : low;
  }
  return static_cast<int>(std::min<std::int64_t>(c, 255));
}

// a = quotient × b + remainder with 0 ≤ remainder < b (b > 0): the quotient rounded towards minus
// infinity. Worked out in floating point and put right by the remainder, which costs less than
// an integer division (|a| stays far below 2^53).
struct Division {
  int quotient;
  int remainder;
};
Division divideDown(std::int64_t a, std::int64_t b) {
  std::int64_t q = static_cast<std::int64_t>(static_cast<double>(a) / static_cast<double>(b));
  std::int64_t r = a - q * b;
  while (r < 0) {
    --q;
    r += b;
  }
  while (r >= b) {
    ++q;
    r -= b;
  }
  return {static_cast<int>(q), static_cast<int>(r)};
}

// Sorts [first, last) by `key`: by insertion, for items that come nearly in order as they mostly
// do, but all at once when they turn out not to, so that no outline costs more than n log n.
template <typename T, typename Key>
void sortMostlySorted(T* first, T* last, const Key& key) {
  std::ptrdiff_t budget = 4 * (last - first) + 16;  // items moved one place
  for (T* i = first + 1; i < last; ++i) {
    if (!(key(*i) < key(*(i - 1)))) continue;
    const T item = *i;
    const auto k = key(item);
    T* j = i;
    for (; j > first && k < key(*(j - 1)) && budget > 0; --j, --budget) *j = *(j - 1);
    *j = item;
    if (budget == 0) {
      std::sort(first, last, [&key](const T& a, const T& b) { return key(a) < key(b); });
      return;
    }
  }
}

// A device coordinate in 1/256 of a pixel, rounded to the nearest.
int subpixels(double v) { return floorToInt(v * 256 + 0.5); }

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
  releaseLarge(edges_);
  releaseLarge(rowEdges_);
  releaseLarge(edgeOrder_);
  releaseLarge(active_);
  releaseLarge(cells_);
  releaseLarge(spans_);
  releaseLarge(rowSpans_);
}

void PathCoverage::rasterize(const QPainterPath& path, const QTransform& transform, QRect clip, ColumnStrip leftOut) {
  clip_ = clip.isValid() ? clip : QRect();
  bounds_ = QRect();
  edges_.clear();
  spanCount_ = 0;
  rowSpans_.assign(static_cast<std::size_t>(clip_.height()) + 1, 0);
  if (clip_.isEmpty() || path.isEmpty()) return;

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
        flatten(Cubic{Pair{start.x(), start.y()}, Pair{e.x, e.y}, Pair{c2.x, c2.y}, Pair{end.x, end.y}}, threshold, points_);
        i += 2;
        break;
      }
      case QPainterPath::CurveToDataElement:
        break;
    }
  }
  emitSubpath();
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
  const double x1 = from.x(), y1 = from.y(), x2 = to.x(), y2 = to.y();
  if (y1 == y2) return;
  const double top = clip_.top(), bottom = clip_.bottom() + 1.0, left = clip_.left(), right = clip_.right() + 1.0;
  const double yLow = std::min(y1, y2), yHigh = std::max(y1, y2);
  if (yHigh <= top || yLow >= bottom) return;
  if (yLow >= top && yHigh <= bottom && std::min(x1, x2) >= left && std::max(x1, x2) <= right) {
    addEdge(subpixels(x1), subpixels(y1), subpixels(x2), subpixels(y2));
    return;
  }
  addCutLine(from, to);
}

// A line that crosses the clip's edges: cut to its rows, then at its sides.
void PathCoverage::addCutLine(QPointF from, QPointF to) {
  const double top = clip_.top(), bottom = clip_.bottom() + 1.0;
  QPointF a = from, b = to;
  const bool down = a.y() < b.y();
  QPointF& upper = down ? a : b;
  QPointF& lower = down ? b : a;
  const auto xAt = [&](double y) { return from.x() + (to.x() - from.x()) * (y - from.y()) / (to.y() - from.y()); };
  if (upper.y() < top) upper = QPointF(xAt(top), top);
  if (lower.y() > bottom) lower = QPointF(xAt(bottom), bottom);

  // Cut at the clip's sides: left of it only the height counts, so that piece stands upright in
  // the column just left of the clip; right of it nothing lands in the clip.
  const double left = clip_.left(), right = clip_.right() + 1.0;
  if (std::min(a.x(), b.x()) >= left && std::max(a.x(), b.x()) <= right) {
    addEdge(subpixels(a.x()), subpixels(a.y()), subpixels(b.x()), subpixels(b.y()));
    return;
  }
  const auto yAt = [&](double x) { return a.y() + (b.y() - a.y()) * (x - a.x()) / (b.x() - a.x()); };
  QPointF points[4] = {a};
  int count = 1;
  for (const double side : a.x() < b.x() ? std::array{left, right} : std::array{right, left}) {
    if ((a.x() - side) * (b.x() - side) < 0) points[count++] = QPointF(side, yAt(side));
  }
  points[count++] = b;
  const int leftOfClip = (clip_.left() - 1) * 256;
  for (int i = 0; i + 1 < count; ++i) {
    const double middle = (points[i].x() + points[i + 1].x()) / 2;
    if (middle >= right) continue;
    const int ya = subpixels(points[i].y()), yb = subpixels(points[i + 1].y());
    if (middle <= left) {
      addEdge(leftOfClip, ya, leftOfClip, yb);
    } else {
      addEdge(subpixels(points[i].x()), ya, subpixels(points[i + 1].x()), yb);
    }
  }
}

void PathCoverage::addEdge(int x1, int y1, int x2, int y2) {
  if (y1 == y2) return;
  if (y1 < y2) {
    edges_.push_back({x1, y1, x2, y2, 1, 0, 0, 0, 0, 0, 0});
  } else {
    edges_.push_back({x2, y2, x1, y1, -1, 0, 0, 0, 0, 0, 0});
  }
}

// Rows are swept top to bottom with the edges that cross them. An edge's exits from its rows are
// exact (rounded down to a subpixel): the remainder of the division is carried from row to row.
void PathCoverage::sweep(bool oddEven) {
  const int height = clip_.height(), top = clip_.top();
  const auto firstRow = [top](const Edge& e) { return static_cast<std::size_t>((e.y1 >> 8) - top); };
  // The edges in order of their first row (a counting sort); once placed, row r's are
  // edgeOrder_[rowEdges_[r + 1]] up to edgeOrder_[rowEdges_[r + 2]].
  rowEdges_.assign(static_cast<std::size_t>(height) + 1, 0);
  for (const Edge& e : edges_) ++rowEdges_[firstRow(e) + 1];
  for (std::size_t r = 0; r < static_cast<std::size_t>(height); ++r) rowEdges_[r + 1] += rowEdges_[r];
  edgeOrder_.resize(edges_.size());
  for (std::size_t i = edges_.size(); i-- > 0;) {
    // Each row's edges are placed from its end backwards, leaving rowEdges_[r + 1] at its start.
    edgeOrder_[static_cast<std::size_t>(--rowEdges_[firstRow(edges_[i]) + 1])] = static_cast<int>(i);
  }
  rowEdges_.push_back(static_cast<int>(edges_.size()));  // the last row's end

  active_.clear();
  int boundsTop = clip_.bottom() + 1, boundsBottom = top - 1, leftmost = clip_.right() + 1,
      rightmost = clip_.left() - 1;
  for (int r = 0; r < height; ++r) {
    rowSpans_[static_cast<std::size_t>(r)] = spanCount_;
    const int row = top + r;
    const int rowEnd = (row + 1) * 256;
    for (int k = rowEdges_[static_cast<std::size_t>(r) + 1]; k < rowEdges_[static_cast<std::size_t>(r) + 2]; ++k) {
      const int index = edgeOrder_[static_cast<std::size_t>(k)];
      Edge& e = edges_[static_cast<std::size_t>(index)];
      e.x = e.x1;
      if (e.y2 > rowEnd) {
        const std::int64_t dx = e.x2 - e.x1, dy = e.y2 - e.y1;
        const Division step = divideDown((rowEnd - e.y1) * dx, dy);
        e.exit = e.x1 + step.quotient;
        e.remainder = step.remainder;
        e.dy = static_cast<int>(dy);
        if (e.y2 > rowEnd + 256) {
          const Division lift = divideDown(256 * dx, dy);
          e.lift = lift.quotient;
          e.rest = lift.remainder;
        }
      }
      active_.push_back(index);
    }
    if (active_.empty()) continue;
    // The edges in order of where they enter the row, as they mostly were in the row above: their
    // cells then come nearly in order of x.
    sortMostlySorted(active_.data(), active_.data() + active_.size(),
                     [this](int index) { return edges_[static_cast<std::size_t>(index)].x; });
    cellCount_ = 0;
    if (cells_.size() < active_.size()) cells_.resize(2 * active_.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < active_.size(); ++i) {
      if (addEdgePiece(edges_[static_cast<std::size_t>(active_[i])], row)) active_[kept++] = active_[i];
    }
    active_.resize(kept);
    const int rowStart = spanCount_;
    if (oddEven) {
      finishRow<true>();
    } else {
      finishRow<false>();
    }
    if (spanCount_ > rowStart) {
      boundsTop = std::min(boundsTop, row);
      boundsBottom = row;
      const CoverageSpan& last = spans_[static_cast<std::size_t>(spanCount_) - 1];
      leftmost = std::min(leftmost, spans_[static_cast<std::size_t>(rowStart)].x);
      rightmost = std::max(rightmost, last.x + last.length - 1);
    }
  }
  rowSpans_[static_cast<std::size_t>(height)] = spanCount_;
  if (boundsBottom >= boundsTop) bounds_ = QRect(QPoint(leftmost, boundsTop), QPoint(rightmost, boundsBottom));
}

bool PathCoverage::addEdgePiece(Edge& e, int row) {
  const int rowTop = row * 256;
  const int entry = std::max(e.y1, rowTop) - rowTop;
  if (e.y2 <= rowTop + 256) {
    addPiece(e.x, entry, e.x2, e.y2 - rowTop, e.direction);
    return false;
  }
  addPiece(e.x, entry, e.exit, 256, e.direction);
  e.x = e.exit;
  if (e.y2 > rowTop + 512) {
    int step = e.lift;
    e.remainder += e.rest;
    if (e.remainder >= e.dy) {
      e.remainder -= e.dy;
      ++step;
    }
    e.exit = e.x + step;
  }
  return true;
}

// A line's piece within the row (ya, yb from the row's top): its height goes to every cell it
// crosses, with twice its mean distance from each cell's left side.
void PathCoverage::addPiece(int xa, int ya, int xb, int yb, int direction) {
  const int first = xa >> 8;
  if (first == xb >> 8) {
    // Within one cell (the row has room for one per edge).
    const int cover = direction * (yb - ya);
    cells_[static_cast<std::size_t>(cellCount_)] = {first, cover, cover * (xa + xb - 2 * first * 256)};
    cellCount_ += cover != 0;
    return;
  }
  addPieceAcross(xa, ya, xb, yb, direction);
}

void PathCoverage::addPieceAcross(int xa, int ya, int xb, int yb, int direction) {
  if (xa > xb) {
    std::swap(xa, xb);
    std::swap(ya, yb);
  }
  // Left to right, cell by cell; the height within a cell is the same whichever way the line runs.
  // Where the line crosses each cell's right side is exact (rounded down to a subpixel), carrying
  // the remainder of the division from cell to cell.
  const std::int64_t dx = xb - xa, dy = yb - ya;
  int cell = xa >> 8;
  const int end = xb >> 8;
  // Room for these cells, and one for each edge that may follow in the row.
  const std::size_t room =
      static_cast<std::size_t>(cellCount_) + static_cast<std::size_t>(end - cell) + 1 + active_.size();
  if (room > cells_.size()) cells_.resize(std::max(room, 2 * cells_.size()));
  Cell* out = cells_.data() + cellCount_;
  const Division firstStep = divideDown(((cell + 1) * 256 - xa) * dy, dx);
  int ySide = ya + firstStep.quotient, remainder = firstStep.remainder;
  int cover = direction * std::abs(ySide - ya);
  *out++ = {cell, cover, cover * (xa - cell * 256 + 256)};
  if (cell + 1 < end) {
    const Division lift = divideDown(256 * dy, dx);
    const int width = static_cast<int>(dx);
    for (++cell; cell < end; ++cell) {
      int y = ySide + lift.quotient;
      remainder += lift.remainder;
      if (remainder >= width) {
        remainder -= width;
        ++y;
      }
      cover = direction * std::abs(y - ySide);
      *out++ = {cell, cover, cover * 256};
      ySide = y;
    }
  }
  cover = direction * std::abs(yb - ySide);
  *out++ = {end, cover, cover * (xb - end * 256)};
  cellCount_ = static_cast<int>(out - cells_.data());
}

// Turns the row's cells into runs: a cell's pixel has the heights of the cells left of it plus its
// own share, and the pixels between two cells have the heights so far.
template <bool OddEven>
void PathCoverage::finishRow() {
  Cell* cells = cells_.data();
  const int n = cellCount_;
  // In order of x; they come nearly so (where two lines meet or cross, a cell or two apart).
  sortMostlySorted(cells, cells + n, [](const Cell& c) { return c.x; });
  // At most two runs per cell, and one more.
  const std::size_t room = static_cast<std::size_t>(spanCount_) + 2 * static_cast<std::size_t>(n) + 1;
  if (spans_.size() < room) spans_.resize(std::max(room, 2 * spans_.size()));
  CoverageSpan* const rowStart = spans_.data() + spanCount_;
  CoverageSpan* out = rowStart;
  const auto addRun = [&](int x, int length, int coverage) {
    if (coverage == 0) return;
    if (out != rowStart && out[-1].coverage == coverage && out[-1].x + out[-1].length == x) {
      out[-1].length += length;
    } else {
      *out++ = {x, length, static_cast<std::uint8_t>(coverage)};
    }
  };
  const int clipLeft = clip_.left(), clipEnd = clip_.right() + 1;
  // Sums over many lines are kept wide: a pixel crossed by thousands of them stays exact.
  std::int64_t height = 0;
  int next = clipLeft, i = 0;
  for (; i < n && cells[i].x < clipLeft; ++i) height += cells[i].cover;  // only their height counts
  while (i < n && cells[i].x < clipEnd) {
    const int x = cells[i].x;
    std::int64_t cover = cells[i].cover, area = cells[i].area;
    for (++i; i < n && cells[i].x == x; ++i) {
      cover += cells[i].cover;
      area += cells[i].area;
    }
    if (x > next) addRun(next, x - next, coverageByte<OddEven>(height));
    // The pixel's area in 1/131072 of a pixel, rounded down to 1/256.
    addRun(x, 1, coverageByte<OddEven>(((height + cover) * 512 - area) >> 9));
    next = x + 1;
    height += cover;
  }
  if (next < clipEnd) addRun(next, clipEnd - next, coverageByte<OddEven>(height));
  spanCount_ = static_cast<int>(out - spans_.data());
}

}  // namespace pandrel::warp
