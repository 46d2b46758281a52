#include "text/shown_text.h"

#include <gtest/gtest.h>

namespace pandrel::text {
namespace {

TEST(ShownText, TakesOutInvisibleFormattingAndKeepsOneLine) {
  const struct {
    const char* name;
    QString text, shown;
  } cases[] = {
      {"plain", "Maya Fisher", "Maya Fisher"},
      {"blanks around", "  Ann \t", "Ann"},
      {"right-to-left override", "\u202Egpj.exe\u202C", "gpj.exe"},
      {"embeddings, isolates and marks", "\u202AA\u202B\u2066n\u2067\u2068n\u2069\u200E\u200F\u061C", "Ann"},
      {"zero-width space, soft hyphen, word joiner, byte-order mark", "A\u200Bn\u00ADn\u2060a\uFEFF", "Anna"},
      {"line breaks and controls", "Ann\r\nSmith\u2028Jr\u0007.\x1b[31m", "Ann Smith Jr.[31m"},
      {"only formatting", "\u202E\u200B\u2066", ""},
      {"emoji joined by U+200D", "\U0001F469\u200D\U0001F469\u200D\U0001F467 Family",
       "\U0001F469\u200D\U0001F469\u200D\U0001F467 Family"},
      {"flag of England: tags kept", "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F",
       "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F"},
      {"non-joiner of Persian kept", "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645",
       "\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shownText(c.text), c.shown);
  }
}

TEST(ShownText, CutsToWhatCanShowWhateverTheLength) {
  // A million characters: the first graphemes, from a bounded prefix.
  const QString million(1'000'000, QLatin1Char('m'));
  EXPECT_EQ(shownText(million), QString(kShownTextGraphemes, QLatin1Char('m')));
  EXPECT_EQ(shownText(million, 18), QString(18, QLatin1Char('m')));

  // Graphemes, not code units: an accented letter and a joined emoji count one each.
  const QString family = "\U0001F469\u200D\U0001F469\u200D\U0001F467";
  EXPECT_EQ(shownText("e\u0301" + family + "xyz", 2), "e\u0301" + family);

  // A letter under a million combining marks: cut within the bounded prefix.
  const QString stacked = QLatin1Char('a') + QString(1'000'000, QChar(0x0301));
  EXPECT_LE(shownText(stacked).size(), kShownTextGraphemes * 32);

  // A cut never splits a surrogate pair: one grapheme of 15 + 2 × 20 units, its bounded prefix (32
  // units) ending inside an astral combining mark.
  const QString astral = QLatin1Char('a') + QString(14, QChar(0x0301)) + QString("\U0001D165").repeated(20);
  const QString shown = shownText(astral, 1);
  EXPECT_EQ(shown.size(), 31);
  EXPECT_FALSE(shown.back().isHighSurrogate());

  // A cut after a space leaves no blank at the end.
  EXPECT_EQ(shownText(u"ab cd", 3), "ab");
  EXPECT_EQ(shownText(u"anything", 0), "");
}

}  // namespace
}  // namespace pandrel::text
