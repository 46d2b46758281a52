// Text on the stamp faces: one line in the application's font at a size in the painter's units (so it
// scales with the face), a weight, a tracking (space added after each character) and a colour with
// its opacity. A line wider than its box is cut short with an ellipsis; text that may take several
// lines is broken into them first (wrapStampText).
#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;

namespace pandrel::screens::stamps {

struct StampTextStyle {
  double size = 13;  // in the painter's units
  QFont::Weight weight = QFont::Normal;
  double tracking = 0;
  QColor color = Qt::white;
};

// The font `style` is laid out in (at a reference size; the measures below scale it).
QFont stampFont(const QPainter& painter, const StampTextStyle& style);
// The height of one line of `style`.
double stampLineHeight(const QPainter& painter, const StampTextStyle& style);
// The width `text` takes in `style`, tracking included.
double stampTextWidth(const QPainter& painter, const QString& text, const StampTextStyle& style);
// `text` broken into lines no wider than `width`, at word boundaries (inside a word only where the
// word alone is wider), at most `maxLines` of them (at least one): when the text goes on past the
// last line, that line ends in an ellipsis.
QStringList wrapStampText(const QPainter& painter, const QString& text, const StampTextStyle& style, double width,
                          int maxLines);
// Draws `text` centred in `box` (elided to its width).
void drawStampText(QPainter& painter, const QRectF& box, const QString& text, const StampTextStyle& style);

}  // namespace pandrel::screens::stamps
