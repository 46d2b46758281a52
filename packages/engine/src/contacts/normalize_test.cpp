#include "contacts/normalize.h"

#include <gtest/gtest.h>
#include <phonenumbers/phonenumberutil.h>

#include <set>

namespace engine::contacts::normalize {
namespace {

// Leaves the process-wide region unset before and after each case, so that the once-only rule can be
// exercised and other tests keep reading "US".
class PhoneRegionCell : public ::testing::Test {
 protected:
  void SetUp() override { reset_default_phone_region_for_testing(); }
  void TearDown() override { reset_default_phone_region_for_testing(); }
};

TEST_F(PhoneRegionCell, FirstCallStoresTheResolvedCode) {
  struct Case {
    std::optional<std::string> input;
    const char* stored;
  } cases[] = {
      {std::nullopt, "US"}, {"GB", "GB"},    {" gb ", "GB"}, {"\u00a0de\t", "DE"}, {"", "US"},
      {"   ", "US"},        {"GBR", "US"},   {"QQ", "US"},   {"g", "US"},          {"jp", "JP"},
      {"xk", "XK"},         {"\xC3\xA9" "u", "US"},
  };
  for (const Case& c : cases) {
    reset_default_phone_region_for_testing();
    EXPECT_EQ(default_phone_region(), "US");
    set_default_phone_region(c.input);
    EXPECT_EQ(default_phone_region(), c.stored) << (c.input ? *c.input : "<absent>");
  }
}

TEST_F(PhoneRegionCell, SecondCallIsIgnoredEvenAfterAFallbackToUs) {
  set_default_phone_region("fr");
  set_default_phone_region("GB");
  EXPECT_EQ(default_phone_region(), "FR");

  reset_default_phone_region_for_testing();
  set_default_phone_region("nowhere");
  set_default_phone_region("GB");
  EXPECT_EQ(default_phone_region(), "US");
}

TEST(PhoneRegions, MatchThePhoneLibraryMetadata) {
  std::set<std::string> library;
  i18n::phonenumbers::PhoneNumberUtil::GetInstance()->GetSupportedRegions(&library);
  EXPECT_EQ(library.size(), 245u);
  for (const std::string& code : library) EXPECT_TRUE(is_known_region(code)) << code;
  EXPECT_FALSE(is_known_region("ZZ"));
  EXPECT_FALSE(is_known_region("001"));
}

TEST(NormalizeHandle, Table) {
  struct Case {
    const char* text;
    const char* region;
    const char* expected;
  } cases[] = {
      // Numbers without a country code follow the region, then fall back to US.
      {"(650) 253-0000", "US", "+16502530000"},
      {"650.253.0000", "US", "+16502530000"},
      {"07911 123456", "GB", "+447911123456"},
      {"07911 123456", "US", "07911123456"},
      {"(650) 253-0000", "GB", "+16502530000"},
      // A leading "+" is read without a region, whatever the default.
      {"+44 (0) 7911-123-456", "US", "+447911123456"},
      {"  +1 650-253-0000", "GB", "+16502530000"},
      {"+44 7911 123456", "JP", "+447911123456"},
      // Parsable but invalid numbers become their ASCII digits, without the "+".
      {"+1 650 253 00", "US", "165025300"},
      {"12", "US", "12"},
      {"call me", "US", ""},
      {"", "US", ""},
      {"\xD9\xA1\xD9\xA2\xD9\xA3 45", "US", "45"},
      // E-mail addresses: an at sign anywhere, trimmed and fully lower-cased.
      {"  John.Doe@Example.COM \t", "US", "john.doe@example.com"},
      {"+1 650 253 0000@carrier", "US", "+1 650 253 0000@carrier"},
      {"\xC3\x9C" "BER@Stra\xC3\x9F" "e.DE", "US", "\xC3\xBC" "ber@stra\xC3\x9F" "e.de"},
      // "urn:" handles: any letter case, trimmed, case kept.
      {"  URN:Biz:ABC-Def ", "US", "URN:Biz:ABC-Def"},
      {"urn:mailto:X@Y.com", "US", "urn:mailto:X@Y.com"},
      {"urn", "US", ""},
      {"\xE2\x80\x83urN:x", "US", "urN:x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_handle(c.text, c.region), c.expected) << c.text << " / " << c.region;
  }
}

TEST_F(PhoneRegionCell, DefaultRegionDecidesNationalNumbersOnlyWhenSet) {
  // No call at all: national numbers read as United States numbers.
  EXPECT_EQ(normalize_handle("650 253 0000", default_phone_region()), "+16502530000");
  set_default_phone_region("gb");
  EXPECT_EQ(normalize_handle("07911 123456", default_phone_region()), "+447911123456");
}

TEST(PhoneDigitsOnly, KeepsAsciiDigitsOnly) {
  EXPECT_EQ(digits_only("+1 (650) 253-0000 x12"), "1650253000012");
  EXPECT_EQ(digits_only("\xEF\xBC\x91\xEF\xBC\x92"), "");  // full-width digits
  EXPECT_EQ(digits_only(""), "");
}

}  // namespace
}  // namespace engine::contacts::normalize
