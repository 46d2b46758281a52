// The antialiased coverage of a QPainterPath in device pixels, as runs of equal coverage per row.
// It follows what QPainter's raster engine does for an antialiased fill: curves become lines by
// the engine's flattening rule (at a quarter of a device pixel), corners sit on a 1/64-pixel grid,
// and each pixel gets its share of area inside the outline in 1/256 of a pixel, as the engine
// counts it, under the non-zero or odd-even rule the path names. The rows are swept top to bottom
// with the lines that cross them, so the work follows the outline's length. The runs stand in for
// painted pixels: a caller composites only where the outline is, and whole runs of full coverage
// at once, so a fill costs about the outline's length rather than its area.
//
// An object keeps its working memory between calls; use one per thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <QPainterPath>
#include <QPointF>
#include <QRect>
#include <QTransform>

namespace pandrel::warp {

// Device columns [from, from + width) taken out of the plane: what lies right of them is covered
// `width` further left, and an outline crossing them steps at `from` from the height where it
// entered to the height where it left. Every pixel outside the strip keeps its coverage exactly
// when the strip's sides are pixel boundaries. Nothing is taken out when `width` is 0.
struct ColumnStrip {
  double from = 0;
  double width = 0;
  friend bool operator==(const ColumnStrip&, const ColumnStrip&) = default;
};

// `length` pixels of one row from device column `x`, all with `coverage` (1 … 255).
struct CoverageSpan {
  int x = 0;
  int length = 0;
  std::uint8_t coverage = 0;
};

class PathCoverage {
 public:
  // Replaces the runs with those of `path` mapped by `transform`, without `leftOut`, cut to `clip`
  // (device pixels).
  void rasterize(const QPainterPath& path, const QTransform& transform, QRect clip, ColumnStrip leftOut = {});

  QRect clip() const { return clip_; }
  // The device pixels with any coverage; empty when none.
  QRect bounds() const { return bounds_; }
  // The runs of device row `y` (inside clip()), left to right, apart from each other.
  std::span<const CoverageSpan> row(int y) const;

  // Writes the coverage of `rect` (inside clip()) into `bytes`, a byte per pixel, rows `stride`
  // bytes apart; pixels without coverage get 0.
  void write(std::uint8_t* bytes, std::size_t stride, QRect rect) const;

  // Lets go of working memory beyond what an ordinary bubble needs.
  void release();

 private:
  // A line of the outline in 1/256 of a device pixel, running down (y1 < y2; `direction` −1 when
  // it ran up), and where it stands while the rows are swept: it enters the current row at `x`
  // and leaves it at `exit`, which the next rows find by adding `lift` plus a carry of `rest` over
  // `dy` in `remainder`.
  struct Edge {
    int x1, y1, x2, y2;
    int direction;
    int x, exit;
    int lift, rest, remainder, dy;
  };
  // What the lines crossing one pixel of a row add up to, in 1/256 of a pixel: their signed height
  // (`cover`), and that height times twice the lines' mean distance from the pixel's left side.
  struct Cell {
    int x;
    int cover;
    int area;
  };

  // A line in device pixels, cut to the clip: what lies left of it stands upright just left of it,
  // where only its height counts, and what lies right of it is dropped.
  void addLine(QPointF from, QPointF to);
  void addLineWithout(QPointF from, QPointF to, ColumnStrip strip);
  void addCutLine(QPointF from, QPointF to);
  void addEdge(int x1, int y1, int x2, int y2);
  // The part of `edge` in row `row` (from its top) added to the row's cells, and the edge moved
  // on to the next row; false once the edge ends in this row.
  bool addEdgePiece(Edge& edge, int row);
  void addPiece(int xa, int ya, int xb, int yb, int direction);
  void addPieceAcross(int xa, int ya, int xb, int yb, int direction);
  void sweep(bool oddEven);
  template <bool OddEven>
  void finishRow();

  QRect clip_;
  QRect bounds_;
  std::vector<QPointF> points_;
  std::vector<Edge> edges_;
  std::vector<int> rowEdges_;   // where each row's edges start in edgeOrder_ (see sweep())
  std::vector<int> edgeOrder_;  // edges_ indices in order of their first row
  std::vector<int> active_;     // the edges crossing the current row
  std::vector<Cell> cells_;     // the first cellCount_ are the current row's
  int cellCount_ = 0;
  std::vector<CoverageSpan> spans_;  // the first spanCount_ are the runs
  int spanCount_ = 0;
  std::vector<int> rowSpans_;  // row r's runs are spans_[rowSpans_[r]] up to spans_[rowSpans_[r + 1]]
};

}  // namespace pandrel::warp
