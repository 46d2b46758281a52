// Text in every script: the bundled face first, the system's fonts for what it lacks, and emoji in
// colour, in the two places the program draws user text itself (a message bubble of the tunnel and a
// name on a stamp). A character no face has would draw as the bundled face's empty box.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include "bubbles/warp_bubble_canvas_layout.h"
#include "bundled_fonts.h"
#include "stamps/stamp_text.h"
#include "testing/ui/ui_harness.h"

namespace pandrel::shell {
namespace {

// Kept (over a dark ground, as the program shows it) for a person to look at when PANDREL_KEEP_GRABS
// names a folder.
void keep(const QImage& image, const std::string& name) {
  const char* folder = std::getenv("PANDREL_KEEP_GRABS");
  if (folder == nullptr || *folder == '\0') return;
  QImage shown(image.size(), QImage::Format_ARGB32_Premultiplied);
  shown.fill(QColor(40, 40, 48));
  QPainter(&shown).drawImage(0, 0, image);
  std::filesystem::create_directories(folder);
  shown.save(QString::fromStdString((std::filesystem::path(folder) / (name + ".png")).string()));
}

// A private-use character of the last plane: no font has it, so it shows the missing-glyph box.
const std::string kMissing = "\U0010FFFD";

QImage bubbleText(const std::string& text) {
  warp::WarpTunnelMessage message;
  message.id = "m";
  message.text = text;
  const auto images = warp::makeBubbleImages(message);
  return images ? warp::imageOf(*images->text).copy() : QImage();
}

QImage stampName(const std::string& text) {
  QImage image(640, 64, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setFont(QFont(kBundledFontFamily));
  screens::stamps::drawStampText(painter, QRectF(0, 0, image.width(), image.height()), QString::fromStdString(text),
                                 {.size = 30, .weight = QFont::DemiBold, .tracking = 0, .color = Qt::white});
  painter.end();
  return image;
}

// Pixels whose channels differ clearly: white text on black (or clear) has none, a colour emoji many.
int colourPixels(const QImage& image) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.alpha() > 128 && std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 60) {
        ++count;
      }
    }
  }
  return count;
}

struct Drawing {
  const char* name;
  QImage (*draw)(const std::string&);
};
const Drawing kDrawings[] = {{"bubble", bubbleText}, {"stamp_name", stampName}};

TEST(TextFallback, EveryScriptDrawsItsOwnGlyphsAndEmojiInColour) {
  testing::ui::UiHarness::instance();
  ASSERT_FALSE(colourEmojiFamily().isEmpty()) << "no colour emoji font: run scripts/install-deps";
  for (const Drawing& drawing : kDrawings) {
    SCOPED_TRACE(drawing.name);
    const QImage box = drawing.draw(kMissing);
    ASSERT_FALSE(box.isNull());
    // Each character alone: CJK, kana, Arabic, Hebrew, an emoji the bundled face has in outline and
    // ones it lacks.
    for (const std::string character : {"中", "文", "あ", "م", "ש", "😀", "🦊", "❤️", "👍🏽", "🇫🇷"}) {
      const QImage drawn = drawing.draw(character);
      EXPECT_NE(drawn, box) << character << " draws as the missing-glyph box";
    }
    const QImage plain = drawing.draw("Hello 中文 مرحبا");
    EXPECT_EQ(colourPixels(plain), 0);
    keep(plain, std::string("text_fallback_plain_") + drawing.name);
    const QImage mixed = drawing.draw("Hi 😀 中文 مرحبا 🦊");
    EXPECT_GT(colourPixels(mixed), 40);
    keep(mixed, std::string("text_fallback_") + drawing.name);
  }
}

// The stretches put in the colour face: whole emoji sequences, and nothing of a text without emoji
// pictures (so such text keeps the bundled face exactly).
TEST(TextFallback, EmojiStretchesCoverTheWholeSequences) {
  testing::ui::UiHarness::instance();
  ASSERT_FALSE(colourEmojiFamily().isEmpty());
  struct Case {
    const char* text;
    std::vector<std::pair<int, int>> stretches;  // start, length in UTF-16 units
  };
  const Case cases[] = {
      {"plain text 123 © ™", {}},
      {"a😀b", {{1, 2}}},
      {"❤️ and ❤", {{0, 2}}},             // the variation selector asks for the picture
      {"👍🏽!", {{0, 4}}},                 // with its skin tone
      {"👩‍💻 x", {{0, 5}}},                // joined into one picture
      {"1️⃣", {{0, 3}}},                   // a keycap
      {"🇫🇷🇩🇪", {{0, 8}}},                 // two flags side by side
      {"中文 مرحبا", {}},
  };
  for (const Case& c : cases) {
    const QList<QTextLayout::FormatRange> formats = colourEmojiFormats(QString::fromUtf8(c.text));
    std::vector<std::pair<int, int>> stretches;
    for (const QTextLayout::FormatRange& range : formats) {
      stretches.emplace_back(range.start, range.length);
      EXPECT_EQ(range.format.fontFamilies().toStringList(), QStringList{colourEmojiFamily()});
    }
    EXPECT_EQ(stretches, c.stretches) << c.text;
  }
}

}  // namespace
}  // namespace pandrel::shell
