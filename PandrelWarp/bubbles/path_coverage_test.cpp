// Path coverage against QPainter's own antialiased fill of the same path: the bubble outline, its
// strokes, the odd-even frame of the inner light at a shadow's coarse grid, paths cut by the clip.
#include <cstdlib>
#include <vector>

#include <QImage>
#include <QPainter>
#include <QPainterPathStroker>
#include <gtest/gtest.h>

#include "bubbles/gel_bubble_renderer.h"
#include "bubbles/path_coverage.h"
#include "core/message_bubble_geometry.h"

namespace pandrel::warp {
namespace {

QImage paintedCoverage(const QPainterPath& path, const QTransform& transform, QSize size) {
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setTransform(transform);
  painter.fillPath(path, Qt::black);
  return image;
}

TEST(PathCoverage, MatchesThePaintEnginesAntialiasedFill) {
  const double s = 14.0 / 17.0;
  const QPainterPath outline = toPainterPath(MessageBubbleGeometry::combinedPath({9, 9, 150, 52}, true, true, s));
  QPainterPathStroker rim;
  rim.setWidth(2 * s);
  QPainterPathStroker edge;
  edge.setWidth(0.6 * s);
  edge.setCurveThreshold(1.0 / 30);
  QPainterPath frame;
  frame.setFillRule(Qt::OddEvenFill);
  frame.addRect(QRectF(-141, -43, 450, 156));
  frame.addPath(outline);
  const QPainterPath leftTail = toPainterPath(MessageBubbleGeometry::combinedPath({20, 20, 120, 40}, false, true, 1));
  QPainterPathStroker wide;
  wide.setWidth(2);
  QPainterPath crossing;  // self-overlapping, non-zero
  crossing.addEllipse(QPointF(40, 30), 25, 18);
  crossing.addEllipse(QPointF(55, 35), 20, 22);
  struct Case {
    const char* name;
    QPainterPath path;
    QTransform transform;
    QRect clip;
  };
  const QTransform three = QTransform::fromScale(3, 3);
  const std::vector<Case> cases = {
      {"outline", outline, three, QRect(0, 0, 520, 220)},
      {"rim stroke", rim.createStroke(outline), three, QRect(0, 0, 520, 220)},
      {"edge stroke", edge.createStroke(outline), three, QRect(0, 0, 520, 220)},
      {"the tail on the left at scale 1", leftTail, three, QRect(0, 0, 480, 220)},
      {"its stroke", wide.createStroke(leftTail), three, QRect(0, 0, 480, 220)},
      {"odd-even frame on a coarse grid", frame, QTransform::fromTranslate(-5.5, -3.25) * QTransform::fromScale(0.375, 0.375),
       QRect(0, 0, 70, 30)},
      {"outline cut by the clip", outline, QTransform::fromScale(2.5, 2.5) * QTransform::fromTranslate(-60.3, -40.7),
       QRect(5, 7, 300, 60)},
      {"overlapping ellipses", crossing, QTransform::fromScale(2, 2), QRect(0, 0, 180, 130)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QImage painted = paintedCoverage(c.path, c.transform, QSize(c.clip.right() + 1, c.clip.bottom() + 1));
    PathCoverage coverage;
    coverage.rasterize(c.path, c.transform, c.clip);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(c.clip.width()) * static_cast<std::size_t>(c.clip.height()));
    coverage.write(bytes.data(), static_cast<std::size_t>(c.clip.width()), c.clip);
    int worst = 0, inked = 0, off = 0;
    QRect box;
    for (int y = c.clip.top(); y <= c.clip.bottom(); ++y) {
      for (int x = c.clip.left(); x <= c.clip.right(); ++x) {
        const int expected = qAlpha(painted.pixel(x, y));
        const int got = bytes[static_cast<std::size_t>(y - c.clip.top()) * static_cast<std::size_t>(c.clip.width()) +
                              static_cast<std::size_t>(x - c.clip.left())];
        worst = std::max(worst, std::abs(expected - got));
        if (std::abs(expected - got) > 1) ++off;
        if (got != 0) {
          ++inked;
          box |= QRect(x, y, 1, 1);
        }
      }
    }
    EXPECT_GT(inked, 100);
    // The engine computes in fixed point and rounds where lines cross pixels: a level apart, rarely two.
    EXPECT_LE(worst, 2);
    EXPECT_LE(off, inked / 1000);
    EXPECT_EQ(coverage.bounds(), box);
  }
}

// Thousands of lines through the same pixels: the winding sums stay exact under both fill rules.
TEST(PathCoverage, ManyOverlappingSubpaths) {
  for (const Qt::FillRule rule : {Qt::WindingFill, Qt::OddEvenFill}) {
    QPainterPath squares;
    squares.setFillRule(rule);
    for (int i = 0; i < 20001; ++i) squares.addRect(QRectF(2.5, 2.5, 10, 10));
    PathCoverage coverage;
    coverage.rasterize(squares, QTransform(), QRect(0, 0, 16, 16));
    std::vector<std::uint8_t> bytes(16 * 16);
    coverage.write(bytes.data(), 16, QRect(0, 0, 16, 16));
    // An odd number of squares: inside is covered under either rule, and a border pixel half so.
    EXPECT_EQ(bytes[8 * 16 + 8], 255) << rule;
    EXPECT_EQ(bytes[8 * 16 + 2], rule == Qt::WindingFill ? 255 : 128) << rule;
    EXPECT_EQ(bytes[8 * 16 + 14], 0) << rule;
  }
}

}  // namespace
}  // namespace pandrel::warp
