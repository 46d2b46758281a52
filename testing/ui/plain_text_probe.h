// Whether a QML Text item shows its text as plain lines: every line as tall as the item's font, which
// markup in the text (a picture, an enlarged style) would change. Lets a view's test put markup in an
// outside text and check that it is shown literally. Main thread only.
#pragma once

#include <QFont>
#include <QFontMetricsF>
#include <QQuickItem>

namespace pandrel::testing::ui {

inline bool showsPlainTextLines(const QQuickItem& text) {
  const int lines = text.property("lineCount").toInt();
  if (lines <= 0) return false;
  const double lineHeight = QFontMetricsF(text.property("font").value<QFont>()).height();
  const double perLine = text.property("contentHeight").toReal() / lines;
  return perLine > 0.75 * lineHeight && perLine < 1.25 * lineHeight;
}

}  // namespace pandrel::testing::ui
