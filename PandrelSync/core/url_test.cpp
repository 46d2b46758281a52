/*
 * Checks URL parsing with one reference that fills nearly every component, a few special shapes,
 * and a list of texts that must be refused.
 */
#include "core/url.h"

#include <gtest/gtest.h>

namespace pandrel::core {
namespace {

TEST(URL, SplitsComponents) {
  // Mixed case in the scheme and host shows that both are kept as written; the three query items
  // cover a value, no "=", and an empty value.
  const auto url = URL::parse("HTTPS://user:pw@Link.Pandrel.example:8443/p/ab%20c/?t=1&s&x=#frag%41");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "HTTPS");
  EXPECT_EQ(url->user(), "user");
  EXPECT_EQ(url->host(), "Link.Pandrel.example");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/p/ab%20c/");
  EXPECT_EQ(url->pathComponents(), (std::vector<std::string>{"/", "p", "ab c"}));
  EXPECT_EQ(url->queryItems(),
            (std::vector<URLQueryItem>{{"t", "1"}, {"s", std::nullopt}, {"x", ""}}));
  EXPECT_EQ(url->decodedFragment(), "fragA");

  const auto ipv6 = URL::parse("http://[::1]:80/c/x");
  ASSERT_TRUE(ipv6);
  EXPECT_EQ(ipv6->host(), "::1");

  // The query is cut before the authority is read, so "pair" is the host and the path is empty.
  const auto custom = URL::parse("pandrel://pair?c=AB");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->host(), "pair");
  EXPECT_TRUE(custom->pathComponents().empty());

  const auto relative = URL::parse("/p/code");
  ASSERT_TRUE(relative);
  EXPECT_FALSE(relative->scheme());
  EXPECT_FALSE(relative->host());
}

TEST(URL, RejectsMalformedText) {
  // The last host text but two is valid UTF-8, yet raw non-ASCII bytes must be escaped.
  for (const char* text : {"http://host/a b", "http://host/%zz", "http://host/%4", "http://host:99999/",
                           "http://host:12a/", "1http://host/", "http://[::1/", "http://host/\xc3\xa9",
                           "http://ho st/", "http://host/#a#b"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(URL::parse(text));
  }
  // 0xFF cannot begin a UTF-8 sequence, although the escape itself is well formed.
  EXPECT_EQ(percentDecode("%FF"), std::nullopt) << "escapes must decode to UTF-8";
  EXPECT_EQ(percentDecode("%C3%A9"), "\xc3\xa9");
}

}  // namespace
}  // namespace pandrel::core
