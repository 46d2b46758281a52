// The UI font the program carries (DejaVu Sans, regular and bold, taken from Debian's
// fonts-dejavu-core at build time), so text looks the same on every desktop whatever fontconfig's
// default is. The program, the UI tests' harness and the render tools install it once, after the
// QGuiApplication is made and before any text is laid out.
#pragma once

#include <QString>

namespace pandrel::shell {

// The bundled family, as QML's font.family and QFont name it.
inline const QString kBundledFontFamily = QStringLiteral("DejaVu Sans");
// The application's default text size, in points.
inline constexpr int kBundledFontPointSize = 13;

// Registers both faces with Qt's font database and makes the family the application's default font,
// so QML texts and QPainter text that name no family of their own use it (bold text gets the bold
// face). Returns false, changing nothing, when a face cannot be registered. GUI thread only.
bool installBundledFonts();

}  // namespace pandrel::shell
