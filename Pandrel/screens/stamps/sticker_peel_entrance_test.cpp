// The sticker peel's numbers: when it draws at all, the crease, tilt, flap scale and shadows along
// the progress, the band and pad sizes, the region masks, and where the projective turn puts the
// flap's corners; then what a peeled card looks like in pixels.
#include "stamps/sticker_peel_entrance.h"

#include <cmath>

#include <QPainter>
#include <gtest/gtest.h>

#include "stamps/stamp_card_fixture.h"
#include "stamps/stamp_card_view.h"
#include "testing/ui/screenshot.h"
#include "testing/ui/ui_harness.h"

namespace pandrel::screens::stamps {
namespace {

using pandrel::testing::ui::colorAt;

// The stamp row's face: 240 × 304 at 0.92.
constexpr double kScale = 0.92;
const QSizeF kFace(220.8, 279.68);

TEST(StickerPeelEntranceTest, DrawsThePeelOnlyBelowTheFlatProgress) {
  struct Case {
    double progress;
    bool peeling;
  };
  for (const Case& c : {Case{1, false}, Case{1.2, false}, Case{0.999, false}, Case{0.998, true}, Case{0.5, true},
                        Case{0, true}, Case{-0.3, true}}) {
    EXPECT_EQ((StickerPeelEntrance{c.progress, true, kScale}.isPeeling()), c.peeling) << c.progress;
  }
  // Just below the flat progress the peel is drawn but invisible.
  EXPECT_NEAR((StickerPeelEntrance{0.998, true, kScale}.lift()), 0.000012, 1e-7);
}

TEST(StickerPeelEntranceTest, DerivedValuesAlongTheProgress) {
  struct Case {
    double progress;
    bool fromTop;
    double lift, contactFraction, tilt, flapScale, shadowOpacity, shadowRadius, shadowOffsetY;
  };
  const Case cases[] = {
      // Fully peeled (and below): the flap covers 56 % and stands at 80°.
      {0, true, 1, 0.56, -80, 1.075, 0.18, 16 * kScale, 10 * kScale},
      {-1, true, 1, 0.56, -80, 1.075, 0.18, 16 * kScale, 10 * kScale},
      {0.5, true, 0.5, 0.28, -40, 1.0375, 0.09, 8 * kScale, 5 * kScale},
      // The card's starting progress with a bottom curl: the shadow falls upwards.
      {0.16, false, 0.931392, 0.47842048, 74.51136, 1.0698544, 0.18 * 0.931392, 16 * kScale * 0.931392,
       -10 * kScale * 0.931392},
      // Near the end the shadow keeps a radius of 2 while its opacity goes to 0.
      {0.99, true, 0.000298, 0.00016688, -0.02384, 1.00002235, 0.00005364, 2, 10 * kScale * 0.000298},
  };
  for (const Case& c : cases) {
    const StickerPeelEntrance peel{c.progress, c.fromTop, kScale};
    SCOPED_TRACE(c.progress);
    EXPECT_NEAR(peel.lift(), c.lift, 1e-6);
    EXPECT_NEAR(peel.contactFraction(), c.contactFraction, 1e-6);
    EXPECT_NEAR(peel.tiltDegrees(), c.tilt, 1e-4);
    EXPECT_NEAR(peel.flapScale(), c.flapScale, 1e-6);
    const StickerPeelEntrance::Shadow shadow = peel.flapShadow();
    EXPECT_NEAR(shadow.opacity, c.shadowOpacity, 1e-6);
    EXPECT_NEAR(shadow.radius, c.shadowRadius, 1e-5);
    EXPECT_NEAR(shadow.offset.y(), c.shadowOffsetY, 1e-5);
    EXPECT_EQ(shadow.offset.x(), 0);
  }
  // −9.31 × scale upwards for the bottom curl at 0.16.
  EXPECT_NEAR((StickerPeelEntrance{0.16, false, 1}.flapShadow().offset.y()), -9.31, 0.005);
}

TEST(StickerPeelEntranceTest, PadAndContactBand) {
  EXPECT_NEAR((StickerPeelEntrance{0.16, true, kScale}.pad(kFace)), 100.6848, 1e-9);
  EXPECT_NEAR((StickerPeelEntrance{0.16, true, 2}.pad(QSizeF(100, 100))), 112, 1e-9);

  struct Case {
    double progress;
    bool fromTop;
    QRectF band;
  };
  const Case cases[] = {
      // Peeled: 22 s high, but no more than 12 % of the height; below the crease for a top curl.
      {0, true, QRectF(0, 0.56 * 279.68, 220.8, 20.24)},
      // A bottom curl's band lies above its crease.
      {0, false, QRectF(0, 0.44 * 279.68 - 20.24, 220.8, 20.24)},
      // Near the end the band keeps 8 s.
      {0.99, true, QRectF(0, 0.00016688 * 279.68, 220.8, 8 * kScale)},
  };
  for (const Case& c : cases) {
    const QRectF band = StickerPeelEntrance{c.progress, c.fromTop, kScale}.contactShadow().band(kFace);
    EXPECT_NEAR(band.top(), c.band.top(), 1e-3) << c.progress;
    EXPECT_NEAR(band.height(), c.band.height(), 1e-9) << c.progress;
    EXPECT_EQ(band.width(), c.band.width());
  }
  // A small face caps the band at 12 % of its height.
  EXPECT_NEAR((StickerPeelEntrance{0, true, 1}.contactShadow().band(QSizeF(50, 100)).height()), 12, 1e-9);
}

TEST(StickerPeelEntranceTest, RegionMasksSplitAtTheClampedCrease) {
  const QRectF r(10, 20, 100, 200);
  struct Case {
    double contactFraction;
    bool fromTop;
    StickerPeelRegion region;
    QRectF expected;
  };
  const Case cases[] = {
      {0.25, true, StickerPeelRegion::flap, QRectF(10, 20, 100, 50)},
      {0.25, true, StickerPeelRegion::stuck, QRectF(10, 70, 100, 150)},
      {0.75, false, StickerPeelRegion::flap, QRectF(10, 170, 100, 50)},
      {0.75, false, StickerPeelRegion::stuck, QRectF(10, 20, 100, 150)},
      // Beyond the bottom edge: a top curl's flap is everything and its stuck part nothing.
      {1.3, true, StickerPeelRegion::flap, QRectF(10, 20, 100, 200)},
      {1.3, true, StickerPeelRegion::stuck, QRectF(10, 220, 100, 0)},
      {-0.5, true, StickerPeelRegion::flap, QRectF(10, 20, 100, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((StickerPeelRegionMask{c.contactFraction, c.fromTop, c.region}.path(r)), c.expected)
        << c.contactFraction << " " << c.fromTop;
  }
}

// The projection pinned: the free edge's corners (the crease's corners move only by the flap's
// scale). Camera distance max(w, h) / 0.82 = 341.07 for the row's face.
TEST(StickerPeelEntranceTest, FlapCornersLandWhereThePerspectiveTurnPutsThem) {
  struct Case {
    double progress;
    bool fromTop;
    QPointF freeLeft, freeRight;
  };
  const Case cases[] = {
      {0, true, QPointF(-120.5581, 99.7245), QPointF(341.3581, 99.7245)},
      {0.5, true, QPointF(-24.8491, 4.8186), QPointF(245.6491, 4.8186)},
      {0.16, false, QPointF(-100.8741, 208.3546), QPointF(321.6741, 208.3546)},
  };
  for (const Case& c : cases) {
    const StickerPeelEntrance peel{c.progress, c.fromTop, kScale};
    const QTransform turn = peel.flapTransform(kFace);
    const double freeY = c.fromTop ? 0 : kFace.height();
    const double creaseY = peel.contactFraction() * kFace.height();
    SCOPED_TRACE(c.progress);
    for (const auto& [from, to] : {std::pair{QPointF(0, freeY), c.freeLeft}, std::pair{QPointF(kFace.width(), freeY), c.freeRight}}) {
      const QPointF at = turn.map(from);
      EXPECT_NEAR(at.x(), to.x(), 1e-3);
      EXPECT_NEAR(at.y(), to.y(), 1e-3);
    }
    const double k = peel.flapScale();
    const QPointF creaseLeft = turn.map(QPointF(0, creaseY));
    EXPECT_NEAR(creaseLeft.x(), kFace.width() / 2 * (1 - k), 1e-6);
    EXPECT_NEAR(creaseLeft.y(), creaseY, 1e-6);
  }
  // Flat, the turn is the identity.
  const QTransform flat = StickerPeelEntrance{1, true, kScale}.flapTransform(kFace);
  EXPECT_TRUE(flat.isIdentity() || (flat.map(QPointF(30, 40)) - QPointF(30, 40)).manhattanLength() < 1e-9);
}

// A peeled face in pixels on black: the stuck part as it is, the band along the crease darker, the
// flap foreshortened above the crease, and nothing of the face where the flap has left.
TEST(StickerPeelEntranceTest, PaintsTheStuckPartTheFlapAndTheContactShadow) {
  pandrel::testing::ui::UiHarness::instance();
  StampCardView view;
  view.variant = StampCardView::Variant::lifetime;
  view.summary = stampCardFixtureSummary();
  view.scale = kScale;
  const QDateTime date(QDate(2026, 12, 15), QTime(12, 0), Qt::UTC);
  const QImage face = renderStampCard(view, 1, date);
  const auto painted = [&](double progress) {
    QImage image(face.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    QPainter painter(&image);
    StickerPeelEntrance{progress, true, kScale}.paint(painter, face);
    return image;
  };
  const QImage flat = painted(1);
  const QImage peeled = painted(0.5);
  // Well below the band the stuck part is the face itself.
  const int below = static_cast<int>(0.28 * 279.68 + 40);
  EXPECT_EQ(colorAt(peeled, 110, below), colorAt(flat, 110, below));
  // The band just below the crease is darker than the face there.
  const int band = static_cast<int>(0.28 * 279.68 + 2);
  EXPECT_LT(colorAt(peeled, 110, band).lightness(), colorAt(flat, 110, band).lightness());
  // The flap at 40° with its perspective: the top rows of the face are gone, black or shadow.
  EXPECT_LT(colorAt(peeled, 110, 2).lightness(), 40);
}

}  // namespace
}  // namespace pandrel::screens::stamps
