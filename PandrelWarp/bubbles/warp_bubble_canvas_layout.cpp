#include "bubbles/warp_bubble_canvas_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPainter>
#include <QTextLayout>

#include "bubbles/gel_bubble_renderer.h"
#include "bubbles/gel_shadow.h"
#include "core/message_bubble_geometry.h"
#include "text/shown_text.h"
#include "bundled_fonts.h"

namespace pandrel::warp {

namespace {

constexpr double kBodyScale = 3;
constexpr double kTextScale = 4;
constexpr double kPaddingX = 11;
constexpr double kPaddingY = 7;
constexpr double kMinBubbleWidth = 40;
constexpr double kMaxBubbleWidth = 228;
constexpr double kSenderLineHeight = 9;
constexpr int kSenderLabelGraphemes = 18;
// Points are pixels: every layout and bitmap resolves font sizes at 72 dots per inch.
constexpr int kDotsPerMeter72 = 2835;  // 72 / 0.0254, as QImage keeps it

const QPaintDevice* pointDevice() {
  static const QImage device = [] {
    QImage image(1, 1, QImage::Format_RGBA8888_Premultiplied);
    image.setDotsPerMeterX(kDotsPerMeter72);
    image.setDotsPerMeterY(kDotsPerMeter72);
    return image;
  }();
  return &device;
}

bool isBidiFormatting(char16_t c) {
  switch (c) {
    case 0x061C: case 0x200E: case 0x200F: case 0x202A: case 0x202B: case 0x202C:
    case 0x202D: case 0x202E: case 0x2066: case 0x2067: case 0x2068: case 0x2069:
      return true;
    default:
      return false;
  }
}

bool isNewline(char16_t c) {
  return c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r' || c == 0x0085 || c == 0x2028 || c == 0x2029;
}

// QTextLayout breaks lines only at U+2028; every other newline becomes one (CR LF counts once).
QString withLineSeparators(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = text[i].unicode();
    if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') continue;
    out.append(isNewline(c) ? QChar(QChar::LineSeparator) : text[i]);
  }
  return out;
}

// Lays out `text` in lines no wider than `width` (at least 1), wrapping at word boundaries and
// inside words that do not fit, lines stacked with the font's leading; returns the used size.
QSizeF layOut(QTextLayout& layout, double width) {
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.setCacheEnabled(true);
  layout.beginLayout();
  double y = 0;
  double usedWidth = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLeadingIncluded(true);
    line.setLineWidth(std::max(width, 1.0));
    line.setPosition(QPointF(0, y));
    y += line.height();
    usedWidth = std::max(usedWidth, line.naturalTextWidth());
  }
  layout.endLayout();
  return {usedWidth, y};
}

// The used size of `layout` laid out at `width`, each side rounded up to a whole point. One layout
// measured at several widths shapes its text once.
QSizeF measure(QTextLayout& layout, double width) {
  const QSizeF used = layOut(layout, width);
  return {std::ceil(used.width()), std::ceil(used.height())};
}

int countLines(const QString& text) {
  int lines = 0;
  bool inLine = false;
  for (QChar c : text) {
    if (isNewline(c.unicode())) {
      inLine = false;
    } else if (!inLine) {
      inLine = true;
      ++lines;
    }
  }
  return lines;
}

QString toQString(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// The margin around the bubble: room for the drop shadow, or for the gel shadows at bubbleScale.
double marginFor(bool withDropShadow) {
  static const double shadowMargin = GelBubbleRenderer::shadowReach(WarpBubbleCanvasLayout::bubbleScale);
  return withDropShadow ? 28 : shadowMargin;
}

// A bitmap of `size` points at `scale` pixels per point with a painter on it, cleared, its
// transform in points (y down); none when a side rounds to nothing or exceeds the bitmap limit.
std::shared_ptr<WarpBitmap> makeBitmap(QSizeF size, double scale) {
  const double width = std::ceil(size.width() * scale);
  const double height = std::ceil(size.height() * scale);
  if (!(width >= 1) || !(height >= 1) || width > WarpBitmap::kMaxSide || height > WarpBitmap::kMaxSide) return nullptr;
  return std::make_shared<WarpBitmap>(static_cast<int>(width), static_cast<int>(height));
}

// Spreads a row painted `width` pixels wide back out by `narrowing` pixels from column `cut`: the
// pixels from `cut` on move right, and the gap gets the steps between its two neighbours.
void spreadRow(std::uint32_t* row, int width, int cut, int narrowing) {
  const std::uint32_t left = row[cut - 1], right = row[cut];
  std::memmove(row + cut + narrowing, row + cut, static_cast<std::size_t>(width - cut) * 4);
  if (left == right) {
    std::fill_n(row + cut, narrowing, left);
    return;
  }
  // Step i of a channel going from a to b is (a × (steps − i) + b × i + steps / 2) ÷ steps, rounded
  // down: its numerator grows by b − a a step, so quotient and remainder carry from step to step.
  const int steps = narrowing + 1;
  int quotient[4], remainder[4], lift[4], rest[4];
  for (int c = 0; c < 4; ++c) {
    const int a = static_cast<int>((left >> (8 * c)) & 0xffu), b = static_cast<int>((right >> (8 * c)) & 0xffu);
    quotient[c] = a + (steps / 2) / steps;
    remainder[c] = (steps / 2) % steps;
    lift[c] = b >= a ? (b - a) / steps : -((a - b + steps - 1) / steps);
    rest[c] = b - a - lift[c] * steps;
  }
  for (int i = 0; i < narrowing; ++i) {
    std::uint32_t pixel = 0;
    for (int c = 0; c < 4; ++c) {
      quotient[c] += lift[c];
      remainder[c] += rest[c];
      if (remainder[c] >= steps) {
        remainder[c] -= steps;
        ++quotient[c];
      }
      pixel |= static_cast<std::uint32_t>(quotient[c]) << (8 * c);
    }
    row[cut + i] = pixel;
  }
}

void preparePainter(QPainter& painter, double scale) {
  painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
  painter.scale(scale, scale);
}

}  // namespace

const QFont& WarpBubbleCanvasLayout::bubbleFont() {
  static const QFont font = [] {
    QFont f(shell::kBundledFontFamily);
    f.setPointSizeF(14);
    f.setWeight(QFont::Normal);
    return f;
  }();
  return font;
}

const QFont& WarpBubbleCanvasLayout::senderFont() {
  static const QFont font = [] {
    QFont f(shell::kBundledFontFamily);
    f.setPointSizeF(11.5);
    f.setWeight(QFont::DemiBold);
    return f;
  }();
  return font;
}

WarpBubbleTextMeasurement WarpBubbleCanvasLayout::measureText(const QString& text) {
  return measureText(text, nullptr);
}

WarpBubbleTextMeasurement WarpBubbleCanvasLayout::measureText(const QString& text, LaidOutText* kept) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return {};
  QString stripped;
  stripped.reserve(trimmed.size());
  for (QChar c : trimmed) {
    if (!isBidiFormatting(c.unicode())) stripped.append(c);
  }
  const QString& measured = stripped.isEmpty() ? trimmed : stripped;

  const QFont& font = bubbleFont();
  auto shaped = std::make_shared<QTextLayout>(withLineSeparators(measured), font, const_cast<QPaintDevice*>(pointDevice()));
  QTextLayout& layout = *shaped;
  layout.setFormats(shell::colourEmojiFormats(layout.text()));
  const double natural = measure(layout, 10000).width();
  double chosen = natural;
  // Text of several lines that wraps takes the width of its widest wrapped line.
  if (countLines(measured) >= 2) {
    const QSizeF wrapped = measure(layout, maxTextWidth);
    const double lineHeight = QFontMetricsF(font, pointDevice()).height();
    if (wrapped.height() > std::ceil(1.15 * lineHeight)) chosen = std::ceil(wrapped.width());
  }
  chosen = std::clamp(chosen, 0.0, maxTextWidth);
  const QSizeF result = measure(layout, std::max(chosen, 1.0));
  // The last layout is the text as the overlay draws it when nothing was taken out of it.
  if (kept && measured == text) *kept = {std::move(shaped), std::max(chosen, 1.0)};
  return {result.width(), result.height(), chosen};
}

std::optional<QString> WarpBubbleCanvasLayout::senderLabel(const WarpTunnelMessage& message) {
  const std::optional<std::string>& source = message.senderDisplayName ? message.senderDisplayName : message.senderKey;
  if (!source) return std::nullopt;
  const QString label = text::shownText(toQString(*source), kSenderLabelGraphemes);
  if (label.isEmpty()) return std::nullopt;
  return message.isOutgoing ? QStringLiteral("To ") + label : label;
}

WarpBubbleCanvasLayout::WarpBubbleCanvasLayout(const WarpTunnelMessage& message, bool withDropShadow)
    : text(toQString(message.text)), isOutgoing_(message.isOutgoing), withDropShadow_(withDropShadow) {
  const double m = marginFor(withDropShadow);
  const WarpBubbleTextMeasurement measured = measureText(text, &laidOut_);
  const double bw = std::min(std::max(std::min(measured.chosenWidth, kMaxBubbleWidth) + 2 * kPaddingX, kMinBubbleWidth),
                             kMaxBubbleWidth);
  const double bh = measured.height + 2 * kPaddingY + tailExtension;
  double extra = 0;
  if (message.showsSenderMeta()) {
    senderText = senderLabel(message);
    if (senderText) extra = kSenderLineHeight;
  }
  bubbleRect = QRectF(m, m, bw, bh);
  textRect = QRectF(bubbleRect.left() + kPaddingX, bubbleRect.top() + tailExtension + kPaddingY,
                    std::max(bw - 2 * kPaddingX, 1.0), measured.height);
  if (senderText) {
    senderNameRect = QRectF(bubbleRect.left() + 14, bubbleRect.bottom() + 1, std::clamp(bw - 14 - 6, 48.0, 126.0), 14);
  }
  canvasSize = QSizeF(bw + 2 * m, bh + 2 * m + extra);
}

// QRectF's top() is the y-up rectangle's minY and bottom() its maxY.
QRectF WarpBubbleCanvasLayout::toImage(QRectF rect) const {
  return {rect.x(), canvasSize.height() - rect.bottom(), rect.width(), rect.height()};
}

std::shared_ptr<WarpBitmap> WarpBubbleCanvasLayout::renderBodyImage() const {
  auto bitmap = makeBitmap(canvasSize, kBodyScale);
  if (!bitmap) return nullptr;
  paintBody(*bitmap, bodyNarrowing());
  return bitmap;
}

int WarpBubbleCanvasLayout::bodyColumnPeriod() const {
  return GelBubbleRenderer::columnPeriod(isOutgoing_ ? GelBubbleTone::sent : GelBubbleTone::receivedSolid, bubbleScale,
                                         kBodyScale);
}

int WarpBubbleCanvasLayout::bodyNarrowing() const {
  if (withDropShadow_) return 0;
  const int period = bodyColumnPeriod();
  // Keep the uniform middle at least a point wide.
  const double narrowest = 2 * GelBubbleRenderer::uniformInset(bubbleScale, kBodyScale) + 1;
  const double spare = (bubbleRect.width() - narrowest) * kBodyScale;
  return spare >= period ? static_cast<int>(spare / period) * period : 0;
}

void WarpBubbleCanvasLayout::paintBody(WarpBitmap& bitmap, int narrowing) const {
  const QRectF bubble = toImage(bubbleRect);
  const QRectF body(bubble.x(), bubble.y(), bubble.width(), bubble.height() - tailExtension);
  // A wide bubble is painted without a strip of its uniform middle, `narrowing` device columns
  // from column `cut`, into the left of the bitmap's rows; the rows are then spread back out.
  const int cut = static_cast<int>(std::lround(bubble.center().x() * kBodyScale - narrowing / 2.0));
  QImage image(bitmap.pixels().data(), bitmap.width() - narrowing, bitmap.height(),
               static_cast<qsizetype>(bitmap.bytesPerRow()), QImage::Format_RGBA8888_Premultiplied);
  image.setDotsPerMeterX(kDotsPerMeter72);
  image.setDotsPerMeterY(kDotsPerMeter72);
  {
    // The gel bubble is composited straight into the bitmap's (cleared) RGBA pixels.
    QPainter painter(&image);
    preparePainter(painter, kBodyScale);
    if (withDropShadow_) {
      const QPainterPath outline = toPainterPath(MessageBubbleGeometry::combinedPath(
          {body.x(), body.y(), body.width(), body.height()}, isOutgoing_, true, bubbleScale));
      castShadow(painter, outline, QPointF(0, -12), 28, QColor::fromRgbF(0, 0, 0, isOutgoing_ ? 0.34f : 0.28f));
      fillTranslucent(painter, outline, QColor::fromRgbF(0, 0, 0, 0.38f));
    }
    GelBubbleRenderer::draw(painter, body, isOutgoing_, isOutgoing_ ? GelBubbleTone::sent : GelBubbleTone::receivedSolid,
                            true, bubbleScale, true, {static_cast<double>(cut), static_cast<double>(narrowing)});
  }
  if (narrowing == 0) return;
  auto* pixels = reinterpret_cast<std::uint32_t*>(bitmap.pixels().data());
  for (int y = 0; y < bitmap.height(); ++y) {
    spreadRow(pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(bitmap.width()), image.width(), cut,
              narrowing);
  }
}

std::shared_ptr<WarpBitmap> WarpBubbleCanvasLayout::renderTextImage() const {
  auto bitmap = makeBitmap(canvasSize, kTextScale);
  if (!bitmap) return nullptr;
  QImage image = imageOf(*bitmap);
  QPainter painter(&image);
  preparePainter(painter, kTextScale);

  const QRectF textArea = toImage(textRect);
  // The measured layout when it was made at the overlay's width (it is, but for rounding in the
  // bubble's width), else the text laid out afresh.
  std::unique_ptr<QTextLayout> fresh;
  const QTextLayout* shown = laidOut_.layout.get();
  if (!shown || std::abs(laidOut_.width - std::max(textArea.width(), 1.0)) > 1e-6) {
    fresh = std::make_unique<QTextLayout>(withLineSeparators(text), bubbleFont(), const_cast<QPaintDevice*>(pointDevice()));
    fresh->setFormats(shell::colourEmojiFormats(fresh->text()));
    layOut(*fresh, textArea.width());
    shown = fresh.get();
  }
  const QTextLayout& layout = *shown;
  painter.save();
  painter.setClipRect(textArea);
  if (withDropShadow_) {
    castShadow(
        painter,
        [&](QPainter& p) {
          p.setPen(Qt::black);
          layout.draw(&p, textArea.topLeft());
        },
        QPointF(0, -0.35), 0.9, QColor::fromRgbF(0, 0, 0, isOutgoing_ ? 0.16f : 0.22f));
  }
  painter.setPen(Qt::white);
  layout.draw(&painter, textArea.topLeft());
  painter.restore();

  if (senderText && senderNameRect) {
    const QRectF area = toImage(*senderNameRect);
    const QFont& font = senderFont();
    const QString shown = QFontMetricsF(font, pointDevice()).elidedText(*senderText, Qt::ElideRight, area.width());
    QTextLayout senderLayout(shown, font, const_cast<QPaintDevice*>(pointDevice()));
    senderLayout.setFormats(shell::colourEmojiFormats(shown));
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    senderLayout.setTextOption(option);
    senderLayout.beginLayout();
    QTextLine line = senderLayout.createLine();
    if (line.isValid()) line.setPosition(QPointF(0, 0));
    senderLayout.endLayout();
    // The glyphs as one outline, filled and then stroked (a stroke of 1.1 % of the font size);
    // colour emoji have no outline and are drawn as they come.
    std::vector<QGlyphRun> pictures;
    QPainterPath glyphs = shell::glyphOutlines(senderLayout, pictures);
    glyphs.translate(area.topLeft());
    painter.save();
    painter.setClipRect(area.adjusted(-1, -1, 1, 1));
    castShadow(painter, [&glyphs](QPainter& p) { p.drawPath(glyphs); }, QPointF(0, -0.5), 6,
               QColor::fromRgbF(0, 0, 0, 0.58f));
    painter.fillPath(glyphs, QColor::fromRgbF(1, 1, 1, 0.88f));
    painter.strokePath(glyphs, QPen(QColor::fromRgbF(0, 0, 0, 0.24f), 0.011 * font.pointSizeF()));
    for (const QGlyphRun& run : pictures) painter.drawGlyphRun(area.topLeft(), run);
    painter.restore();
  }
  return bitmap;
}

QImage imageOf(WarpBitmap& bitmap) {
  QImage image(bitmap.pixels().data(), bitmap.width(), bitmap.height(), static_cast<qsizetype>(bitmap.bytesPerRow()),
               QImage::Format_RGBA8888_Premultiplied);
  image.setDotsPerMeterX(kDotsPerMeter72);
  image.setDotsPerMeterY(kDotsPerMeter72);
  return image;
}

QImage imageOf(const WarpBitmap& bitmap) {
  return QImage(bitmap.pixels().data(), bitmap.width(), bitmap.height(), static_cast<qsizetype>(bitmap.bytesPerRow()),
                QImage::Format_RGBA8888_Premultiplied);
}

std::optional<WarpBubbleImages> makeBubbleImages(const WarpTunnelMessage& message) {
  const WarpBubbleCanvasLayout layout(message, false);
  auto body = layout.renderBodyImage();
  if (!body) return std::nullopt;
  auto text = layout.renderTextImage();
  if (!text) return std::nullopt;
  return WarpBubbleImages{std::move(body), std::move(text)};
}

}  // namespace pandrel::warp
