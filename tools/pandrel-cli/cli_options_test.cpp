/*
 * Follows one key through its life: read from the command line into Options, blanked in the
 * argument vector, then wiped from the string that held it.
 */
#include "cli_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pandrel::cli {
namespace {

const std::string kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(KeyArgument, TheKeyIsTakenAndThenBlankedInTheProcessArguments) {
  for (bool joined : {false, true}) {
    std::vector<std::string> texts = {"pandrel-cli", "bundle", "--user-id", "u"};
    if (joined) {
      texts.push_back("--sync-key-hex=" + kKeyHex);
    } else {
      texts.push_back("--sync-key-hex");
      texts.push_back(kKeyHex);
    }
    // parseOptions takes the arguments without the program name; hideKeyArgument gets the whole
    // vector, as main would.
    std::vector<std::string> arguments(texts.begin() + 1, texts.end());
    Options options = parseOptions(arguments);
    ASSERT_TRUE(options.syncKeyHex.has_value());
    EXPECT_EQ(*options.syncKeyHex, kKeyHex);

    std::vector<char*> argv;
    // These pointers lead into `texts`, so the blanking shows there; resizing `texts` after this
    // would leave them dangling.
    for (std::string& text : texts) argv.push_back(text.data());
    hideKeyArgument(static_cast<int>(argv.size()), argv.data());
    const std::string blank(kKeyHex.size(), 'x');
    EXPECT_EQ(texts.back(), joined ? "--sync-key-hex=" + blank : blank) << joined;
    EXPECT_EQ(texts[3], "u") << "other arguments stay";

    wipeText(*options.syncKeyHex);
    EXPECT_TRUE(options.syncKeyHex->empty());
  }
}

}  // namespace
}  // namespace pandrel::cli
