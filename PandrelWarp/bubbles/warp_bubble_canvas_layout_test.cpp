// The tile bitmaps of a message: the layout's sizes and rectangles under the width rule, the sender
// line, and what the two bitmaps of a fixture deck hold; texts the layout must survive.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include "bubbles/gel_bubble_renderer.h"
#include "bubbles/warp_bubble_canvas_layout.h"
#include "testing/ui/screenshot.h"
#include "testing/ui/ui_harness.h"

namespace pandrel::warp {
namespace {

using Layout = WarpBubbleCanvasLayout;

WarpTunnelMessage message(std::string text, bool outgoing = false) {
  WarpTunnelMessage m;
  m.id = "m";
  m.text = std::move(text);
  m.isOutgoing = outgoing;
  return m;
}

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(WarpBubbleCanvasLayout, EmptyTextGivesTheSmallestBubble) {
  testing::ui::UiHarness::instance();
  for (const std::string text : {"", "  \n\t "}) {
    const Layout layout(message(text), false);
    EXPECT_EQ(layout.bubbleRect, QRectF(9, 9, 40, 19.62775294117647));
    EXPECT_NEAR(layout.canvasSize.width(), 58, 1e-9);
    EXPECT_NEAR(layout.canvasSize.height(), 37.62775294117647, 1e-9);
    EXPECT_EQ(layout.textRect, QRectF(20, 9 + 5.62775294117647 + 7, 18, 0));
    EXPECT_FALSE(layout.senderText.has_value());
    const auto images = makeBubbleImages(message(text));
    ASSERT_TRUE(images.has_value());
    EXPECT_EQ(images->body->width(), 174);
    EXPECT_EQ(images->body->height(), 113);
    EXPECT_EQ(images->text->width(), 232);
    EXPECT_EQ(images->text->height(), 151);
  }
  EXPECT_EQ(Layout(message("x"), true).bubbleRect.topLeft(), QPointF(28, 28));
}

// The largest difference in any byte of row `y` of two same-format images, as stored
// (premultiplied images are compared premultiplied).
int largestByteDifference(const QImage& a, const QImage& b, int y) {
  if (a.size() != b.size() || a.format() != b.format()) return 256;
  int largest = 0;
  const uchar* ra = a.constScanLine(y);
  const uchar* rb = b.constScanLine(y);
  for (qsizetype i = 0; i < a.bytesPerLine(); ++i) largest = std::max(largest, std::abs(ra[i] - rb[i]));
  return largest;
}

TEST(WarpBubbleCanvasLayout, BodyIsTheGelBubbleAtFullWidth) {
  testing::ui::UiHarness::instance();
  // Narrow, wide enough to be painted narrower and widened, and the widest, both tones: the body
  // bitmap is the gel bubble painted straight at the layout's size.
  for (const std::string& text : std::vector<std::string>{"Ok", "See you at nine", "See you at nine, ok?",
                                                          repeated("Is this wide? ", 12)}) {
    for (bool outgoing : {true, false}) {
      SCOPED_TRACE(text + (outgoing ? " outgoing" : " incoming"));
      const Layout layout(message(text, outgoing), false);
      const auto body = layout.renderBodyImage();
      ASSERT_NE(body, nullptr);
      QImage straight(body->width(), body->height(), QImage::Format_RGBA8888_Premultiplied);
      straight.fill(Qt::transparent);
      QPainter painter(&straight);
      painter.scale(3, 3);
      const QRectF bubble = layout.toImage(layout.bubbleRect);
      GelBubbleRenderer::draw(painter, bubble.adjusted(0, 0, 0, -Layout::tailExtension), outgoing,
                              outgoing ? GelBubbleTone::sent : GelBubbleTone::receivedSolid, true, Layout::bubbleScale,
                              true);
      painter.end();
      // Within a level, but for the bottom edge beside the tail: not quite level, it is interpolated
      // between its two ends where the middle is repeated, within what the tones' reference allows.
      const int edgeRow = static_cast<int>(std::lround((bubble.bottom() - Layout::tailExtension) * 3));
      for (int y = 0; y < straight.height(); ++y) {
        EXPECT_LE(largestByteDifference(imageOf(*body), straight, y), std::abs(y - edgeRow) <= 1 ? 6 : 1) << y;
      }
    }
  }
}

TEST(WarpBubbleCanvasLayout, DropShadowFallsBelowInItsWiderMargin) {
  testing::ui::UiHarness::instance();
  const WarpTunnelMessage m = message("Dinner at eight?", true);
  const Layout plain(m, false), shadowed(m, true);
  EXPECT_EQ(shadowed.canvasSize, plain.canvasSize + QSizeF(38, 38));
  const auto body = shadowed.renderBodyImage();
  ASSERT_NE(body, nullptr);
  const QImage image = imageOf(*body);
  // 12 points under the bubble's bottom edge the shadow is still dark; as far above its top, barely.
  const QRectF bubble = shadowed.toImage(shadowed.bubbleRect);
  const int x = static_cast<int>(bubble.center().x() * 3);
  const int below = qAlpha(image.pixel(x, static_cast<int>((bubble.bottom() + 12) * 3)));
  const int above = qAlpha(image.pixel(x, static_cast<int>((bubble.top() - 12) * 3)));
  EXPECT_GT(below, 20);
  EXPECT_GT(below, 3 * above);
}

TEST(WarpBubbleCanvasLayout, WidthRule) {
  testing::ui::UiHarness::instance();
  const double lineHeight = Layout::measureText("ab").height;
  ASSERT_GT(lineHeight, 14);
  ASSERT_LT(lineHeight, 20);

  // One line wider than 206 points wraps at 206.
  const auto wide = Layout::measureText(QString::fromStdString(repeated("wander ", 12)));
  EXPECT_EQ(wide.chosenWidth, 206);
  EXPECT_LE(wide.width, 206);
  EXPECT_GE(wide.height, 2 * lineHeight);

  // Two short lines keep the natural width; two long ones take the wrapped width, rounded up.
  const auto shortLines = Layout::measureText("ab\nab");
  EXPECT_EQ(shortLines.chosenWidth, Layout::measureText("ab").width);
  EXPECT_EQ(shortLines.height, 2 * lineHeight);
  const QString longLines = QString::fromStdString(repeated("fare ", 14) + "\n" + repeated("ways ", 14));
  const auto longMeasured = Layout::measureText(longLines);
  EXPECT_LE(longMeasured.chosenWidth, 206);
  EXPECT_GT(longMeasured.chosenWidth, 150);
  EXPECT_EQ(longMeasured.chosenWidth, std::ceil(longMeasured.chosenWidth));
  EXPECT_GE(longMeasured.height, 4 * lineHeight);

  // Bidirectional marks are not measured, unless they are all there is.
  EXPECT_EQ(Layout::measureText(QStringLiteral("\u200Fab\u202C")).width, Layout::measureText("ab").width);
  const auto marksOnly = Layout::measureText(QStringLiteral("\u200F\u200F\u200F"));
  EXPECT_EQ(marksOnly.height, lineHeight);
  const Layout marksLayout(message("\u200F\u200F\u200F"), false);
  EXPECT_EQ(marksLayout.bubbleRect.width(), 40);
  EXPECT_EQ(marksLayout.bubbleRect.height(), lineHeight + 14 + Layout::tailExtension);

  // The bubble is the chosen width plus padding, never above 228.
  const Layout wideLayout(message(repeated("wander ", 12)), false);
  EXPECT_EQ(wideLayout.bubbleRect.width(), 228);
  EXPECT_EQ(wideLayout.textRect.width(), 206);
}

TEST(WarpBubbleCanvasLayout, SenderLine) {
  testing::ui::UiHarness::instance();
  struct Case {
    std::string name;
    bool outgoing;
    std::optional<std::string> displayName, key;
    std::optional<WarpTunnelChat> chat;
    std::optional<QString> label;
  };
  const std::string family = "\U0001F469\u200D\U0001F469\u200D\U0001F467 Grandma\u0301 Rosa's weekend crew";
  const std::vector<Case> cases = {
      {"outgoing name with emoji", true, family, std::nullopt, WarpTunnelChat::direct(),
       QStringLiteral("To \U0001F469\u200D\U0001F469\u200D\U0001F467 Grandma\u0301 Rosa's w")},
      {"spaces-only name", false, "   ", "+15550100", WarpTunnelChat::direct(), std::nullopt},
      {"empty name does not fall back", false, "", "+15550100", WarpTunnelChat::group("Trip"), std::nullopt},
      {"key only", false, std::nullopt, " +15550100\n", std::nullopt, QStringLiteral("+15550100")},
      {"nameless group without sender data", false, std::nullopt, std::nullopt, WarpTunnelChat::group(std::nullopt),
       std::nullopt},
      {"incoming in a group", false, "Rosa", "k", WarpTunnelChat::group("Trip"), QStringLiteral("Rosa")},
      // Names from outside lose the invisible formatting that would reorder or hide the line.
      {"right-to-left override", false, "\u202EasoR\u202C\u200B", "k", WarpTunnelChat::group("Trip"),
       QStringLiteral("asoR")},
      {"only formatting characters", false, "\u2066\u2069\u00AD", "+15550100", WarpTunnelChat::direct(),
       std::nullopt},
      {"a million characters", true, std::string(1'000'000, 'x'), "k", WarpTunnelChat::direct(),
       QStringLiteral("To ") + QString(18, QLatin1Char('x'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WarpTunnelMessage m = message("See you soon", c.outgoing);
    m.senderDisplayName = c.displayName;
    m.senderKey = c.key;
    m.chat = c.chat;
    const Layout layout(m, false);
    EXPECT_EQ(layout.senderText, c.label);
    EXPECT_EQ(layout.senderNameRect.has_value(), c.label.has_value());
    const double expectedHeight = layout.bubbleRect.height() + 18 + (c.label ? 9 : 0);
    EXPECT_NEAR(layout.canvasSize.height(), expectedHeight, 1e-9);
    if (layout.senderNameRect) {
      EXPECT_EQ(*layout.senderNameRect, QRectF(23, layout.bubbleRect.bottom() + 1,
                                               std::clamp(layout.bubbleRect.width() - 20, 48.0, 126.0), 14));
    }
  }
}

// The bounding box of pixels whose alpha exceeds `threshold`, empty when there are none.
QRect inkBox(const QImage& image, int threshold) {
  QRect box;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, y)) > threshold) box |= QRect(x, y, 1, 1);
    }
  }
  return box;
}

QRect pixels(QRectF points, double scale) {
  return QRectF(points.x() * scale, points.y() * scale, points.width() * scale, points.height() * scale)
      .toAlignedRect();
}

TEST(WarpBubbleCanvasLayout, FixtureDeckBitmapsKeepTheirInkInPlace) {
  testing::ui::UiHarness::instance();
  std::vector<WarpTunnelMessage> deck;
  deck.push_back(message("\u05E9\u05DC\u05D5\u05DD, \u05DE\u05D4 \u05E9\u05DC\u05D5\u05DE\u05DA \u05D4\u05D9\u05D5\u05DD?"));
  deck.push_back(message("Made it home \U0001F389\U0001F3E0 thanks for the ride!", true));
  deck.push_back(message(repeated("This is a longer message that keeps going on and on. ", 6), true));
  WarpTunnelMessage group = message("Who's bringing the cake?");
  group.senderDisplayName = "Rosa Delgado-Fitzgerald";
  group.chat = WarpTunnelChat::group("Birthday");
  deck.push_back(group);
  WarpTunnelMessage direct = message("On my way", true);
  direct.senderDisplayName = "Sam";
  direct.chat = WarpTunnelChat::direct();
  deck.push_back(direct);

  for (const WarpTunnelMessage& m : deck) {
    SCOPED_TRACE(m.text);
    const Layout layout(m, false);
    const auto images = makeBubbleImages(m);
    ASSERT_TRUE(images.has_value());
    const QImage body = imageOf(*images->body);
    const QImage text = imageOf(*images->text);
    const double margin = 9;

    // Body ink stays inside the bubble grown by the shadow margin: nothing in the sender strip.
    const QRect bodyInk = inkBox(body, 0);
    const QRect allowed = pixels(layout.toImage(layout.bubbleRect.adjusted(-margin, -margin, margin, margin)), 3);
    EXPECT_TRUE(allowed.contains(bodyInk)) << bodyInk.y() << " vs " << allowed.y();
    // The tail: in the strip under the body, the solid ink sits at the sender's side.
    const QRectF bubble = layout.toImage(layout.bubbleRect);
    const QRect strip = pixels(QRectF(bubble.left(), bubble.bottom() - 4, bubble.width(), 3), 3);
    QImage stripImage = body.copy(strip);
    const QRect tailInk = inkBox(stripImage, 200);
    ASSERT_FALSE(tailInk.isEmpty());
    const double tailCentre = (strip.x() + tailInk.center().x()) / 3.0;
    if (m.isOutgoing) {
      EXPECT_GT(tailCentre, bubble.right() - 22);
    } else {
      EXPECT_LT(tailCentre, bubble.left() + 22);
    }

    // Text ink stays inside the text rectangle and the sender line's, and both have some.
    const QRect textArea = pixels(layout.toImage(layout.textRect), 4).adjusted(-1, -1, 1, 1);
    QRect senderArea;
    if (layout.senderNameRect) senderArea = pixels(layout.toImage(*layout.senderNameRect), 4).adjusted(-5, -5, 5, 5);
    for (int y = 0; y < text.height(); ++y) {
      for (int x = 0; x < text.width(); ++x) {
        if (qAlpha(text.pixel(x, y)) == 0) continue;
        ASSERT_TRUE(textArea.contains(x, y) || senderArea.contains(x, y)) << x << "," << y;
      }
    }
    EXPECT_GT(testing::ui::regionStats(text, textArea).maxLuminance, 200);
    if (layout.senderNameRect) {
      EXPECT_GT(testing::ui::regionStats(text, senderArea).maxLuminance, 150);
    }
  }
}

TEST(WarpBubbleCanvasLayout, HostileTextsGiveBoundedImagesOrNone) {
  testing::ui::UiHarness::instance();
  // 100,000 characters are far taller than a bitmap may be.
  EXPECT_FALSE(makeBubbleImages(message(repeated("lorem ipsum ", 8334))).has_value());
  const std::vector<std::string> odd = {
      repeated("\x07\x1b\x7f", 2000),
      "a" + repeated("\u0301", 5000),
      repeated("\u200F", 3000),
      repeated("\U0001F600", 3000),
  };
  for (const std::string& text : odd) {
    const auto images = makeBubbleImages(message(text));
    if (!images) continue;
    for (const auto* bitmap : {images->body.get(), images->text.get()}) {
      EXPECT_LE(bitmap->width(), WarpBitmap::kMaxSide);
      EXPECT_LE(bitmap->height(), WarpBitmap::kMaxSide);
    }
  }
}

}  // namespace
}  // namespace pandrel::warp
