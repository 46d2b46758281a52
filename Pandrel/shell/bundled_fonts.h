// The UI font the program carries (DejaVu Sans, regular and bold, taken from Debian's
// fonts-dejavu-core at build time), so text looks the same on every desktop whatever fontconfig's
// default is. The program, the UI tests' harness and the render tools install it once, after the
// QGuiApplication is made and before any text is laid out.
//
// Characters the bundled face lacks (CJK, many emoji, other scripts) come from the system's fonts
// through fontconfig's fallback (scripts/install-deps installs Debian's colour emoji and a CJK font).
// Emoji that the bundled face draws in outline of its own are the exception: text drawn in C++ puts
// them in the colour emoji face with colourEmojiFormats().
#pragma once

#include <vector>

#include <QGlyphRun>
#include <QList>
#include <QPainterPath>
#include <QString>
#include <QTextLayout>

namespace pandrel::shell {

// The bundled family, as QML's font.family and QFont name it.
inline const QString kBundledFontFamily = QStringLiteral("DejaVu Sans");
// The application's default text size, in points.
inline constexpr int kBundledFontPointSize = 13;

// Registers both faces with Qt's font database and makes the family the application's default font,
// so QML texts and QPainter text that name no family of their own use it (bold text gets the bold
// face). Returns false, changing nothing, when a face cannot be registered. GUI thread only.
bool installBundledFonts();

// The system's colour emoji family (Noto Color Emoji on Debian), or empty when none is installed.
// Any thread once a QGuiApplication exists.
QString colourEmojiFamily();

// The stretches of `text` (UTF-16 offsets) that show as emoji pictures, each in the colour emoji
// family: characters shown as emoji by default, characters followed by the emoji variation selector
// (U+FE0F), and the modifiers, keycaps, tags and zero-width-joined characters that belong to them.
// For QTextLayout::setFormats; empty when there is no such stretch or no colour emoji family.
QList<QTextLayout::FormatRange> colourEmojiFormats(const QString& text);

// The glyphs of the laid-out `layout` as one outline, in the layout's coordinates. Colour emoji have
// no outline: their runs are added to `pictures` instead, to be drawn as they are
// (QPainter::drawGlyphRun).
QPainterPath glyphOutlines(const QTextLayout& layout, std::vector<QGlyphRun>& pictures);

}  // namespace pandrel::shell
