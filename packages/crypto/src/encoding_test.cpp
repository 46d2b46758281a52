/*
 * Pins down the text encodings with fixed examples, tables of malformed input and round trips over
 * growing buffers. The Base64 table runs each text through both padding modes, while the URL-safe
 * table shows what its more lenient decoder lets through. Comparisons are made on the optional
 * itself, so a rejected text and an empty result count as different outcomes.
 */
#include "crypto/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace pandrel::crypto {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Hex, LowercaseMostSignificantNibbleFirst) {
  EXPECT_EQ(to_hex(std::vector<std::uint8_t>{}), "");
  EXPECT_EQ(to_hex(std::vector<std::uint8_t>{0x00, 0x0f, 0xa0, 0xff, 0x5c}), "000fa0ff5c");
}

TEST(Hex, DecodesEitherCaseAndRejectsTheRest) {
  EXPECT_EQ(from_hex("00fFa0"), (std::vector<std::uint8_t>{0x00, 0xff, 0xa0}));
  // Empty text is valid and decodes to an empty vector, not to nullopt.
  EXPECT_EQ(from_hex(""), std::vector<std::uint8_t>{});
  // "0", "abc", " 00" and "00 " fail on their odd length; "0g", "0x00" and "-1" have an even
  // length and fail on a character that is no hex digit.
  for (const char* bad : {"0", "abc", "0g", " 00", "00 ", "0x00", "-1"}) {
    EXPECT_FALSE(from_hex(bad).has_value()) << bad;
  }
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes_of(plain)) << encoded;
  }
  // Both extra alphabet characters, and high bytes.
  const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(high), "+/+/");
  EXPECT_EQ(base64_decode("+/+/"), high);
}

TEST(Base64, StrictDecodingTable) {
  struct Case {
    const char* text;
    std::optional<std::string> required;  // result with padding required, nullopt when rejected
    std::optional<std::string> optional;  // result with padding optional
  };
  using std::nullopt;
  // In "Zm9=" the last character is 61, binary 111101, and its two lowest bits belong to no byte.
  // They are 01 rather than 00, so both modes refuse it.
  const Case cases[] = {
      {"Zg==", "f", "f"},
      {"Zg", nullopt, "f"},              // padding left out
      {"Zm8", nullopt, "fo"},
      {"Zg=", nullopt, nullopt},         // incomplete padding
      {"Zm9v=", nullopt, nullopt},       // padding where none belongs
      {"Zm9v====", nullopt, nullopt},
      {"Z===", nullopt, nullopt},        // one character cannot carry a byte
      {"Z", nullopt, nullopt},
      {"Zm9vY", nullopt, nullopt},
      {"=", nullopt, nullopt},
      {"==", nullopt, nullopt},
      {"Zg==Zg==", nullopt, nullopt},    // padding in the middle
      {"Zm=v", nullopt, nullopt},
      {"Zh==", nullopt, nullopt},        // non-zero bits after the last byte
      {"Zm9=", nullopt, nullopt},
      {"Zm9v\n", nullopt, nullopt},      // line break
      {"Zm9v\r\n", nullopt, nullopt},
      {" Zm9v", nullopt, nullopt},       // white space anywhere
      {"Zm 9v", nullopt, nullopt},
      {"Zm9v\t", nullopt, nullopt},
      {"Zm-v", nullopt, nullopt},        // URL-safe alphabet
      {"Zm_v", nullopt, nullopt},
      {"Zm9v.", nullopt, nullopt},
      {"Zm\xC3\xA9v", nullopt, nullopt}, // non-ASCII
  };
  // Turns the bytes into a string for comparison with the table and keeps nullopt as nullopt, so a
  // rejection cannot pass for an empty result.
  auto as_string = [](const std::optional<std::vector<std::uint8_t>>& b) -> std::optional<std::string> {
    if (!b) return std::nullopt;
    return std::string(b->begin(), b->end());
  };
  for (const auto& c : cases) {
    EXPECT_EQ(as_string(base64_decode(c.text, Base64Padding::Required)), c.required) << "required: " << c.text;
    EXPECT_EQ(as_string(base64_decode(c.text, Base64Padding::Optional)), c.optional) << "optional: " << c.text;
  }
  // An embedded NUL is outside the alphabet too.
  EXPECT_FALSE(base64_decode(std::string_view("Zm9\0", 4)).has_value());
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 300; ++n) {
    std::string encoded = base64_encode(data);
    EXPECT_EQ(encoded.size() % 4, 0u);
    EXPECT_EQ(base64_decode(encoded), data) << n;
    // Without padding, find returns npos and substr keeps the whole text, so multiples of three
    // bytes are covered too.
    std::string unpadded = encoded.substr(0, encoded.find('='));
    EXPECT_EQ(base64_decode(unpadded, Base64Padding::Optional), data) << n;
    // The buffer grows by one byte a round, which tests lengths 0 to 299. As 37 is odd, n * 37 +
    // 11 takes all 256 byte values within 256 rounds.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(Base64URL, WritesTheURLSafeAlphabetWithoutPadding) {
  // The first three bytes split into 62, 63, 62, 63, the two characters in which the alphabets
  // differ; the fourth leaves a remainder of 1, which would bring padding.
  const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0xbf, 0x3e};  // "+/+/Pg==" in the standard form
  EXPECT_EQ(base64url_encode(bytes), "-_-_Pg");
  EXPECT_EQ(base64url_encode({}), "");

  std::vector<std::uint8_t> data;
  for (int n = 0; n < 100; ++n) {
    const std::string text = base64url_encode(data);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << n;
    // Lengths 0 to 99 pass through each remainder modulo 3, so the decoder has to restore zero,
    // one and two "=".
    EXPECT_EQ(base64url_decode(text), data) << n;
    data.push_back(static_cast<std::uint8_t>(n * 53 + 7));
  }
}

TEST(Base64URL, DecodingTable) {
  struct Case {
    std::string_view text;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  // "A" is filled up to "A===" and "Zm9vY" to "Zm9vY===". In both, base64_decode splits off only
  // two "=" and stops at the third. "Z=g" becomes "Z=g=" and fails on the "=" in its middle.
  const Case cases[] = {
      {"", std::vector<std::uint8_t>{}},
      {"-_-_Pg", std::vector<std::uint8_t>{0xfb, 0xff, 0xbf, 0x3e}},
      {"-_-_Pg==", std::vector<std::uint8_t>{0xfb, 0xff, 0xbf, 0x3e}},  // padding already there
      {"+/+/Pg", std::vector<std::uint8_t>{0xfb, 0xff, 0xbf, 0x3e}},    // standard characters pass
      {"Zg", std::vector<std::uint8_t>{'f'}},
      {"Zm8", std::vector<std::uint8_t>{'f', 'o'}},
      {"A", std::nullopt},      // a remainder of 1: no encoder writes it
      {"Zm9vY", std::nullopt},  // the same, longer
      {"Zh", std::nullopt},     // leftover bits
      {"Zg=", std::vector<std::uint8_t>{'f'}},  // one "=" given, one appended
      {"Zm 9v", std::nullopt},
      {"Zm9v\n", std::nullopt},
      {"Z=g", std::nullopt},
      {"Zm9v.", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace pandrel::crypto
