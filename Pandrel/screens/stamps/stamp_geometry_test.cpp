// The stamps' computable geometry: perforations, the inset panel's outline, the glyphs' light, and
// what the glyph canvas draws, counted on a recording paint device.
#include <cmath>
#include <optional>
#include <vector>

#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <gtest/gtest.h>

#include "stamps/perforated_stamp_paper.h"
#include "stamps/stamp_glyph_canvas.h"

namespace pandrel::screens::stamps {
namespace {

TEST(PerforatedStampPaperTest, DesignSizeHasSixteenBitesPerRowAndEighteenPerSide) {
  // The bites in a row sit at 0, 16, and so on to 240, so both corners belong to the rows. The
  // sides hold only those between, from 16 to 288, which makes 304 / 16 - 1 = 18.
  const PerforationLayout layout = perforationLayout({240, 304});
  EXPECT_DOUBLE_EQ(layout.radius, 5);
  EXPECT_DOUBLE_EQ(layout.pitch, 16);
  ASSERT_EQ(layout.topAndBottom.size(), 32U);
  ASSERT_EQ(layout.sides.size(), 36U);
  // Points come in pairs: even indexes on the top edge, odd ones straight below on the bottom
  // edge. The sides are paired left and right in the same way.
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(layout.topAndBottom[2 * i], QPointF(16.0 * i, 0));
    EXPECT_EQ(layout.topAndBottom[2 * i + 1], QPointF(16.0 * i, 304));
  }
  for (std::size_t i = 0; i < 18; ++i) {
    EXPECT_EQ(layout.sides[2 * i], QPointF(0, 16.0 * (i + 1)));
    EXPECT_EQ(layout.sides[2 * i + 1], QPointF(240, 16.0 * (i + 1)));
  }
}

TEST(PerforatedStampPaperTest, ShortAndEmptyPapers) {
  // A side bite needs a full pitch above and below it. A height of 32 has room for one pair at y
  // 16, while 31 has none; the rows depend on the width alone and stay the same.
  EXPECT_TRUE(perforationLayout({240, 31}).sides.empty());
  EXPECT_EQ(perforationLayout({240, 31}).topAndBottom.size(), 32U);
  EXPECT_EQ(perforationLayout({240, 32}).sides.size(), 2U);
  for (const QSizeF size : {QSizeF(0, 304), QSizeF(-5, 10), QSizeF(0, 0)}) {
    const PerforationLayout layout = perforationLayout(size);
    EXPECT_TRUE(layout.topAndBottom.empty() && layout.sides.empty());
    QImage image(8, 8, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    PerforatedStampPaper{Qt::white}.paint(painter, size);  // ends
  }
}

TEST(PerforatedStampPaperTest, BitesShowWhatLiesBelowThePaper) {
  QImage image(240, 304, QImage::Format_ARGB32_Premultiplied);
  image.fill(QColor(200, 0, 0));
  {
    // The inner block ends the painter before the image's pixels are read.
    QPainter painter(&image);
    PerforatedStampPaper{QColor(250, 250, 250)}.paint(painter, {240, 304});
  }
  // The points lie on bite centres, 112 being 7 × 16 and 160 being 10 × 16, or on the last pixel
  // before the opposite edge. The old red must still be there, so the paper has to leave the bites
  // unpainted.
  for (const QPoint bite : {QPoint(112, 0), QPoint(112, 303), QPoint(0, 160), QPoint(239, 160), QPoint(0, 0)}) {
    EXPECT_EQ(image.pixelColor(bite), QColor(200, 0, 0)) << bite.x() << "," << bite.y();
  }
  // The points near an edge are halfway between two bites: 104 is 8 from both 96 and 112, beyond
  // the radius of 5.
  for (const QPoint paper : {QPoint(120, 152), QPoint(8, 8), QPoint(104, 1), QPoint(1, 168)}) {
    EXPECT_EQ(image.pixelColor(paper), QColor(250, 250, 250)) << paper.x() << "," << paper.y();
  }
  // At twice the size, through the painter's scale: the bites are twice as large.
  QImage large(480, 608, QImage::Format_ARGB32_Premultiplied);
  large.fill(Qt::transparent);
  {
    QPainter painter(&large);
    painter.scale(2, 2);
    PerforatedStampPaper{Qt::white}.paint(painter, {240, 304});
  }
  // These pixels are 4 and 6 design units below the bite's centre, on either side of the radius of
  // 5. A bite that had not grown with the scale would already be opaque at the first one.
  EXPECT_EQ(qAlpha(large.pixel(224, 8)), 0);
  EXPECT_EQ(qAlpha(large.pixel(224, 12)), 255);
}

TEST(InsetStampPanelShapeTest, OutlinePointsFollowTheCornerConstant) {
  // The usual distance of the control points for a cubic curve that stands for a quarter circle,
  // here of radius 8: about 4.418.
  const double k = 0.5522847498307936 * 8;
  const QPainterPath path = InsetStampPanelShape{12, 8}.path(QRectF(0, 0, 240, 304));
  // Starts on the left edge below the top left corner and goes clockwise. A corner takes a curve's
  // two control points and its end, and a straight line leads to the next one. The arcs are
  // centred on the inset corners, so they cut into the panel.
  const std::vector<QPointF> expected{
      {12, 20},  {12 + k, 20},  {20, 12 + k},  {20, 12},   {220, 12},  {220, 12 + k}, {228 - k, 20}, {228, 20},
      {228, 284}, {228 - k, 284}, {220, 292 - k}, {220, 292}, {20, 292}, {20, 292 - k}, {12 + k, 284}, {12, 284}};
  // Not an exact count, since closing the outline may add an element after these sixteen.
  ASSERT_GE(path.elementCount(), static_cast<int>(expected.size()));
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const QPainterPath::Element e = path.elementAt(static_cast<int>(i));
    EXPECT_NEAR(e.x, expected[i].x(), 1e-9) << i;
    EXPECT_NEAR(e.y, expected[i].y(), 1e-9) << i;
  }
  EXPECT_FALSE(path.contains(QPointF(12.5, 12.5)));  // scooped corner
  EXPECT_TRUE(path.contains(QPointF(120, 152)));
}

TEST(InsetStampPanelShapeTest, RadiusZeroIsTheInsetRectangle) {
  // The rectangle does not start at the origin, so an outline that ignored its position would
  // fail: 10 + 12 = 22 and 20 + 12 = 32.
  const QPainterPath path = InsetStampPanelShape{12, 0}.path(QRectF(10, 20, 240, 304));
  EXPECT_EQ(path.boundingRect(), QRectF(22, 32, 216, 280));
  EXPECT_TRUE(path.contains(QPointF(22.1, 32.1)));
  EXPECT_TRUE(path.contains(QPointF(237.9, 311.9)));
}

double distance(QPointF a, QPointF b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }

TEST(StampGlyphLightTest, IntensityAndSheenEnds) {
  const StampGlyph& star = stampGlyphs()[0];
  // The numbers below hold for this glyph only, so a changed table stops the test here instead of
  // failing in the arithmetic.
  ASSERT_EQ(star.kind, "star");
  ASSERT_EQ(star.size, 30);
  const QSizeF design(240, 304);
  const QPointF centre(42, 78);

  // A 3-4-5 triangle: the distance is exactly 100 and the direction (0.6, 0.8), which the sheen's
  // midpoint below relies on.
  const GlyphLight near = glyphLight(star, design, centre + QPointF(60, 80));  // 100 away
  EXPECT_NEAR(near.intensity, 0.9503, 5e-4);
  const GlyphLight on = glyphLight(star, design, centre);
  EXPECT_DOUBLE_EQ(on.intensity, 1);
  // With the pointer on the centre there is no direction to turn the sheen by, so both its ends
  // fall on the centre.
  EXPECT_EQ(on.sheenStart, centre);
  EXPECT_EQ(on.sheenEnd, centre);
  const GlyphLight none = glyphLight(star, design, std::nullopt);
  EXPECT_EQ(none.intensity, 0);
  EXPECT_EQ(none.sheenStart, none.sheenEnd);
  // For this glyph the light is full up to 97.5 and fades out over the next 67.5, so it is gone
  // just past 165. The next check, at 97, is still inside the full part.
  EXPECT_EQ(glyphLight(star, design, centre + QPointF(97.5 + 67.5 + 0.1, 0)).intensity, 0);
  EXPECT_DOUBLE_EQ(glyphLight(star, design, centre + QPointF(0, 97)).intensity, 1);

  // The sheen is 2 × max(0.92 × size, 18) long, turned about 55 degrees from the pointer's
  // direction and pushed 0.35 of its length towards the pointer.
  const double length = 0.92 * 30;
  // 0.92 × 30 = 27.6 is above the minimum of 18, so the size decides. The midpoint is then pushed
  // by 0.35 × 27.6 = 9.66, which puts it at about (47.8, 85.7).
  EXPECT_NEAR(distance(near.sheenStart, near.sheenEnd), 2 * length * std::hypot(0.58, 0.82), 1e-9);
  const QPointF mid = (near.sheenStart + near.sheenEnd) / 2;
  EXPECT_NEAR(mid.x(), 42 + 0.35 * length * 0.6, 1e-9);
  EXPECT_NEAR(mid.y(), 78 + 0.35 * length * 0.8, 1e-9);
  EXPECT_NEAR(near.glowRadius, 0.18 * 30, 1e-12);
}

TEST(StampGlyphLightTest, ShareScaleGrowsEverythingButTheMinimums) {
  // The 240 × 304 design times 2.2. The pointer is 220 from the glyph, which is 100 design units,
  // so the intensity must equal the one at design size.
  const QSizeF share(528, 668.8);
  const StampGlyph& star = stampGlyphs()[0];
  const GlyphLight lit = glyphLight(star, share, QPointF(42 * 2.2, 78 * 2.2) + QPointF(220, 0));
  EXPECT_EQ(lit.centre, QPointF(42 * 2.2, 78 * 2.2));
  EXPECT_DOUBLE_EQ(lit.size, 66);
  EXPECT_NEAR(lit.intensity, 0.9503, 5e-4);  // inner radius and falloff grew with the scale
  EXPECT_NEAR(lit.glowRadius, 0.18 * 66, 1e-12);

  // Scaled, its size is 4.4: 0.92 × 4.4 is about 4.05 and 0.18 × 4.4 about 0.79. Both fall below
  // their minimums, which stay at 18 and 1 and do not grow with the scale.
  const StampGlyph tiny{"star", 42, 78, 2, 0};
  const GlyphLight small = glyphLight(tiny, share, QPointF(0, 0));
  EXPECT_NEAR(distance(small.sheenStart, small.sheenEnd), 2 * 18 * std::hypot(0.58, 0.82), 1e-9);
  EXPECT_DOUBLE_EQ(small.glowRadius, 1);
}

TEST(StampGlyphPathsTest, SilhouettesAreSolid) {
  const QPointF c(100, 100);
  const QPainterPath people = peoplePath(c, 320);  // k = 1
  EXPECT_TRUE(people.contains(c + QPointF(94 - 160, 75 - 160)));  // a head's middle
  EXPECT_TRUE(people.contains(c + QPointF(94 - 160, 150 - 160)));  // a body
  EXPECT_TRUE(people.contains(c + QPointF(94 - 160, 75 - 160 + 40)));  // the ring
  EXPECT_FALSE(people.contains(c));  // between the two figures

  const QPainterPath smile = smilePath(c, 400);  // k = 1, grid (200, 150) on the centre
  EXPECT_TRUE(smile.contains(c + QPointF(0, 55)));   // inside the mouth's crescent
  EXPECT_FALSE(smile.contains(c));                   // above the mouth
  EXPECT_TRUE(smile.contains(c + QPointF(-65, -54)));  // on the left eye's arc
  const QPainterPath star = starPath(c, 260);
  // Five points and the return to the first, which is why elements 0 and 5 must coincide.
  EXPECT_EQ(star.elementCount(), 6);
  EXPECT_EQ(star.elementAt(0).x, star.elementAt(5).x);
  EXPECT_EQ(star.elementAt(0).y, star.elementAt(5).y);
}

// A paint device that records what is drawn on it.
class RecordingEngine : public QPaintEngine {
 public:
  // Claiming every feature keeps QPainter from emulating some of them, which would change the
  // calls being counted.
  RecordingEngine() : QPaintEngine(AllFeatures) {}
  bool begin(QPaintDevice*) override { return true; }
  bool end() override { return true; }
  void updateState(const QPaintEngineState&) override {}
  void drawPath(const QPainterPath&) override { ++paths; }
  void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override { ++images; }
  void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override { ++images; }
  void drawPolygon(const QPointF*, int, PolygonDrawMode) override { ++other; }
  Type type() const override { return User; }
  int paths = 0, images = 0, other = 0;
};

class RecordingDevice : public QPaintDevice {
 public:
  QPaintEngine* paintEngine() const override { return &engine; }
  // Mutable because paintEngine() is const but has to hand out an engine that the painter can
  // change.
  mutable RecordingEngine engine;

 protected:
  int metric(PaintDeviceMetric metric) const override {
    switch (metric) {
      case PdmWidth: return 240;
      case PdmHeight: return 304;
      // This metric is the ratio times a fixed factor, so a ratio of 1 is reported as the factor
      // itself.
      case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
      case PdmDepth: return 32;
      default: return metric == PdmDevicePixelRatio ? 1 : 72;
    }
  }
};

TEST(StampGlyphCanvasTest, OnlyLitGlyphsGetGlowAndSheen) {
  const QSizeF design(240, 304);
  // No pointer, one on the first glyph's centre, and one far outside the face.
  for (const std::optional<QPointF> pointer : {std::optional<QPointF>(), std::optional<QPointF>(QPointF(42, 78)),
                                               std::optional<QPointF>(QPointF(-400, -400))}) {
    int lit = 0;
    // The expected count comes from glyphLight itself, so the test compares the drawing with the
    // computed light and does not fix how many glyphs a pointer lights.
    for (const StampGlyph& glyph : stampGlyphs()) lit += glyphLight(glyph, design, pointer).intensity > 0 ? 1 : 0;
    RecordingDevice device;
    {
      QPainter painter(&device);
      drawGlyphs(painter, design, pointer);
    }
    // One path for each of the eight glyphs, plus one more path and one image for each lit glyph.
    EXPECT_EQ(device.engine.paths, 8 + lit);
    EXPECT_EQ(device.engine.images, lit);
    EXPECT_EQ(device.engine.other, 0);
    if (pointer && pointer->x() == 42) {
      EXPECT_GT(lit, 0);
      EXPECT_LT(lit, 8);
    }
  }
}

TEST(StampGlyphCanvasTest, BlurSpreadsAndKeepsTotal) {
  // A single opaque pixel in the middle, with 20 pixels on every side so that the blur does not
  // lose alpha over the edge.
  QImage image(41, 41, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  image.setPixel(20, 20, qRgba(255, 255, 255, 255));
  blurImage(image, 3);
  long total = 0;
  for (int y = 0; y < 41; ++y) {
    for (int x = 0; x < 41; ++x) total += qAlpha(image.pixel(x, y));
  }
  EXPECT_NEAR(total, 255, 60);  // rounding of each pass
  // Three pixels away some alpha must arrive, but no more than stays in the middle, and at the
  // border, 20 away, there must be none.
  EXPECT_GT(qAlpha(image.pixel(23, 20)), 0);
  EXPECT_GE(qAlpha(image.pixel(20, 20)), qAlpha(image.pixel(23, 20)));
  EXPECT_EQ(qAlpha(image.pixel(40, 20)), 0);
}

}  // namespace
}  // namespace pandrel::screens::stamps
