/*
 * Feeds terminalSafe and jsonForTerminal control characters and broken UTF-8 and compares the
 * printed text byte for byte. The JSON test also parses its output back, to show that the added
 * escapes leave the value intact.
 */
#include "terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace pandrel::cli {
namespace {

TEST(TerminalSafe, ControlCharactersAndMalformedBytesAreEscaped) {
  struct Case {
    std::string text, printed;
  };
  // Literals are split, as in "\x9b" "31m", because a hex escape takes every hex digit that
  // follows and would swallow the 31. The text with a NUL passes its length, 8, since the string
  // would otherwise end at the NUL.
  const Case cases[] = {
      {"Test iPhone", "Test iPhone"},
      {"Zoë’s iPhone 📱", "Zoë’s iPhone 📱"},                        // printable UTF-8 unchanged
      {"a\x1b]0;owned\x07z", "a\\x1b]0;owned\\x07z"},                // C0: a title-setting sequence
      {"two\nlines\r\tand", "two\\nlines\\r\\tand"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b" "31m", "csi\\u009b31m"},                        // C1 in UTF-8
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},        // U+00A0 is printable
      {"raw\x9b" "31m", "raw\\x9b31m"},                              // C1 as a raw byte
      {"\xe0\x80\x9b", "\\xe0\\x80\\x9b"},                           // an overlong ESC
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                           // a surrogate
      {"cut \xe2\x82", "cut \\xe2\\x82"},                            // a sequence cut short
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},                  // past U+10FFFF
      {"a\\x1b", "a\\\\x1b"},                                        // a forged escape
  };
  for (const Case& c : cases) EXPECT_EQ(terminalSafe(c.text), c.printed) << c.printed;
}

TEST(JsonForTerminal, DelAndC1AreEscapedAndTheValueStaysTheSame) {
  const nlohmann::ordered_json record = {{"name", "a\x1b[2J\x7f\xc2\x9b\xc2\xa0z\xff"}, {"count", 2}};
  const std::string printed = jsonForTerminal(record);
  EXPECT_EQ(printed, "{\n  \"name\": \"a\\u001b[2J\\u007f\\u009b\xc2\xa0z\xef\xbf\xbd\",\n  \"count\": 2\n}");
  // The only raw control character allowed is the newline that the indented layout puts between
  // members.
  for (char c : printed) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte >= 0x20 || c == '\n') << int(byte);
    EXPECT_NE(byte, 0x7F);
  }
  // The name comes back with U+FFFD where the record had the byte \xff, because the dump replaces
  // that byte before anything is parsed.
  EXPECT_EQ(nlohmann::ordered_json::parse(printed)["name"], "a\x1b[2J\x7f\xc2\x9b\xc2\xa0z\xef\xbf\xbd");
}

}  // namespace
}  // namespace pandrel::cli
