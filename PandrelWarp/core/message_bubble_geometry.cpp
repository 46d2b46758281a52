#include "core/message_bubble_geometry.h"

#include <algorithm>

namespace pandrel::warp {

namespace {

// The tail in reference units, rows of control 1, control 2, end; x from the tail-side edge inwards
// (negative), y from the body's bottom edge, positive beyond it.
constexpr double kTailCurves[7][6] = {
    {0.0, -15.8065, -1.4251, -11.5844, -4.0568, -8.1338},
    {-5.1233, -6.7358, -6.3545, -5.5035, -7.715, -4.4552},
    {-9.6538, -2.9434, -10.4928, -1.3661, -10.4928, 0.4065},
    {-10.4928, 1.598, -10.2823, 2.7754, -8.5711, 5.0234},
    {-7.7503, 6.1011, -8.5741, 7.2009, -9.8573, 6.7134},
    {-12.4961, 5.7113, -15.5015, 3.8873, -18.1343, 1.9404},
    {-20.4931, 0.196, -21.1216, 0.0197, -22.2285, 0.0127},
};

// k grows from the compact shape (c = 0) to the full smooth corner (c = 1) along each edge.
constexpr double kScaleDivisor = 40.2872;
constexpr double kTailAndCornerWidth = 42.3721;

double morph(double from, double to, double c, double k) { return (from + (to - from) * c) * k; }

struct Vector {
  double x, y;
};

// Emits into `path` the outline as built for a tail at the minX corner, mirrored across the body's
// vertical centre line (x → minX + maxX − x) for a tail on the right.
class OutlineWriter {
 public:
  OutlineWriter(BubblePath& path, double mirrorSum, bool mirrored) : path_(path), mirrorSum_(mirrorSum), mirrored_(mirrored) {}

  BubblePoint place(double x, double y) const { return {mirrored_ ? mirrorSum_ - x : x, y}; }
  void moveTo(double x, double y) { path_.moveTo(place(x, y)); }
  void lineTo(double x, double y) { path_.lineTo(place(x, y)); }
  void cubicTo(BubblePoint c1, BubblePoint c2, BubblePoint end) {
    path_.cubicTo(place(c1.x, c1.y), place(c2.x, c2.y), place(end.x, end.y));
  }

  // One corner from edge A to edge B around `vertex`; `a` and `b` point along the edges away from it.
  // It starts where the preceding element ended, on edge A, and ends on edge B at distance zB.
  void corner(BubblePoint vertex, Vector a, Vector b, double zB, double cA, double cB, double k) {
    auto at = [&](double alpha, double beta) {
      return BubblePoint{vertex.x + alpha * a.x + beta * b.x, vertex.y + alpha * a.y + beta * b.y};
    };
    cubicTo(at(morph(17.5903, 21.9261, cA, k), 0), at(morph(15.0606, 17.4928, cA, k), morph(0.4853, 0, cA, k)),
            at(morph(12.6889, 12.7205, cA, k), morph(1.4301, 1.509, cA, k)));
    cubicTo(at(morph(7.549, 7.51, cA, k), morph(3.4775, 3.4055, cA, k)),
            at(morph(3.4775, 3.4055, cA, k), morph(7.549, 7.51, cB, k)),
            at(morph(1.4301, 1.509, cB, k), morph(12.6889, 12.7205, cB, k)));
    cubicTo(at(morph(0.4853, 0, cB, k), morph(15.0606, 17.4928, cB, k)), at(0, morph(17.5903, 21.9261, cB, k)),
            at(0, zB));
  }

 private:
  BubblePath& path_;
  double mirrorSum_;
  bool mirrored_;
};

}  // namespace

double MessageBubbleGeometry::maxBubbleWidth(double transcriptWidth) {
  return std::max(transcriptWidth - 2 * transcriptMargin, 0.0) * maxWidthFraction;
}

BubblePath MessageBubbleGeometry::combinedPath(BubbleRect body, bool tailOnRight, bool showsTail, double scale) {
  BubblePath path;
  const double w = body.width;
  const double h = body.height;
  if (!(w > 0) || !(h > 0)) return path;
  double k = std::min({w / kScaleDivisor, h / kScaleDivisor, scale});
  if (showsTail) k = std::min(k, w / kTailAndCornerWidth);
  if (!(k > 0)) return path;

  const double extent = referenceCornerExtent * k;
  const double radius = referenceCornerRadius * k;
  const double zv = std::min(h / 2, extent);
  const double zh = std::min(w / 2, extent);
  const double cv = std::clamp((zv - radius) / (extent - radius), 0.0, 1.0);
  const double ch = std::clamp((zh - radius) / (extent - radius), 0.0, 1.0);
  const double minX = body.minX(), maxX = body.maxX(), minY = body.minY(), maxY = body.maxY();

  OutlineWriter out(path, minX + maxX, tailOnRight);
  out.moveTo(maxX, minY + zv);
  out.corner({maxX, minY}, {0, 1}, {-1, 0}, zh, cv, ch, k);
  out.lineTo(minX + zh, minY);
  out.corner({minX, minY}, {1, 0}, {0, 1}, zv, ch, cv, k);
  out.lineTo(minX, maxY - zv);
  if (showsTail) {
    for (const auto& row : kTailCurves) {
      auto tail = [&](double x, double y) { return BubblePoint{minX - x * k, maxY + y * k}; };
      out.cubicTo(tail(row[0], row[1]), tail(row[2], row[3]), tail(row[4], row[5]));
    }
  } else {
    out.corner({minX, maxY}, {0, -1}, {1, 0}, zh, cv, ch, k);
  }
  out.lineTo(maxX - zh, maxY);
  out.corner({maxX, maxY}, {-1, 0}, {0, -1}, zv, ch, cv, k);
  out.lineTo(maxX, minY + zv);
  path.close();
  return path;
}

}  // namespace pandrel::warp
