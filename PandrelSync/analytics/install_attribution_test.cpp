/*
 * Pins down the attribution value without a network: the properties it produces, the texts its
 * channel accepts and the values that count as equal. The first two tests walk tables of cases, so
 * a new case is a new row.
 */
#include "analytics/install_attribution.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pandrel::analytics {
namespace {

using nlohmann::json;
using Channel = InstallAttribution::Channel;

TEST(InstallAttribution, PropertiesCarryTheChannelAndOnlyThePresentIds) {
  struct Case {
    std::string what;
    InstallAttribution attribution;
    json expected;
  };
  // The 64-bit row would expose narrowing to 32 bits, where INT64_MAX would come out as -1. The
  // last row shows that an ad group does not depend on a campaign and that 0 is sent.
  const std::vector<Case> cases = {
      {"organic, no ids", {Channel::organic, std::nullopt, std::nullopt}, {{"install_channel", "organic"}}},
      {"unknown", InstallAttribution::unknownAttribution(), {{"install_channel", "unknown"}}},
      {"search ads, campaign only",
       {Channel::appleSearchAds, 42, std::nullopt},
       {{"install_channel", "apple_search_ads"}, {"search_ads_campaign_id", 42}}},
      {"search ads, both ids at the 64-bit edges",
       {Channel::appleSearchAds, INT64_MAX, INT64_MIN},
       {{"install_channel", "apple_search_ads"},
        {"search_ads_campaign_id", INT64_MAX},
        {"search_ads_ad_group_id", INT64_MIN}}},
      {"ad group only", {Channel::appleSearchAds, std::nullopt, 0},
       {{"install_channel", "apple_search_ads"}, {"search_ads_ad_group_id", 0}}},
  };
  for (const auto& c : cases) {
    // Whole objects are compared, so an extra key fails as much as a missing one; a null entry for
    // an absent id would break the match.
    EXPECT_EQ(toJSON(c.attribution.properties()), c.expected) << c.what;
    for (const auto& [key, value] : c.attribution.properties()) {
      // Looks at the stored type before any JSON conversion: the channel must be text and the ids
      // must not be.
      EXPECT_EQ(value.isText(), key == "install_channel") << c.what << " " << key;
    }
  }
}

// The refused rows cover a capital letter, the enumerator's name in place of its raw value, an
// empty text and a trailing space, so matching neither trims nor folds case.
TEST(InstallAttribution, ChannelsBuildOnlyFromTheirExactTextAndHashAsIt) {
  for (const auto& [text, channel] : std::vector<std::pair<std::string, std::optional<Channel>>>{
           {"apple_search_ads", Channel::appleSearchAds},
           {"organic", Channel::organic},
           {"unknown", Channel::unknown},
           {"Organic", std::nullopt},
           {"appleSearchAds", std::nullopt},
           {"", std::nullopt},
           {"organic ", std::nullopt}}) {
    EXPECT_EQ(fromRawValue<Channel>(text), channel) << text;
    if (channel) {
      EXPECT_EQ(rawValue(*channel), text);
      // Ties the hash to the raw text, so the enum hashes like the equivalent string.
      EXPECT_EQ(std::hash<Channel>{}(*channel), std::hash<std::string_view>{}(text));
    }
  }
}

// Each unequal value differs from base in exactly one field, so a field dropped from the
// comparison makes its own line fail.
TEST(InstallAttribution, EqualityComparesEveryFieldAndKeepsAbsentApartFromZero) {
  const InstallAttribution base{Channel::appleSearchAds, 0, std::nullopt};
  EXPECT_EQ(base, (InstallAttribution{Channel::appleSearchAds, 0, std::nullopt}));
  EXPECT_NE(base, (InstallAttribution{Channel::appleSearchAds, std::nullopt, std::nullopt}));
  EXPECT_NE(base, (InstallAttribution{Channel::appleSearchAds, 0, 0}));
  EXPECT_NE(base, (InstallAttribution{Channel::organic, 0, std::nullopt}));
}

}  // namespace
}  // namespace pandrel::analytics
