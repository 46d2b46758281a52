// The antialiased coverage of a QPainterPath in device pixels, as runs of equal coverage per row.
// It follows what QPainter's raster engine does for an antialiased fill: curves become lines by
// the engine's flattening rule (at a quarter of a device pixel), corners sit on a 1/64-pixel grid,
// and each pixel gets the exact share of its area inside the outline, under the non-zero or
// odd-even rule the path names. The runs stand in for painted pixels: a caller composites only
// where the outline is, and whole runs of full coverage at once, so a fill costs about the
// outline's length rather than its area.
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
  // What the lines crossing one pixel add up to: their signed height, and the part of it that lies
  // left of the lines within the pixel. A row's cells are linked in order of x.
  struct Cell {
    int x;
    int previous;
    int next;
    double cover;
    double area;
  };

  void addLine(QPointF from, QPointF to);
  void addLineWithout(QPointF from, QPointF to, ColumnStrip strip);
  void addRowPiece(int row, double xa, double ya, double xb, double yb, double direction, double dydx);
  // Adds to the cell of pixel (x, row); a run of additions to one cell is gathered before it is filed.
  void addToCell(int x, int row, double cover, double area) {
    if (x != cellX_ || row != cellRow_) {
      flushCell();
      cellX_ = x;
      cellRow_ = row;
      cellCover_ = 0;
      cellArea_ = 0;
    }
    cellCover_ += cover;
    cellArea_ += area;
  }
  void flushCell();
  void sweep(bool oddEven);

  QRect clip_;
  QRect bounds_;
  std::vector<QPointF> points_;
  std::vector<Cell> cells_;
  std::vector<int> rowFirst_;  // per row from clip().top(), its leftmost cell or -1
  std::vector<int> rowLast_;   // per row, the cell last added to, where the next one most likely goes
  std::vector<CoverageSpan> spans_;
  std::vector<int> rowSpans_;  // row r's runs are spans_[rowSpans_[r]] up to spans_[rowSpans_[r + 1]]
  int cellX_ = 0;
  int cellRow_ = -1;
  double cellCover_ = 0;
  double cellArea_ = 0;
};

}  // namespace pandrel::warp
