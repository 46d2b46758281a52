#include "inline_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace engine {
namespace {

// Texts on both sides of the inline limit read back whole, through copies, moves and assignments,
// and a moved-from text is empty. Under AddressSanitizer a heap text freed twice or leaked fails here.
TEST(InlineText, KeepsEveryTextThroughCopiesMovesAndAssignments) {
  const std::vector<std::string> texts = {
      "",
      "G",
      "8F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8",       // a message GUID: 36 bytes
      std::string(InlineText::kInlineBytes, 'i'),      // the longest kept inside
      std::string(InlineText::kInlineBytes + 1, 'h'),  // the shortest on the heap
      std::string("a\0b\xff", 4),                      // a NUL and a byte that is not a length
      std::string(100000, 'x'),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    InlineText made(text);
    EXPECT_EQ(made.view(), text);
    EXPECT_EQ(made.size(), text.size());
    EXPECT_EQ(made.empty(), text.empty());
    EXPECT_TRUE(made == text);

    InlineText copy = made;
    EXPECT_EQ(copy.view(), text);
    if (!text.empty()) EXPECT_NE(copy.data(), made.data()) << "a copy holds its own bytes";

    InlineText moved = std::move(copy);
    EXPECT_EQ(moved.view(), text);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty

    // Assigned over a text on the heap and over one kept inside: the old text goes.
    InlineText over_long(std::string(200, 'o'));
    over_long = made;
    EXPECT_EQ(over_long.view(), text);
    InlineText over_short("s");
    over_short = std::move(moved);
    EXPECT_EQ(over_short.view(), text);
    const InlineText& same = over_short;
    over_short = same;  // assigned itself, it keeps the text
    EXPECT_EQ(over_short.view(), text);
  }
  EXPECT_TRUE(InlineText().empty());
  EXPECT_FALSE(InlineText("a") == InlineText("ab"));
  EXPECT_FALSE(InlineText(std::string(50, 'a')) == InlineText(std::string(50, 'b')));
  EXPECT_TRUE(InlineText("abc") == "abc");
}

}  // namespace
}  // namespace engine
