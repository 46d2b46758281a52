#include "bundled_fonts.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>

namespace pandrel::shell {

bool installBundledFonts() {
  for (const char* face : {":/Pandrel/fonts/DejaVuSans.ttf", ":/Pandrel/fonts/DejaVuSans-Bold.ttf"}) {
    const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(face));
    if (!QFontDatabase::applicationFontFamilies(id).contains(kBundledFontFamily)) return false;
  }
  QGuiApplication::setFont(QFont(kBundledFontFamily, kBundledFontPointSize));
  return true;
}

}  // namespace pandrel::shell
