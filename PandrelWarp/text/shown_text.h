// Names and texts from outside (the Contacts and Messages databases, a phone's tunnel deck) as the
// screens show them. One clean-up for all of them, made before any layout:
// - cut to what a screen can show: a bounded prefix of the text, then its first `graphemes`
//   user-perceived characters, so a name of a million characters costs no more than a short one;
// - invisible formatting characters taken out (bidirectional embeddings, overrides, isolates and
//   marks, zero-width spaces, soft hyphens, word joiners, byte-order marks and the like), so no name
//   reorders or hides what is drawn around it; the joiners that build emoji and shape scripts
//   (U+200C, U+200D) and the tags of flag emoji stay;
// - other control characters taken out, line breaks and runs of white space made single spaces,
//   and the ends trimmed: a name is one line.
// Pure; safe from any thread.
#pragma once

#include <QString>
#include <QStringView>

namespace pandrel::text {

// Enough for any name or line the screens show; a longer one is cut by its view anyway.
inline constexpr int kShownTextGraphemes = 300;

QString shownText(QStringView text, int graphemes = kShownTextGraphemes);

}  // namespace pandrel::text
