// The gel bubble painted into premultiplied RGBA images at three pixels per point, y down with the
// shadow offsets flipped, as the tile bitmaps draw it: what lands outside the outline, where the
// shadows fall, the sheen, and the six tones against their reference.
#include <functional>
#include <string>

#include <QPainter>
#include <QPainterPathStroker>
#include <gtest/gtest.h>

#include "bubbles/gel_bubble_renderer.h"
#include "bubbles/gel_shadow.h"
#include "core/message_bubble_geometry.h"
#include "testing/ui/screenshot.h"
#include "testing/ui/ui_harness.h"

namespace pandrel::warp {
namespace {

// Image sizes, the painter's scale and alphaWhere()'s way back to points share this value. Some
// tests below write the 3 out, as in 480 × 270 pixels for 160 × 90 points, so changing it here
// alone would leave them measuring the wrong pixels.
constexpr double kPixelsPerPoint = 3;

// A transparent image of `size` points with one bubble painted on it.
QImage paintBubble(QSizeF size, QRectF body, GelBubbleTone tone, double scale, bool isFromMe = false) {
  QImage image(qCeil(size.width() * kPixelsPerPoint), qCeil(size.height() * kPixelsPerPoint),
               QImage::Format_RGBA8888_Premultiplied);
  // A QImage made from a size starts with undefined pixels, and the alpha sums below count
  // whatever is there.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.scale(kPixelsPerPoint, kPixelsPerPoint);
  GelBubbleRenderer::draw(painter, body, isFromMe, tone, true, scale, true);
  return image;
}

// Sums the alpha of pixels for which `where` (given the pixel centre in points) holds.
long alphaWhere(const QImage& image, const std::function<bool(QPointF)>& where) {
  long sum = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // Takes the pixel centre, so column 60 counts as 60.5 / 3 = 20.17 points, just inside a body
      // that starts at 20. A sum of 0 means that no matching pixel has any alpha at all.
      if (where(QPointF((x + 0.5) / kPixelsPerPoint, (y + 0.5) / kPixelsPerPoint))) sum += qAlpha(image.pixel(x, y));
    }
  }
  return sum;
}

struct Outline {
  QPainterPath path;
  QPainterPath near;  // the outline grown by the edge stroke's outer half and one pixel of smoothing
};

Outline outlineOf(QRectF body, double scale, bool isFromMe = false) {
  Outline o;
  // The tail is on, as in paintBubble(); `isFromMe` and `scale` must also match the painted
  // bubble, or the tests would measure against another shape.
  o.path = toPainterPath(MessageBubbleGeometry::combinedPath({body.x(), body.y(), body.width(), body.height()}, isFromMe,
                                                             true, scale));
  QPainterPathStroker stroker;
  // A stroke is centred on its path, so only half the width grows the outline: half the scaled
  // edge width plus 1/3 point, which is one pixel. The union then adds the interior that the
  // stroke's band alone lacks.
  stroker.setWidth(GelBubbleMetrics::edgeWidth * scale + 2 / kPixelsPerPoint);
  o.near = o.path.united(stroker.createStroke(o.path));
  return o;
}

TEST(GelBubbleRenderer, BodyWithoutAreaDrawsNothing) {
  testing::ui::UiHarness::instance();
  for (QRectF body : {QRectF(10, 10, 0, 30), QRectF(10, 10, 40, 0), QRectF(10, 10, -4, 30)}) {
    const QImage image = paintBubble({80, 60}, body, GelBubbleTone::sent, 1, true);
    // One colour across the image, together with a transparent corner, means that the whole image
    // stayed clear. The `sent` tone has shadows, so this covers them as well as the body.
    EXPECT_EQ(testing::ui::regionStats(image).distinctColors, 1);
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
  }
}

TEST(GelBubbleRenderer, ShadowlessTonePaintsOnlyInsideItsEdge) {
  testing::ui::UiHarness::instance();
  const QRectF body(20, 20, 120, 40);
  for (GelBubbleTone tone : {GelBubbleTone::received, GelBubbleTone::receivedSmoke, GelBubbleTone::receivedDroplet}) {
    SCOPED_TRACE(gelBubbleToneName(tone));
    const QImage image = paintBubble({160, 90}, body, tone, 1);
    const Outline outline = outlineOf(body, 1);
    // Tested against `near` because the edge stroke and its smoothing rightly spill past the path
    // itself. The second check keeps a blank image from passing.
    EXPECT_EQ(alphaWhere(image, [&](QPointF p) { return !outline.near.contains(p); }), 0);
    EXPECT_GT(alphaWhere(image, [&](QPointF p) { return outline.path.contains(p); }), 0);
  }
}

TEST(GelBubbleRenderer, ShadowsOfSentFallMostlyBelow) {
  testing::ui::UiHarness::instance();
  const QRectF body(20, 20, 120, 40);
  for (double scale : {1.0, 14.0 / 17.0}) {
    const QImage image = paintBubble({160, 90}, body, GelBubbleTone::sent, scale, true);
    const Outline outline = outlineOf(body, scale, true);
    // Bands as deep as the shadows reach, above the body and below it (the tail's own shadow counts).
    const long above = alphaWhere(image, [&](QPointF p) {
      // Both bands are 10 points deep, y 10 to 20 here and 60 to 70 below, so their sums can be
      // compared directly. Leaving out `near` removes the edge and the tail's own ink, which would
      // otherwise count as shadow below.
      return p.y() < body.top() && p.y() > body.top() - 10 && !outline.near.contains(p);
    });
    const long below = alphaWhere(image, [&](QPointF p) {
      return p.y() > body.bottom() && p.y() < body.bottom() + 10 && !outline.near.contains(p);
    });
    EXPECT_GT(above, 0) << scale;  // the bloom is soft enough to show above too
    EXPECT_GT(below, 2 * above) << scale;
    // Nothing reaches farther than the shadow reach.
    const double reach = GelBubbleRenderer::shadowReach(scale) + 1;
    const QRectF reachable = outline.path.boundingRect().adjusted(-reach, -reach, reach, reach);
    EXPECT_EQ(alphaWhere(image, [&](QPointF p) { return !reachable.contains(p); }), 0) << scale;
  }
}

TEST(GelBubbleRenderer, SheenBandOutshinesTheMiddle) {
  testing::ui::UiHarness::instance();
  const QRectF body(20, 20, 120, 40);
  for (GelBubbleTone tone : {GelBubbleTone::sent, GelBubbleTone::receivedSolid}) {
    SCOPED_TRACE(gelBubbleToneName(tone));
    const QImage image = paintBubble({160, 90}, body, tone, 1, tone == GelBubbleTone::sent);
    // Columns 70 to 90 surround the body's centre at x = 80, away from corners and tail. The rows
    // are y 24 to 28, just under the top at 20; the second sample takes y 39 to 42, around the
    // centre at 40.
    const auto sheen = testing::ui::regionStats(image, QRect(70 * 3, 24 * 3, 20 * 3, 4 * 3));
    const auto middle = testing::ui::regionStats(image, QRect(70 * 3, 39 * 3, 20 * 3, 3 * 3));
    EXPECT_GT(sheen.meanLuminance, middle.meanLuminance + 8);
  }
}

TEST(GelBubbleRenderer, OwnOutlineAndDefaultTone) {
  testing::ui::UiHarness::instance();
  const QRectF body(20, 20, 120, 40);
  // No tone: the sender's default; a caller-made outline paints the same bubble without a tail.
  QImage byDefault(480, 270, QImage::Format_RGBA8888_Premultiplied), received = byDefault;
  // The two images share one buffer after the copy above; filling each one detaches it, so they
  // are painted separately.
  byDefault.fill(Qt::transparent);
  received.fill(Qt::transparent);
  // Pointers, so that the loop paints the images themselves and not copies. `isFromMe` is false
  // below, which is why the default has to equal `received`.
  for (auto [image, tone] : {std::pair{&byDefault, std::optional<GelBubbleTone>()},
                             std::pair{&received, std::optional<GelBubbleTone>(GelBubbleTone::received)}}) {
    QPainter painter(image);
    painter.scale(3, 3);
    GelBubbleRenderer::draw(painter, body, false, tone, true, 1, true);
  }
  EXPECT_EQ(testing::ui::differingShare(byDefault, received), 0);

  QImage own(480, 270, QImage::Format_RGBA8888_Premultiplied);
  own.fill(Qt::transparent);
  QPainter painter(&own);
  painter.scale(3, 3);
  QPainterPath outline;
  outline.addRoundedRect(body, 12, 12);
  GelBubbleRenderer::draw(painter, outline, body, GelBubbleTone::sent, 1, true);
  // The painter would otherwise stay active on `own` until the end of the test, past the pixel
  // reads below.
  painter.end();
  EXPECT_GT(qAlpha(own.pixel(80 * 3, 40 * 3)), 250);
  // Under the left corner, where a tail would hang, only the soft shadows land.
  EXPECT_LT(qAlpha(own.pixel(26 * 3, 63 * 3)), 128);
}

// The six tones at scales 1 and 14/17 on a dark ground, three pixels per point.
QImage toneSheet() {
  const double scales[2] = {1.0, 14.0 / 17.0};
  // A grid of 140 × 70 point cells, 2520 × 420 pixels in all. It has room for six tones: a seventh
  // would start at x = 852, past the right edge at 840.
  QImage sheet(6 * 140 * 3, 2 * 70 * 3, QImage::Format_RGBA8888_Premultiplied);
  sheet.fill(QColor(46, 52, 64));
  QPainter painter(&sheet);
  painter.scale(3, 3);
  for (int row = 0; row < 2; ++row) {
    for (std::size_t column = 0; column < kAllGelBubbleTones.size(); ++column) {
      const GelBubbleTone tone = kAllGelBubbleTones[column];
      const double s = scales[row];
      // The 12 point inset leaves room for shadows and tail inside each cell. At scale 1 the
      // height comes to 120.86 pixels, so the bottom edge falls between pixels and its smoothing
      // is compared too.
      const QRectF body(column * 140 + 12, row * 70 + 12, 110 * s, 40.2871 * s);
      // The sender alternates by column, not by tone, so reordering the tones changes the sheet
      // and with it the reference.
      GelBubbleRenderer::draw(painter, body, column % 2 == 0, tone, true, s, true);
    }
  }
  return sheet;
}

TEST(GelBubbleRenderer, SixTonesAtTwoScalesMatchTheirReference) {
  testing::ui::UiHarness::instance();
  EXPECT_TRUE(testing::ui::matchesReference(toneSheet(), "references/gel_bubble_tones.png",
                                            {.perChannel = 6, .maxDifferingShare = 0.002}));
}

TEST(GelShadow, WideVectorsBlendAsNarrowOnesDo) {
  testing::ui::UiHarness::instance();
  // The switch is per thread and stays set, so it is turned back on below for the tests that
  // follow. Equality is exact because both widths use the same integer arithmetic; on a processor
  // without AVX2 the two sheets take the same path.
  allowWideVectors(false);
  const QImage narrow = toneSheet();
  allowWideVectors(true);
  EXPECT_EQ(toneSheet(), narrow);
}

TEST(GelShadow, BlurKeepsTheMassAndSpreadsIt) {
  QImage alpha(64, 64, QImage::Format_Alpha8);
  alpha.fill(0);
  for (int y = 28; y < 36; ++y) {
    for (int x = 28; x < 36; ++x) alpha.scanLine(y)[x] = 255;
  }
  long before = 0, after = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) before += alpha.constScanLine(y)[x];
  }
  // Sigma 3 gives boxes 5, 5 and 7 wide, reaching 2 + 2 + 3 = 7 samples. The square's edge at 28
  // therefore spreads to 21: column 24 gets some alpha, column 8 none, and nothing runs off the
  // image, so only rounding changes the sum.
  blurAlpha(alpha, 3);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) after += alpha.constScanLine(y)[x];
  }
  EXPECT_NEAR(static_cast<double>(after), static_cast<double>(before), before * 0.02);
  EXPECT_LT(alpha.constScanLine(32)[32], 200);
  EXPECT_GT(alpha.constScanLine(32)[24], 0);
  EXPECT_EQ(alpha.constScanLine(32)[8], 0);
}

// A transparent 3-pixels-per-point ARGB32 image of 100 × 60 points with `paint` done on it.
QImage paintedWith(const std::function<void(QPainter&)>& paint) {
  // The other format that directPlane() writes in place; the bubble images above are RGBA8888,
  // with red and blue swapped.
  QImage image(300, 180, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(kPixelsPerPoint, kPixelsPerPoint);
  paint(painter);
  return image;
}

TEST(GelShadow, LayersMatchWhatPlainPainterCallsWouldDraw) {
  testing::ui::UiHarness::instance();
  const QPainterPath outline = toPainterPath(MessageBubbleGeometry::combinedPath({20, 15, 60, 25}, true, true, 1));
  const auto shape = [&outline](QPainter& p) { p.drawPath(outline); };
  // Offsets are y-up, so −2 moves the shadow 2 points down. At three pixels per point, blur 8 is
  // computed on cells of 8 pixels and the contact shadow's blur 2 on cells of 3, so one call mixes
  // two grids.
  const ShadowCast bloom{QPointF(0, -2), 8, QColor(0, 0, 0, 77)};
  const ShadowCast contact{QPointF(0, -1), 2, QColor(0, 0, 0, 77)};
  const QColor fill(244, 19, 132);
  QPainterPathStroker stroker;
  stroker.setWidth(3);
  const QPainterPath band = stroker.createStroke(outline);
  // Start and end share their x, so rowColors() can give one colour per row. A slanted gradient
  // would send fillWithin() to its plain painter fallback, and the cases would compare the painter
  // with itself.
  QLinearGradient gradient(0, 15, 0, 40);
  gradient.setColorAt(0, QColor(255, 158, 214, 230));
  gradient.setColorAt(0.5, QColor(0, 0, 0, 0));
  gradient.setColorAt(1, QColor(92, 0, 43, 128));
  struct Case {
    const char* name;
    std::function<void(QPainter&)> fast;
    std::function<void(QPainter&)> plain;
    double differingShare;  // beyond 6 per channel: a clip path's edge pixels round their coverage otherwise
  };
  const Case cases[] = {
      {"two casts in one layer, the covered pixels left out",
       [&](QPainter& p) {
         const ShadowCast casts[] = {bloom, contact};
         // Pixels that the outline covers whole get no shadow here. The result still matches
         // because the opaque fill that follows hides them; a translucent fill would show the
         // difference.
         castShadows(p, shape, casts, {.coveredBy = &outline});
         p.fillPath(outline, fill);
       },
       [&](QPainter& p) {
         castShadow(p, shape, bloom.offsetUp, bloom.blur, bloom.color);
         castShadow(p, shape, contact.offsetUp, contact.blur, contact.color);
         p.fillPath(outline, fill);
       },
       0.001},
      {"a coloured shadow cut to an outline",
       [&](QPainter& p) {
         castShadow(p, shape, QPointF(0, 3), 10, QColor(255, 158, 214, 242), &outline);
       },
       [&](QPainter& p) {
         // A clip on the painter rules out writing into the image directly, so this shadow goes
         // through a separate layer, while the fast side scales the strength by the outline's
         // coverage in place.
         p.setClipPath(outline);
         castShadow(p, shape, QPointF(0, 3), 10, QColor(255, 158, 214, 242));
       },
       0.005},
      {"a translucent fill",
       [&](QPainter& p) { fillTranslucent(p, outline, QColor(92, 0, 43, 128)); },
       [&](QPainter& p) { p.fillPath(outline, QColor(92, 0, 43, 128)); },
       0.001},
      {"a band of a gradient cut to an outline",
       [&](QPainter& p) {
         p.fillPath(outline, fill);
         fillWithin(p, band, gradient, {.within = &outline});
       },
       [&](QPainter& p) {
         p.fillPath(outline, fill);
         p.setClipPath(outline);
         p.fillPath(band, gradient);
       },
       0.005},
      {"a gradient fill where the painter clips",
       [&](QPainter& p) {
         // With this clip set, fillWithin() has to composite into a cleared layer and let the
         // painter draw it.
         p.setClipRect(QRectF(30, 10, 40, 20));
         fillWithin(p, outline, gradient);
       },
       [&](QPainter& p) {
         p.setClipRect(QRectF(30, 10, 40, 20));
         p.fillPath(outline, gradient);
       },
       0.001},
      {"an outline's edge shaded",
       [&](QPainter& p) {
         p.fillPath(outline, fill);
         // Each pixel is shaded by c × (255 − c) / 255 of its coverage c: 128 gives 64, while 0
         // and 255 give nothing, so only the smoothed edge darkens.
         shadeOutlineEdge(p, outline, Qt::black);
       },
       [&](QPainter& p) {
         p.fillPath(outline, fill);
         QPainterPath frame;
         // Odd-even filling turns the rectangle plus the outline into everything outside the
         // outline. An edge pixel of coverage c is then filled by 1 − c and clipped to c, the same
         // product as on the fast side.
         frame.setFillRule(Qt::OddEvenFill);
         frame.addRect(QRectF(0, 0, 100, 60));
         frame.addPath(outline);
         p.setClipPath(outline);
         p.fillPath(frame, Qt::black);
       },
       0.005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QImage fast = paintedWith(c.fast);
    const QImage plain = paintedWith(c.plain);
    // Two blank images would agree, so the fast one must have drawn something.
    EXPECT_GT(testing::ui::regionStats(fast).distinctColors, 1);
    EXPECT_LT(testing::ui::differingShare(fast, plain, 6), c.differingShare);
  }
}

}  // namespace
}  // namespace pandrel::warp
