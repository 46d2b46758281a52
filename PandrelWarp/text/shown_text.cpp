#include "text/shown_text.h"

#include <QTextBoundaryFinder>

namespace pandrel::text {
namespace {

// A user-perceived character rarely takes more than a few UTF-16 units; a cluster of more (stacked
// combining marks) is cut with the rest. Bounding the prefix first keeps the grapheme search, which
// looks at the whole string it is given, to a few kilobytes.
constexpr qsizetype kUnitsPerGrapheme = 32;

bool isTag(char32_t c) { return c >= 0xE0020 && c <= 0xE007F; }

// Invisible formatting characters (general category Cf), less the joiners and flag tags that
// visible text needs.
bool isInvisibleFormatting(char32_t c) {
  if (c == 0x200C || c == 0x200D || isTag(c)) return false;
  return QChar::category(c) == QChar::Other_Format;
}

// Control characters that are no white space (bells, escapes): they show nothing, or boxes.
bool isInvisibleControl(char32_t c) { return QChar::category(c) == QChar::Other_Control && !QChar::isSpace(c); }

}  // namespace

QString shownText(QStringView text, int graphemes) {
  if (graphemes <= 0) return {};
  QStringView prefix = text.left(static_cast<qsizetype>(graphemes) * kUnitsPerGrapheme);
  if (prefix.size() < text.size() && !prefix.isEmpty() && prefix.back().isHighSurrogate()) prefix.chop(1);

  QString cleaned;
  cleaned.reserve(prefix.size());
  for (qsizetype i = 0; i < prefix.size();) {
    char32_t c = prefix[i].unicode();
    qsizetype length = 1;
    if (prefix[i].isHighSurrogate() && i + 1 < prefix.size() && prefix[i + 1].isLowSurrogate()) {
      c = QChar::surrogateToUcs4(prefix[i], prefix[i + 1]);
      length = 2;
    }
    if (!isInvisibleFormatting(c) && !isInvisibleControl(c)) cleaned.append(prefix.mid(i, length));
    i += length;
  }
  cleaned = cleaned.simplified();  // line breaks and runs of white space become single spaces

  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, cleaned);
  qsizetype end = 0;
  for (int i = 0; i < graphemes; ++i) {
    const qsizetype next = finder.toNextBoundary();
    if (next < 0) break;
    end = next;
  }
  cleaned.truncate(end);
  return cleaned.trimmed();  // a cut after a space
}

}  // namespace pandrel::text
