/*
 * Checks the server settings, the refusal of unsuitable base URLs, the acceptance of links by
 * host, and the reading and writing of ISO 8601 instants. Most tests walk a table of inputs and
 * expected results, naming the failing input in the message. The base URL is read once per
 * process, so the test that needs a refused value sets it in a death test's child process. The
 * other tests run with whatever base URL the environment gives, and they need one that is not
 * refused, because a refused one would end the whole run.
 */
#include "core/server_configuration.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/iso8601_instant.h"

namespace pandrel::core {
namespace {

using account::PairingService::PairingLink;
using namespace std::chrono;

URL url(const char* text) {
  auto parsed = URL::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(*URL::parse("x:"));
}

TEST(ServerEnvironment, JoinsBaseURLAndPath) {
  struct Case {
    const char* base;
    const char* path;
    const char* endpoint;
  };
  // Exactly one "/" is added when the path does not begin with one, whatever the base ends in. So
  // a base ending in "/" gives "//" with either form of path, and an empty path gives just the
  // base and "/".
  const Case cases[] = {
      {"https://api.pandrel.example", "/v1/status", "https://api.pandrel.example/v1/status"},
      {"https://api.pandrel.example", "v1/status", "https://api.pandrel.example/v1/status"},
      {"https://api.pandrel.example/", "/v1/status", "https://api.pandrel.example//v1/status"},
      {"https://api.pandrel.example/", "v1/status", "https://api.pandrel.example//v1/status"},
      {"http://127.0.0.1:8080", "", "http://127.0.0.1:8080/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServerEnvironment{c.base}.endpoint(c.path), c.endpoint) << c.base << " + " << c.path;
  }
}

TEST(ServerConfiguration, BuiltInSettings) {
  EXPECT_TRUE(ServerConfiguration::isProductionServer(ServerConfiguration::kBuiltInAPIBaseURL));
  // The first row differs from the built-in base only in case, explicit default port and path,
  // none of which changes the origin. The next three differ in scheme, port or host. The last two
  // have no http or https origin and therefore count as production.
  const std::pair<const char*, bool> origins[] = {
      {"https://API.Pandrel.example:443/some/path", true},
      {"http://api.pandrel.example", false},
      {"https://api.pandrel.example:8443", false},
      {"http://127.0.0.1:8080", false},
      {"not a url", true},
      {"ftp://api.pandrel.example", true},
  };
  for (const auto& [base, production] : origins) {
    EXPECT_EQ(ServerConfiguration::isProductionServer(base), production) << base;
  }
  EXPECT_EQ(ServerConfiguration::privacyPolicyURL().absoluteString(), "https://pandrel.example/privacy");
  EXPECT_EQ(ServerConfiguration::termsOfServiceURL().absoluteString(), "https://pandrel.example/terms");
  EXPECT_EQ(ServerConfiguration::pairingQRCodeBaseURL(), "https://link.pandrel.example");
  EXPECT_EQ(ServerConfiguration::pairingLinkHost(), "link.pandrel.example");
  // Comparing addresses, not texts, shows that both calls return the same stored string.
  EXPECT_EQ(&ServerConfiguration::baseURL(), &ServerConfiguration::baseURL()) << "read once and kept";
  const auto hosts = ServerConfiguration::pairingHosts();
  // The API host is left out of this list because the environment can replace it.
  for (const char* host : {"link.pandrel.example", "pandrel.example", "localhost", "127.0.0.1"}) {
    EXPECT_EQ(hosts.count(host), 1U) << host;
  }
}

TEST(ServerConfiguration, BaseURLTakesPlainHTTPOnlyOnThisMachine) {
  const std::pair<const char*, bool> cases[] = {
      {"https://api.pandrel.example", true},
      {"HTTPS://API.Pandrel.example:8443/base", true},
      {"https://203.0.113.7", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.255.3.4", true},
      {"http://localhost:9000/", true},
      {"http://LocalHost", true},
      {"http://[::1]:8080", true},
      {"http://api.pandrel.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://128.0.0.1", false},
      {"http://0.0.0.0:8080", false},
      {"http://[::2]", false},
      {"http://localhost.evil.example", false},
      {"ftp://127.0.0.1", false},
      {"file:///tmp/socket", false},
      {"https://", false},
      {"api.pandrel.example", false},
  };
  for (const auto& [url, accepted] : cases) {
    const auto refusal = ServerConfiguration::baseURLRefusal(url);
    EXPECT_EQ(!refusal.has_value(), accepted) << url;
    if (refusal) {
      // rfind with position 0 can only match at the start, so this is a prefix test that leaves
      // the explanation after "is refused" free to change.
      EXPECT_EQ(refusal->rfind(std::string("PANDREL_SERVER_URL=") + url + " is refused", 0), 0u) << *refusal;
    }
  }
}

TEST(ServerConfigurationDeathTest, ARefusedServerURLEndsTheRunAtItsFirstRead) {
  // In this style the child process starts the test program afresh instead of continuing from a
  // fork. Its baseURL() has therefore not been read yet, even if an earlier test in the parent has
  // already stored a value.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("PANDREL_SERVER_URL", "http://api.pandrel.example", 1);
        (void)ServerConfiguration::baseURL();
      },
      ::testing::ExitedWithCode(78), "PANDREL_SERVER_URL=http://api.pandrel.example is refused");
}

TEST(ServerConfiguration, AcceptsLinksFromItsHostsOnly) {
  struct Case {
    const char* link;
    std::optional<PairingLink> expected;
  };
  // The rows cover both branches of the host check. "pandrel:/p/AB12" fails for want of a host in
  // the product's scheme, and "/p/AB12" for want of one outside it. The accepted rows also show
  // the token and secret being read from the fragment as well as from the query.
  const Case cases[] = {
      {"pandrel://pair?c=AB12&t=tok&s=sec", PairingLink{"AB12", "tok", "sec"}},
      {"PANDREL://PaIr?c=AB12", PairingLink{"AB12", std::nullopt, std::nullopt}},
      // Another host in the product's scheme never reaches the reader, even with a web-style path.
      {"pandrel://other/p/AB12", std::nullopt},
      {"pandrel:/p/AB12", std::nullopt},
      {"http://localhost/p/AB12#t=tok", PairingLink{"AB12", "tok", std::nullopt}},
      {"http://127.0.0.1:8080/p/AB12", PairingLink{"AB12", std::nullopt, std::nullopt}},
      {"https://evil.example/p/AB12#t=tok", std::nullopt},
      {"https://LINK.PANDREL.EXAMPLE/p/AB12#t=tok&s=sec", PairingLink{"AB12", "tok", "sec"}},
      {"https://pandrel.example/p/AB12?t=qtok&s=qsec", PairingLink{"AB12", "qtok", "qsec"}},
      {"/p/AB12", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // Even the refused links must parse as URLs here, so a refusal comes from the link check and
    // not from a malformed text.
    const URL link = url(c.link);
    EXPECT_EQ(ServerConfiguration::parsePairingLink(link), c.expected);
    EXPECT_EQ(ServerConfiguration::isPairingLinkURL(link), c.expected.has_value());
  }

  const auto card = ServerConfiguration::parseSharedCardLink(url("https://Pandrel.Example/c/AbCdEfGhIj_"));
  ASSERT_TRUE(card);
  // The link was written with capitals in its host, yet the card's origin comes back in lower
  // case.
  EXPECT_EQ(card->origin.absoluteString(), "https://pandrel.example");
  EXPECT_EQ(card->cardID, "AbCdEfGhIj_");
  EXPECT_FALSE(ServerConfiguration::parseSharedCardLink(url("https://evil.example/c/AbCdEfGhIj_")));
  EXPECT_EQ(ServerConfiguration::sharedCardLinkOrigin().absoluteString(), "https://pandrel.example");
}

TEST(ISO8601Instant, ReadsInternetDateTimes) {
  const auto base = sys_days(2026y / December / 16) + 9h + 41min + 7s;
  struct Case {
    const char* text;
    std::optional<runtime::Date> expected;
  };
  // Offsets are subtracted to reach UTC: 10:41:07+01:00 is 09:41:07, and 05:11:07.5-04:30 is
  // 09:41:07.5. A fraction may have one to nine digits, so an empty one and one of ten digits are
  // refused, as are a missing zone, an offset without its colon, 30 February and hour 24.
  const Case cases[] = {
      {"2026-12-16T09:41:07Z", runtime::Date(base)},
      {"2026-12-16T09:41:07.25Z", runtime::Date(base + 250ms)},
      {"2026-12-16T09:41:07.123456789Z", runtime::Date(base + 123456789ns)},
      {"2026-12-16T09:41:07.1Z", runtime::Date(base + 100ms)},
      {"2026-12-16T10:41:07+01:00", runtime::Date(base)},
      {"2026-12-16T05:11:07.5-04:30", runtime::Date(base + 500ms)},
      {"2026-12-16T09:41:07", std::nullopt},
      {"2026-12-16T09:41:07.Z", std::nullopt},
      {"2026-12-16T09:41:07.1234567890Z", std::nullopt},
      {"2026-12-16T09:41:07+0100", std::nullopt},
      {"2026-02-30T09:41:07Z", std::nullopt},
      {"2026-12-16T24:00:00Z", std::nullopt},
      {"2026-12-16 09:41:07Z", std::nullopt},
      {"2026-12-16T09:41:07Zjunk", std::nullopt},
      {"", std::nullopt},
      {"1900-01-01T00:00:00Z", runtime::Date(sys_days(1900y / January / 1))},
      // Valid texts whose instants a date cannot hold.
      {"0001-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59.999Z", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ISO8601Instant::date(c.text), c.expected) << c.text;
  }
}

TEST(ISO8601Instant, WritesMillisecondsInUTC) {
  const auto base = sys_days(2026y / December / 16) + 9h + 41min + 7s;
  EXPECT_EQ(ISO8601Instant::string(runtime::Date(base)), "2026-12-16T09:41:07.000Z");
  // Digits beyond the millisecond are dropped: 123.456789 ms is written as .123.
  EXPECT_EQ(ISO8601Instant::string(runtime::Date(base + 123456789ns)), "2026-12-16T09:41:07.123Z");
  // This instant lies 500 microseconds before 1970. Rounding down gives .999 of the last second of
  // 1969, whereas cutting towards zero would give 1970-01-01T00:00:00.000Z.
  EXPECT_EQ(ISO8601Instant::string(runtime::Date(sys_days(1969y / December / 31) + 23h + 59min + 59s + 999ms + 500us)),
            "1969-12-31T23:59:59.999Z");
  // Seven milliseconds must be written with leading zeros, as .007, to come back as the same
  // instant; whole milliseconds survive the round trip exactly.
  const auto roundTrip = ISO8601Instant::date(ISO8601Instant::string(runtime::Date(base + 7ms)));
  EXPECT_EQ(roundTrip, runtime::Date(base + 7ms));
}

}  // namespace
}  // namespace pandrel::core
