/*
 * Sets the application's font and keeps colour emoji apart from glyphs that can be drawn as
 * outlines. Both emoji steps rely on the one family name that colourEmojiFamily() settles on:
 * colourEmojiFormats() assigns it to stretches of text before layout, and glyphOutlines()
 * recognises the resulting runs by it afterwards. Without such a family the first gives no ranges
 * and the second treats each run as outlines.
 */
#include "bundled_fonts.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QRawFont>
#include <QTextCharFormat>
#include <unicode/uchar.h>

namespace pandrel::shell {

bool installBundledFonts() {
  for (const char* face : {":/Pandrel/fonts/DejaVuSans.ttf", ":/Pandrel/fonts/DejaVuSans-Bold.ttf"}) {
    const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(face));
    // A face that fails to load has the id -1, for which Qt lists no families, so this one test
    // also catches a failed load.
    if (!QFontDatabase::applicationFontFamilies(id).contains(kBundledFontFamily)) return false;
  }
  QGuiApplication::setFont(QFont(kBundledFontFamily, kBundledFontPointSize));
  return true;
}

QString colourEmojiFamily() {
  // Searched on the first call and then kept, so a font installed later is not noticed. A "Color
  // Emoji" name wins at once; otherwise the first name with "Emoji" in it is used.
  static const QString family = [] {
    QString found;
    for (const QString& name : QFontDatabase::families()) {
      if (name.contains(QLatin1String("Color Emoji"), Qt::CaseInsensitive)) return name;
      if (found.isEmpty() && name.contains(QLatin1String("Emoji"), Qt::CaseInsensitive)) found = name;
    }
    return found;
  }();
  return family;
}

namespace {

constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kEmojiVariationSelector = 0xFE0F;
constexpr char32_t kCombiningKeycap = 0x20E3;

bool isEmojiTag(char32_t c) { return c >= 0xE0020 && c <= 0xE007F; }

// A character that belongs to the emoji before it.
bool extendsEmoji(char32_t c) {
  return c == kEmojiVariationSelector || c == kCombiningKeycap || isEmojiTag(c) ||
         u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_MODIFIER);
}

}  // namespace

QList<QTextLayout::FormatRange> colourEmojiFormats(const QString& text) {
  QList<QTextLayout::FormatRange> ranges;
  const QString family = colourEmojiFamily();
  if (family.isEmpty()) return ranges;
  QTextCharFormat format;
  format.setFontFamilies(QStringList{family});
  const auto widthAt = [&text](qsizetype at) -> qsizetype {
    return at + 1 < text.size() && text[at].isHighSurrogate() && text[at + 1].isLowSurrogate() ? 2 : 1;
  };
  const auto codePointAt = [&text, &widthAt](qsizetype at) -> char32_t {
    // Lets the look-ahead below run past the last character: 0 matches no selector.
    if (at >= text.size()) return 0;
    return widthAt(at) == 2 ? QChar::surrogateToUcs4(text[at], text[at + 1]) : text[at].unicode();
  };
  qsizetype at = 0;
  while (at < text.size()) {
    const char32_t c = codePointAt(at);
    const qsizetype next = at + widthAt(at);
    // Digits have the Emoji property too, so that property counts only with U+FE0F right behind: a
    // lone "1" stays text, while "1" U+FE0F U+20E3 becomes one range of length 3.
    const bool starts = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION) ||
                        (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI) &&
                         codePointAt(next) == kEmojiVariationSelector);
    if (!starts) {
      at = next;
      continue;
    }
    qsizetype end = next;
    while (end < text.size()) {
      const char32_t following = codePointAt(end);
      if (extendsEmoji(following)) {
        end += widthAt(end);
      } else if (following == kZeroWidthJoiner && end + 1 < text.size() &&
                 u_hasBinaryProperty(static_cast<UChar32>(codePointAt(end + 1)), UCHAR_EMOJI)) {
        // The joiner is one UTF-16 unit and the joined emoji one or two: U+1F469 U+200D U+1F4BB
        // spans 2 + 1 + 2 = 5. A joiner with no emoji after it ends the range.
        end += 1 + widthAt(end + 1);
      } else {
        break;
      }
    }
    // Emoji that touch share one range, so two neighbours of 2 units each give a single range of
    // length 4.
    if (!ranges.isEmpty() && ranges.last().start + ranges.last().length == at) {
      ranges.last().length = static_cast<int>(end - ranges.last().start);
    } else {
      ranges.append({static_cast<int>(at), static_cast<int>(end - at), format});
    }
    at = end;
  }
  return ranges;
}

QPainterPath glyphOutlines(const QTextLayout& layout, std::vector<QGlyphRun>& pictures) {
  QPainterPath outline;
  const QString emojiFamily = colourEmojiFamily();
  for (const QGlyphRun& run : layout.glyphRuns()) {
    const QRawFont raw = run.rawFont();
    if (!emojiFamily.isEmpty() && raw.familyName() == emojiFamily) {
      pictures.push_back(run);
      continue;
    }
    const auto indexes = run.glyphIndexes();
    const auto positions = run.positions();
    // pathForGlyph() draws around the glyph's own origin; the run's position moves it to its place
    // in the layout.
    for (qsizetype i = 0; i < indexes.size(); ++i) outline.addPath(raw.pathForGlyph(indexes[i]).translated(positions[i]));
  }
  return outline;
}

}  // namespace pandrel::shell
