/*
 * Checks the fetcher against a real local server and, for pure functions, without one. The fixture
 * starts a server for each test; answer queues a single reply for the card's image address, and
 * the next fetch uses it up, so each fetch that needs a scripted reply calls answer first. failure
 * runs a fetch that is expected to throw and hands the error back for inspection. The plain TESTs
 * cover a refused connection, the address rewriting and the reader names.
 */
#include "shared_card_fetcher.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "core/connect/curl_http_client.h"
#include "core/server_configuration.h"
#include "devserver_test_support.h"
#include "shared_card_copy.h"

namespace pandrel::sharedcard {
namespace {

using devserver::Fault;

constexpr const char* kCardID = "AbCdEfGhIj_";

// Fixture with a fresh server and data folder for each test, plus a fetcher using the curl client.
class SharedCardFetcherTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = devserver::startDevServer(folder_.path() / "data"); }
  void TearDown() override { server_->stop(); }

  account::SharedCardLink link() const {
    return *account::SharedCardLink::parse(*core::URL::parse(server_->baseURL() + "/c/" + kCardID), {"127.0.0.1"});
  }
  // The stand-in answers the card's image address once with this status, body and headers.
  void answer(int status, std::string body, std::map<std::string, std::string> headers = {}) {
    Fault fault;
    fault.kind = Fault::Kind::status;
    fault.path = std::string("/c/") + kCardID + "/blob";
    fault.status = status;
    fault.statusGiven = true;
    fault.body = std::move(body);
    fault.contentType = status < 300 ? "image/png" : "text/plain";
    fault.headers = std::move(headers);
    // One use only, so a reply cannot leak into the next case of a loop.
    fault.remaining = 1;
    server_->faults().add(std::move(fault));
  }
  // Returns a copy of the error, because the caught reference ends with the handler. If nothing is
  // thrown, the test is marked failed and a placeholder is returned, since ADD_FAILURE does not
  // leave the function.
  SharedCardFetchError failure() const {
    try {
      fetcher_.card(link());
    } catch (const SharedCardFetchError& error) {
      return error;
    }
    ADD_FAILURE() << "the fetch did not fail";
    return SharedCardFetchError::invalidResponse();
  }

  // Declared before server_, so it is destroyed after it: the folder outlives the server that
  // keeps its data there.
  devserver::TemporaryFolder folder_;
  std::unique_ptr<devserver::DevServer> server_;
  SharedCardFetcher fetcher_{std::make_shared<connect::CurlHTTPClient>()};
};

TEST_F(SharedCardFetcherTest, SendsTheReaderAndReadsImageAndSender) {
  // The explicit length 10 keeps the zero byte and what follows; without it the string would end
  // after PNG. The name holds %C3%B6, two bytes that form one UTF-8 letter.
  answer(200, std::string("\x89PNG\0bytes", 10), {{"X-Pandrel-Sender", "Ada%20L%C3%B6velace"}});
  const FetchedSharedCard card = fetcher_.card(link());
  EXPECT_EQ(card.imageData, std::string("\x89PNG\0bytes", 10));
  EXPECT_EQ(card.senderName, "Ada L\xC3\xB6velace");
  EXPECT_EQ(SharedCardCopy::headline(card.senderName), "Ada L\xC3\xB6velace shared a card with you");

  const auto logged = server_->requests().entries();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged.back().method, "GET");
  EXPECT_EQ(logged.back().path, std::string("/c/") + kCardID + "/blob");
  // The log is looked up by the lower-case header name, although the fetcher sends it in mixed
  // case.
  EXPECT_EQ(logged.back().headers.at("x-pandrel-reader"), std::vector<std::string>{"app"});
}

TEST_F(SharedCardFetcherTest, SenderHeaderAndEmptyBodies) {
  struct Case {
    int status;
    std::map<std::string, std::string> headers;
    std::optional<std::string> sender;
  };
  // An empty body still counts as a card, also with 204. The last two names are dropped instead of
  // failing the fetch: %ZZ is not hexadecimal, and the lone byte FF is not valid UTF-8.
  const Case cases[] = {
      {204, {}, std::nullopt},
      {200, {{"X-Pandrel-Sender", "Bo"}}, "Bo"},
      {200, {{"X-Pandrel-Sender", "Bad%ZZname"}}, std::nullopt},
      {200, {{"X-Pandrel-Sender", "%FF"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the status in any failure message, since the cases share the same assertions.
    SCOPED_TRACE(c.status);
    answer(c.status, "", c.headers);
    const FetchedSharedCard card = fetcher_.card(link());
    EXPECT_TRUE(card.imageData.empty());
    EXPECT_EQ(card.senderName, c.sender);
  }
  EXPECT_EQ(SharedCardCopy::headline(std::nullopt), "Someone shared a card with you");
}

TEST_F(SharedCardFetcherTest, RefusedCardsGiveTheirReasonAndText) {
  using Kind = SharedCardUnavailableReason::Kind;
  struct Case {
    int status;
    SharedCardUnavailableReason reason;
    const char* text;
  };
  // The last two rows take the default branch of forStatus and must keep their number. 302 is
  // outside 200-299, so it is a refusal just like 500.
  const Case cases[] = {
      {404, {Kind::notFound, 0}, "Check the link, or ask your friend to send it again."},
      {409, {Kind::stillUploading, 0}, "Try the link again in a minute."},
      {410, {Kind::expired, 0}, "Shared cards stay up for 3 days. Ask your friend to send it again."},
      {429, {Kind::rateLimited, 0}, "Try the link again in a minute."},
      {500, SharedCardUnavailableReason::server(500), "The card could not be opened. Try again later."},
      {302, SharedCardUnavailableReason::server(302), "The card could not be opened. Try again later."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    answer(c.status, "no card");
    const SharedCardFetchError error = failure();
    // An assertion that ends the test, because reason means something only for this kind.
    ASSERT_EQ(error.kind, SharedCardFetchError::Kind::unavailable);
    EXPECT_EQ(error.reason, c.reason);
    EXPECT_EQ(SharedCardCopy::message(error), c.text);
    EXPECT_EQ(SharedCardCopy::message(c.reason), c.text);
  }
  // Equality compares the status for the server kind, so two different server failures are not
  // equal.
  EXPECT_FALSE(SharedCardUnavailableReason::server(500) == SharedCardUnavailableReason::server(503));
}

TEST_F(SharedCardFetcherTest, StoppedFetchIsTransport) {
  std::stop_source stop;
  // Stopped before the fetch begins, so the outcome does not depend on how fast the server
  // answers.
  stop.request_stop();
  try {
    fetcher_.card(link(), stop.get_token());
    FAIL() << "the fetch did not fail";
  } catch (const SharedCardFetchError& error) {
    EXPECT_EQ(error.kind, SharedCardFetchError::Kind::transport);
    EXPECT_EQ(error.transportError.code, connect::HTTPError::Code::cancelled);
  }
}

TEST(SharedCardFetcher, RefusedConnectionIsTransport) {
  // A port that was just free: nothing listens there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and bind lets the system choose a free one. getsockname
  // then reads the chosen port back into the same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // ntohs brings the port from network byte order to the number written in the link.
  const auto link = account::SharedCardLink::parse(
      *core::URL::parse("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/c/" + kCardID), {"127.0.0.1"});
  ASSERT_TRUE(link);
  try {
    SharedCardFetcher(std::make_shared<connect::CurlHTTPClient>()).card(*link);
    FAIL() << "the fetch did not fail";
  } catch (const SharedCardFetchError& error) {
    EXPECT_EQ(error.kind, SharedCardFetchError::Kind::transport);
    EXPECT_EQ(error.transportError.code, connect::HTTPError::Code::cannotConnectToHost);
    EXPECT_EQ(SharedCardCopy::message(error), "Could not reach Pandrel. Check your connection and try again.");
  }
  // invalidResponse carries no transport error, yet shows the same sentence as an unreachable
  // server.
  EXPECT_EQ(SharedCardCopy::message(SharedCardFetchError::invalidResponse()), SharedCardCopy::connectionFailedMessage);
}

TEST(SharedCardFetcher, PlainHttpOnlyForLoopbackHosts) {
  // The parser accepts all three hosts, so a plain http link to the public one gets through and it
  // is left to requestURL to change it.
  const std::set<std::string> hosts = {"pandrel.example", "localhost", "127.0.0.1"};
  struct Case {
    const char* link;
    const char* request;
  };
  // The second row shows that upper-case letters in scheme and host do not escape the rewrite, and
  // that port 8443 is kept. The third must pass unchanged, and the loopback rows keep http with or
  // without a port.
  const Case cases[] = {
      {"http://pandrel.example/c/AbCdEfGhIj_", "https://pandrel.example/c/AbCdEfGhIj_/blob"},
      {"HTTP://Pandrel.Example:8443/c/AbCdEfGhIj_", "https://pandrel.example:8443/c/AbCdEfGhIj_/blob"},
      {"https://pandrel.example/c/AbCdEfGhIj_", "https://pandrel.example/c/AbCdEfGhIj_/blob"},
      {"http://localhost:8080/c/AbCdEfGhIj_", "http://localhost:8080/c/AbCdEfGhIj_/blob"},
      {"http://127.0.0.1/c/AbCdEfGhIj_", "http://127.0.0.1/c/AbCdEfGhIj_/blob"},
  };
  for (const Case& c : cases) {
    const auto link = account::SharedCardLink::parse(*core::URL::parse(c.link), hosts);
    ASSERT_TRUE(link) << c.link;
    EXPECT_EQ(SharedCardFetcher::requestURL(*link), c.request);
  }
}

TEST(SharedCardReader, RawValues) {
  EXPECT_EQ(rawValue(SharedCardReader::app), "app");
  EXPECT_EQ(sharedCardReader("app"), SharedCardReader::app);
  // The match is exact, so a different case is an unknown reader.
  EXPECT_EQ(sharedCardReader("App"), std::nullopt);
  EXPECT_EQ(sharedCardReader("web"), std::nullopt);
  EXPECT_EQ(kSharedCardReaderHeaderField, "X-Pandrel-Reader");
}

}  // namespace
}  // namespace pandrel::sharedcard
