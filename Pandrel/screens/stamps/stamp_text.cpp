#include "stamps/stamp_text.h"

#include <algorithm>
#include <vector>

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include "bundled_fonts.h"

namespace pandrel::screens::stamps {
namespace {

// Text is laid out at one reference size and drawn as outlines scaled to the wanted size: the same
// shapes on every device and at every scale, and the same pixels on each drawing (glyph caches and
// hinting never enter).
constexpr int kReferencePixelSize = 100;

double factor(const StampTextStyle& style) { return std::max(style.size, 0.01) / kReferencePixelSize; }

// Lays `layout` out as one line with its baseline at `baseline`, the stretches `emoji` in the colour
// emoji face.
void layOutLine(QTextLayout& layout, const QList<QTextLayout::FormatRange>& emoji, double baseline) {
  layout.setFormats(emoji);
  QTextOption option;
  option.setWrapMode(QTextOption::NoWrap);
  layout.setTextOption(option);
  layout.beginLayout();
  QTextLine line = layout.createLine();
  if (line.isValid()) {
    line.setLineWidth(1e6);  // lays the line out: its ascent is known from here on
    line.setPosition(QPointF(0, baseline - line.ascent()));
  }
  layout.endLayout();
}

// `text` as wide as `width` at most (in the metrics' units): whole, or cut after a grapheme and
// ended with an ellipsis. Measured as it is drawn, tracking included.
QString elided(const QFontMetricsF& metrics, const QString& text, double width) {
  if (metrics.horizontalAdvance(text) <= width) return text;
  const QString ellipsis(QChar(0x2026));
  std::vector<qsizetype> ends{0};
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  for (qsizetype end = graphemes.toNextBoundary(); end > 0; end = graphemes.toNextBoundary()) ends.push_back(end);
  // The longest start that fits with its ellipsis (the widths grow with the start).
  std::size_t low = 0, high = ends.size() - 1;
  while (low < high) {
    const std::size_t mid = (low + high + 1) / 2;
    if (metrics.horizontalAdvance(text.left(ends[mid]).trimmed() + ellipsis) <= width) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return text.left(ends[low]).trimmed() + ellipsis;
}

}  // namespace

QFont stampFont(const QPainter& painter, const StampTextStyle& style) {
  QFont font = painter.font();
  font.setPixelSize(kReferencePixelSize);
  font.setWeight(style.weight);
  font.setLetterSpacing(QFont::AbsoluteSpacing, style.tracking / factor(style));
  font.setKerning(true);
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}

double stampLineHeight(const QPainter& painter, const StampTextStyle& style) {
  return QFontMetricsF(stampFont(painter, style)).height() * factor(style);
}

double stampTextWidth(const QPainter& painter, const QString& text, const StampTextStyle& style) {
  const QFont font = stampFont(painter, style);
  const QList<QTextLayout::FormatRange> emoji = shell::colourEmojiFormats(text);
  if (emoji.isEmpty()) return QFontMetricsF(font).horizontalAdvance(text) * factor(style);
  QTextLayout layout(text, font);
  layOutLine(layout, emoji, 0);
  return layout.lineCount() > 0 ? layout.lineAt(0).naturalTextWidth() * factor(style) : 0;
}

QStringList wrapStampText(const QPainter& painter, const QString& text, const StampTextStyle& style, double width,
                          int maxLines) {
  const QFont font = stampFont(painter, style);
  const double lineWidth = std::max(width / factor(style), 1.0);
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  QStringList lines;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(lineWidth);
    if (lines.size() + 1 == std::max(maxLines, 1)) {
      // The last line there is room for takes the rest, cut short when it is wider.
      const QString rest = text.mid(line.textStart()).trimmed();
      lines.append(elided(QFontMetricsF(font), rest, lineWidth));
      break;
    }
    lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
  }
  layout.endLayout();
  return lines;
}

void drawStampText(QPainter& painter, const QRectF& box, const QString& text, const StampTextStyle& style) {
  const QFont font = stampFont(painter, style);
  const QFontMetricsF metrics(font);
  const double k = factor(style);
  const QString shown = elided(metrics, text, box.width() / k);
  QPainterPath outline;
  double width = 0;
  // Colour emoji have no outline: they are laid out in the colour emoji face and drawn as pictures.
  std::vector<QGlyphRun> pictures;
  const QList<QTextLayout::FormatRange> emoji = shell::colourEmojiFormats(shown);
  if (emoji.isEmpty()) {
    outline.addText(0, metrics.ascent(), font, shown);
    width = metrics.horizontalAdvance(shown) * k;
  } else {
    QTextLayout layout(shown, font);
    layOutLine(layout, emoji, metrics.ascent());
    outline = shell::glyphOutlines(layout, pictures);
    width = (layout.lineCount() > 0 ? layout.lineAt(0).naturalTextWidth() : 0) * k;
  }
  const QPointF origin(box.center().x() - width / 2, box.center().y() - metrics.height() * k / 2);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.translate(origin);
  painter.scale(k, k);
  painter.fillPath(outline, style.color);
  for (const QGlyphRun& run : pictures) painter.drawGlyphRun(QPointF(0, 0), run);
  painter.restore();
}

}  // namespace pandrel::screens::stamps
