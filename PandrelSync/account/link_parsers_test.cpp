/*
 * Table-driven tests for the two link readers: PairingService::parsePairingURL and
 * SharedCardLink::parse. Each table row pairs a link with the result expected of it, and
 * std::nullopt marks a link the reader must refuse. Both tests turn the text into a core::URL
 * through one helper, so a row exercises the URL parser as well as the reader. The card test also
 * checks the way back, from a parsed link to its page and image addresses.
 */
#include <gtest/gtest.h>

#include "account/pairing_link.h"
#include "account/shared_card_link.h"

namespace pandrel::account {
namespace {

using PairingService::PairingLink;

// EXPECT_TRUE records a failure but does not stop the test, so a URL has to come back even for
// text that does not parse. The stand-by "x:" serves for that and must itself parse, because
// value_or evaluates its argument on each call.
core::URL url(const char* text) {
  auto parsed = core::URL::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(*core::URL::parse("x:"));
}

TEST(PairingLinkReader, ReadsBothForms) {
  struct Case {
    const char* link;
    std::optional<PairingLink> expected;
  };
  // Where a web link carries a value in both places the fragment wins, item by item:
  // "?t=qtok&s=qsec#t=ftok" gives token "ftok" from the fragment and secret "qsec" from the query.
  // An absent value is nullopt and differs from an empty one.
  const Case cases[] = {
      {"pandrel://pair?c=AB12&t=tok&s=sec", PairingLink{"AB12", "tok", "sec"}},
      {"pandrel://PAIR?shortCode=AB12&token=tok&secret=sec", PairingLink{"AB12", "tok", "sec"}},
      {"pandrel://pair/p/AB12?t=tok", PairingLink{"AB12", "tok", std::nullopt}},
      {"pandrel://pair?code=Q1&c=Q2", PairingLink{"Q1", std::nullopt, std::nullopt}},
      // The first named item decides: without "=" it gives no value, "t=" gives an empty one.
      {"pandrel://pair?c=AB12&t&t=late&s=", PairingLink{"AB12", std::nullopt, ""}},
      {"pandrel://pair?C=AB12", std::nullopt},
      {"pandrel://pair?c=", std::nullopt},
      {"pandrel://pair?c", std::nullopt},
      {"pandrel://pair/x/AB12", std::nullopt},
      // Token and secret of the custom form come from the query alone.
      {"pandrel://pair?c=AB12#t=tok", PairingLink{"AB12", std::nullopt, std::nullopt}},
      {"https://link.pandrel.example/p/AB12#t=tok&s=sec", PairingLink{"AB12", "tok", "sec"}},
      {"https://link.pandrel.example/p/AB%2012/more#t=a%40b", PairingLink{"AB 12", "a@b", std::nullopt}},
      {"https://link.pandrel.example/p/AB12?t=qtok&s=qsec#t=ftok", PairingLink{"AB12", "ftok", "qsec"}},
      {"https://link.pandrel.example/p/AB12?c=ignored", PairingLink{"AB12", std::nullopt, std::nullopt}},
      {"https://link.pandrel.example/p/AB12#", PairingLink{"AB12", std::nullopt, std::nullopt}},
      // Fragment values come back as the link builder escaped them, separators included.
      {"https://link.pandrel.example/p/AB12#t=t%26k&s=a%3Db%23", PairingLink{"AB12", "t&k", "a=b#"}},
      {"https://link.pandrel.example/p/AB12#t=a%20b", PairingLink{"AB12", "a b", std::nullopt}},
      {"https://link.pandrel.example/p/AB12#t=%FF&t=x", PairingLink{"AB12", "x", std::nullopt}},
      {"https://link.pandrel.example/P/AB12", std::nullopt},
      {"https://link.pandrel.example/p/", std::nullopt},
      {"https://link.pandrel.example/?c=AB12", std::nullopt},
      // The product's scheme with another host is read as a web link; the caller filters hosts.
      {"pandrel://other/p/AB12", PairingLink{"AB12", std::nullopt, std::nullopt}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports all the failing rows, each
  // with its link.
  for (const Case& c : cases) {
    EXPECT_EQ(PairingService::parsePairingURL(url(c.link)), c.expected) << c.link;
  }
}

TEST(SharedCardLinkReader, ReadsCardLinksFromAcceptedHosts) {
  // The accepted hosts are lower-case and carry no port. The second row still matches with
  // "PANDREL.EXAMPLE:8080", so host case and port play no part in acceptance, while the origin
  // keeps the port.
  const std::set<std::string> hosts = {"pandrel.example", "localhost"};
  struct Case {
    const char* link;
    std::optional<std::string> origin;
  };
  // A card id is 11 characters long; "-" and "_" are accepted in it, "+" and "=" are not. One
  // trailing slash is allowed, a further path segment is not.
  const Case cases[] = {
      {"https://pandrel.example/c/AbCdEfGhIj_", "https://pandrel.example"},
      {"HTTP://PANDREL.EXAMPLE:8080/c/0123456789-?x=1#y", "http://pandrel.example:8080"},
      {"http://localhost/c/AbCdEfGhIj_/", "http://localhost"},
      {"https://pandrel.example/c/AbCdEfGhIj", std::nullopt},    // 10 characters
      {"https://pandrel.example/c/AbCdEfGhIj_x", std::nullopt},  // 12 characters
      {"https://pandrel.example/c/AbCdEfGhI+_", std::nullopt},
      {"https://pandrel.example/c/AbCdEfGhIj=", std::nullopt},
      {"https://pandrel.example/C/AbCdEfGhIj_", std::nullopt},
      {"https://pandrel.example/c/AbCdEfGhIj_/blob", std::nullopt},
      {"https://other.example/c/AbCdEfGhIj_", std::nullopt},
      {"ftp://pandrel.example/c/AbCdEfGhIj_", std::nullopt},
      {"/c/AbCdEfGhIj_", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const auto link = SharedCardLink::parse(url(c.link), hosts);
    // An ASSERT leaves the whole test at the first row that fails, so later rows are not run; the
    // trace names the link concerned.
    ASSERT_EQ(link.has_value(), c.origin.has_value());
    if (link) {
      EXPECT_EQ(link->origin.absoluteString(), *c.origin);
    }
  }
  const auto link = SharedCardLink::parse(url("https://pandrel.example/c/AbCdEfGhIj_"), hosts);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->url(), "https://pandrel.example/c/AbCdEfGhIj_");
  EXPECT_EQ(link->imageURL(), "https://pandrel.example/c/AbCdEfGhIj_/blob");
  // An origin that ends in "/" must not lead to a double slash before "c".
  EXPECT_EQ(SharedCardLink(*core::URL::parse("https://pandrel.example/"), "AbCdEfGhIj_").url(),
            "https://pandrel.example/c/AbCdEfGhIj_");
}

}  // namespace
}  // namespace pandrel::account
