#include "core/regex_rewrite_rule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace pandrel::text {
namespace {

std::string rewrite(const RewriteRule& rule, std::string_view input) {
  icu::UnicodeString out;
  EXPECT_TRUE(rule.apply(decodeUTF8(input), out));
  return encodeUTF8(out);
}

TEST(RewriteRuleTest, TemplatesAndPatterns) {
  struct Case {
    std::string pattern;
    std::string replacement;
    std::string input;
    std::string output;
  } cases[] = {
      {"b+", "<$1>", "abbbcb", "abbbcb"},  // "$1" names a group the pattern lacks: rule skipped
      {"(b+)", "<$1>", "abbbcb", "a<bbb>c<b>"},
      {"(x)?b", "[$1]", "ab xb", "a[] [x]"},           // a group that took no part gives nothing
      {"b", "$ \\1 $x $$", "ab", "a$ \\1 $x $$"},      // everything but "$1".."$9" is literal
      {"(a)(b)", "$2$1", "abab", "baba"},
      {"(", "x", "a(b", "a(b"},                         // does not compile: skipped
      {"(?<=a)b", "X", "abcb", "aXcb"},                 // lookbehind
      {"(?i)AB", "x", "ab Ab aB", "x x x"},             // inline case-insensitivity
      {"\\d+", "#", "1 \xd9\xa3\xd9\xa4 x", "# # x"},  // Unicode digits (Arabic-Indic)
      {"a$", "X", "aa\na", "aa\nX"},                    // "$" is the end of the text only
      {"\xe2\x80\x9c", "\"", "\xe2\x80\x9chi\xe2\x80\x9d", "\"hi\xe2\x80\x9d"},
  };
  for (const auto& c : cases) {
    const RewriteRule rule(c.pattern, c.replacement);
    EXPECT_EQ(rewrite(rule, c.input), c.output) << c.pattern;
  }
  EXPECT_FALSE(RewriteRule("(", "x").valid());
  EXPECT_FALSE(RewriteRule("b", "$1").valid());
  EXPECT_TRUE(RewriteRule("(b)", "$1").valid());
}

TEST(TextTest, DecodeReplacesIllFormedUTF8) {
  struct Case {
    std::string input;
    std::string output;
    bool wellFormed;
  } cases[] = {
      {"", "", true},
      {"caf\xc3\xa9 \xf0\x9f\x91\x8d", "caf\xc3\xa9 \xf0\x9f\x91\x8d", true},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},  // NUL is a character like any other
      {"a\xff" "b", "a\xef\xbf\xbd" "b", false},
      {"\xc3", "\xef\xbf\xbd", false},                                  // cut short
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},  // an encoded surrogate
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", false},                  // an overlong "/"
  };
  for (const auto& c : cases) {
    bool wellFormed = !c.wellFormed;
    EXPECT_EQ(encodeUTF8(decodeUTF8(c.input, &wellFormed)), c.output);
    EXPECT_EQ(wellFormed, c.wellFormed);
  }
}

TEST(TextTest, CharacterPrefixCountsGraphemeClusters) {
  const std::string family = "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
  const std::string flag = "\xf0\x9f\x87\xac\xf0\x9f\x87\xa7";
  const std::string accented = "e\xcc\x81";  // e + combining acute accent
  struct Case {
    std::string text;
    std::size_t count;
    std::optional<std::int32_t> end;  // UTF-16 offset
  } cases[] = {
      {"", 0, std::nullopt},
      {"a", 0, 0},
      {"abc", 3, std::nullopt},
      {"abcd", 3, 3},
      {family + "a", 1, 8},  // five code points, eight UTF-16 units, one character
      {family + "a", 2, std::nullopt},
      {flag + flag, 1, 4},
      {accented + accented, 1, 2},
      {"\r\nx", 1, 2},  // CR LF is one character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(characterPrefixEnd(decodeUTF8(c.text), c.count), c.end) << c.text << " " << c.count;
  }
}

// The search hints of the crash-report sanitiser's rules, which must find exactly what ICU's own
// search finds.
bool schemeCharacter(UChar32 c) { return (c < 128 && isalnum(static_cast<int>(c))) || c == '+' || c == '.' || c == '-'; }
bool letter(UChar32 c) { return c < 128 && isalpha(static_cast<int>(c)); }
bool localPart(UChar32 c) {
  return (c < 128 && isalnum(static_cast<int>(c))) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool notRightDouble(UChar32 c) { return c != 0x201D; }
bool leftDouble(UChar32 c) { return c == 0x201C; }

struct HintedPattern {
  const char* pattern;
  SearchHint hint;
};
const HintedPattern kHinted[] = {
    {R"([A-Za-z][A-Za-z0-9+.-]*://[^\s"'<>]+)", {u"://", schemeCharacter, letter}},
    {R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", {u"@", localPart, localPart}},
    {"\u201C[^\u201D]{41,}\u201D", {u"\u201D", notRightDouble, leftDouble}},
};

TEST(RewriteRuleTest, HintedSearchFindsWhatTheEngineFinds) {
  // Pieces that make the patterns match, nearly match and overlap.
  const std::vector<std::string> pieces = {
      "a", "Z", "9", ".", "-", "+", "_", "%", "@", ":", "/", "://", " ", "\n", "<", "\"", "'",
      "\u201C", "\u201D", "x.com", "ab.c", "http", "mailto:", "\u00e9", "\xf0\x9f\x91\x8d",
      "aaaaaaaaaaaaaaaaaaaa", "a@b", "1", "\u201Ctwenty characters .."};
  std::mt19937 random(20261216);
  for (const HintedPattern& p : kHinted) {
    const std::string grouped = std::string("(") + p.pattern + ")";
    const RewriteRule plain(grouped, "<$1>");
    const RewriteRule hinted(grouped, "<$1>", p.hint);
    ASSERT_TRUE(plain.valid() && hinted.valid());
    for (int round = 0; round < 3000; ++round) {
      std::string input;
      const int count = std::uniform_int_distribution<int>(0, 40)(random);
      for (int i = 0; i < count; ++i) {
        input += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
      }
      ASSERT_EQ(rewrite(hinted, input), rewrite(plain, input)) << p.pattern << "\n" << input;
    }
  }
}

TEST(RewriteRuleTest, HintedSearchIsLinearOnLongRuns) {
  // Without the hint each of these takes ICU hours: every start in the run scans the whole run.
  const std::string run(1 << 20, 'a');
  std::string quotes;
  for (int i = 0; i < (1 << 18); ++i) quotes += "\u201C";
  const std::pair<const HintedPattern*, std::string> inputs[] = {
      {&kHinted[0], run + "_b://x"},
      {&kHinted[0], run + "://"},
      {&kHinted[1], "a@" + run},
      {&kHinted[1], run + "@" + std::string(1 << 19, '.')},
      {&kHinted[2], quotes + "\u201D"},
      {&kHinted[2], "\u201D" + quotes},
  };
  const auto start = std::chrono::steady_clock::now();
  for (const auto& [p, input] : inputs) {
    const RewriteRule hinted(p->pattern, "x", p->hint);
    icu::UnicodeString out;
    EXPECT_TRUE(hinted.apply(decodeUTF8(input), out));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace pandrel::text
