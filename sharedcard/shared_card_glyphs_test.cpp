/*
 * Tests the glyph outlines by asking whether chosen points fall inside the filled path. Each test
 * names its points in a glyph's design units, maps them onto several target rectangles by the
 * glyph's own scaling rule, and passes them with the expected answers to expectProbes. Many points
 * sit in pairs just inside and just outside an edge, so a small shift or a wrong scale flips an
 * answer.
 */
#include "shared_card_glyphs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace pandrel::sharedcard {
namespace {

struct Probe {
  std::string what;
  QPointF point;
  bool inside;
};

// The fill rule is asserted first because contains() answers by it. A failed ASSERT leaves only
// this helper, so the calling test goes on with its next rectangle.
void expectProbes(const QPainterPath& path, const std::vector<Probe>& probes) {
  ASSERT_EQ(path.fillRule(), Qt::WindingFill);
  for (const Probe& probe : probes) {
    EXPECT_EQ(path.contains(probe.point), probe.inside) << probe.what << " at " << probe.point.x() << "," << probe.point.y();
  }
}

TEST(SharedCardGlyphs, PeopleKeepTheirProportionsCentred) {
  const QRectF rects[] = {
      {0, 0, 320, 320},    // the design box itself
      {10, 20, 640, 320},  // twice as wide: as high as the rectangle, centred horizontally
      {0, 0, 160, 160},
      {-40, 5, 100, 400},  // tall: as wide as the rectangle, centred vertically
  };
  for (const QRectF& rect : rects) {
    SCOPED_TRACE(std::to_string(rect.width()) + "x" + std::to_string(rect.height()));
    // For the 640 x 320 rectangle at (10, 20) the scale is 1 and the origin (330, 180) - (160,
    // 160) = (170, 20): the spare width is split evenly on both sides.
    const qreal s = std::min(rect.width(), rect.height()) / 320;
    const QPointF origin = rect.center() - QPointF(160 * s, 160 * s);
    auto at = [&](qreal x, qreal y) { return origin + QPointF(x, y) * s; };
    std::vector<Probe> probes;
    // The two figures stand symmetrically about x = 160. A head of radius 48 has its edge between
    // the probes at 47 and 49, and a body bar 40 wide has its edges between 19 and 21 from the
    // middle.
    for (qreal head : {94.0, 226.0}) {
      probes.push_back({"head centre", at(head, 75), true});
      probes.push_back({"near the head centre", at(head + 4, 75), true});
      probes.push_back({"47 above the head", at(head, 75 - 47), true});
      probes.push_back({"49 above the head", at(head, 75 - 49), false});
      probes.push_back({"19 right of the body", at(head + 19, 160), true});
      probes.push_back({"21 right of the body", at(head + 21, 160), false});
      probes.push_back({"19 left of the body", at(head - 19, 160), true});
      probes.push_back({"21 left of the body", at(head - 21, 160), false});
    }
    // The hands mirror each other: 3 and 317, 1 and 319 each add up to 320.
    probes.push_back({"left hand's round end", at(3, 135), true});
    probes.push_back({"beyond the left hand", at(1, 135), false});
    probes.push_back({"right hand's round end", at(317, 135), true});
    probes.push_back({"beyond the right hand", at(319, 135), false});
    probes.push_back({"right foot's round end", at(262, 292), true});
    probes.push_back({"between the figures", at(160, 220), false});
    expectProbes(PandrelPeopleGlyph::path(rect), probes);
    // The outline stays within the design box mapped onto the rectangle.
    const QRectF box(origin, QSizeF(320 * s, 320 * s));
    // The slack of 0.01 absorbs floating-point rounding at the box's edges.
    EXPECT_TRUE(box.adjusted(-0.01, -0.01, 0.01, 0.01).contains(PandrelPeopleGlyph::path(rect).boundingRect()));
  }
}

TEST(SharedCardGlyphs, StarAndSmileStretchPerAxis) {
  // The first rectangle is the star's own design box and the third has the smile's design size,
  // moved off the origin; the others stretch one or both glyphs unevenly.
  const QRectF rects[] = {{0, 0, 260, 260}, {0, 0, 520, 260}, {30, 40, 400, 300}, {0, 0, 800, 300}, {0, 0, 400, 600}};
  for (const QRectF& rect : rects) {
    SCOPED_TRACE(std::to_string(rect.width()) + "x" + std::to_string(rect.height()));
    auto star = [&](qreal x, qreal y) {
      return QPointF(rect.left() + rect.width() * x / 260, rect.top() + rect.height() * y / 260);
    };
    // The centre is the probe for the winding rule: the crossing line runs round it twice, so an
    // odd-even fill would leave a hole there.
    expectProbes(PandrelStarGlyph::path(rect), {
                                                   {"star centre, where the line crosses itself", star(130, 140), true},
                                                   {"top point", star(130, 24), true},
                                                   {"above the top point", star(130, 12), false},
                                                   {"left point", star(26, 64), true},
                                                   {"between the lower points", star(130, 235), false},
                                               });
    auto smile = [&](qreal x, qreal y) {
      return QPointF(rect.left() + rect.width() * x / 400, rect.top() + rect.height() * y / 300);
    };
    // The stroke width follows the smaller axis scale, so it stays 30 in both 800 x 300 and 400 x
    // 600.
    const qreal eye = 30 * std::min(rect.width() / 400, rect.height() / 300);
    // The crest of the left eye's curve, where the stroke runs level.
    const QPointF crest = smile(135.5, 96.5);
    // The stroke reaches half its width to either side of the curve. At width 30 the probes lie
    // 12.9 and 17.1 above the crest, around the edge at 15.
    expectProbes(PandrelSmileGlyph::path(rect), {
                                                    {"mouth", smile(200, 205), true},
                                                    {"left corner of the mouth", smile(70, 140), true},
                                                    {"above the mouth", smile(200, 160), false},
                                                    {"below the mouth", smile(200, 240), false},
                                                    {"eye stroke's inner half", crest - QPointF(0, eye * 0.43), true},
                                                    {"past the eye stroke", crest - QPointF(0, eye * 0.57), false},
                                                    {"right eye", smile(264, 86.5), true},
                                                    {"between the eyes", smile(200, 100), false},
                                                });
  }
}

}  // namespace
}  // namespace pandrel::sharedcard
