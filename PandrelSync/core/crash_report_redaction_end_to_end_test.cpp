// A crash message put together from real pieces, as the crash reporter would see it: a request that
// failed against 127.0.0.1 with a pairing link as its URL, a file staged under a test HOME whose
// path holds the user's name, an e-mail address and a phone number.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/connect/curl_http_client.h"
#include "core/crash_report_nonfatal_error.h"
#include "core/crash_report_redaction.h"
#include "core/error_bridge.h"

namespace pandrel {
namespace {

// A TCP port on 127.0.0.1 that is bound but never listens, so connecting to it is refused.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A test HOME under /tmp, removed at the end.
class TestHome {
 public:
  TestHome() {
    char pattern[] = "/tmp/pandrel-redaction-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) root_ = pattern;
  }
  ~TestHome() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

TEST(CrashReportRedactionEndToEndTest, CrashMessageFromRealPieces) {
  const std::string userName = "margaret.okafor";
  const std::string shortCode = "K7Q2MX";
  const std::string token = "tok_5Jd93kQvXb";
  const std::string secret = "q3Zt9-Lw_Xf0aVb2Rk8mNc4Yp7Hs1Dg6Ej5Uo0Ti3Wr";  // URL-safe base64 of 32 bytes
  const std::string email = "margaret.okafor@example.com";
  const std::string phone = "+44 20 7946 0958";

  // The pairing web link as the URL of a request that could not connect.
  RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/p/" + shortCode +
                          "#t=" + token + "&s=" + secret;
  connect::CurlHTTPClient client;
  connect::HTTPRequest request;
  request.url = url;
  request.method = "GET";
  const connect::HTTPResponse response = client.perform(request, {});
  ASSERT_TRUE(response.error.has_value());
  const core::BridgedError failure = core::bridgeError(*response.error);
  ASSERT_EQ(failure.failingURL, url);

  // A part file staged under the test HOME's data folder.
  TestHome tmp;
  ASSERT_FALSE(tmp.root().empty());
  const std::filesystem::path home = tmp.root() / "home" / userName;
  const std::filesystem::path staged = home / ".local/share/Pandrel/staging/part-0003.bin";
  std::filesystem::create_directories(staged.parent_path());
  std::ofstream(staged) << "part";
  ASSERT_TRUE(std::filesystem::exists(staged));
  // The same file where a real HOME puts it.
  const std::string realHomePath = "/home/" + userName + "/.local/share/Pandrel/staging/part-0003.bin";

  const std::string message = "upload failed: " + failure.description + " (" + failure.domain + " " +
                              std::to_string(failure.code) + ") for " + *failure.failingURL +
                              "; staged \"" + staged.string() + "\" as " + realHomePath +
                              "\n\tpair again: pandrel://pair/p/" + shortCode + "?t=" + token +
                              "&s=" + secret + " or pandrel://pair?c=" + shortCode + "&t=" + token +
                              "&s=" + secret + ". Contact " + email + " or " + phone + ".";
  const std::string secrets[] = {userName, "okafor", shortCode, token, secret, email, "7946", "0958"};

  const auto sanitized = CrashTextSanitizer::sanitize(message, 100000);
  ASSERT_TRUE(sanitized.has_value());
  EXPECT_EQ(*sanitized, "upload failed: " + failure.description + " (NSURLErrorDomain -1004) for <url> staged \"<path>\" as <path> pair again: <url> or <url> Contact <email> or <number>.");
  for (const std::string& piece : secrets) {
    EXPECT_EQ(sanitized->find(piece), std::string::npos) << piece;
  }
  const auto capped = CrashTextSanitizer::sanitize(message);
  ASSERT_TRUE(capped.has_value());
  for (const std::string& piece : secrets) EXPECT_EQ(capped->find(piece), std::string::npos) << piece;

  // The redactor takes the code, the token and the secret out of the three links and leaves every
  // other byte as it was.
  const std::string redacted = SupportTextRedactor::redactPairingURLs(message);
  for (const std::string& piece : {shortCode, token, secret}) {
    EXPECT_EQ(redacted.find(piece), std::string::npos) << piece;
  }
  EXPECT_EQ(redacted, "upload failed: " + failure.description + " (" + failure.domain + " " +
                          std::to_string(failure.code) + ") for http://127.0.0.1:" +
                          std::to_string(refusing.port()) + "/p/[REDACTED]; staged \"" +
                          staged.string() + "\" as " + realHomePath +
                          "\n\tpair again: pandrel://pair/p/[REDACTED] or pandrel://pair?[REDACTED]. Contact " +
                          email + " or " + phone + ".");

  // The same failure as a non-fatal record: only names go into its tags.
  const CrashReportNonFatalError record(*response.error, "pairing.open", "cannot_connect");
  EXPECT_EQ(record.tags(), (CrashReportNonFatalError::Tags{{"failure_operation", "pairing.open"},
                                                           {"failure_reason", "cannot_connect"},
                                                           {"error_type", "pandrel.connect.HTTPError"}}));
  EXPECT_EQ(record.domain(), "NSURLErrorDomain");
  EXPECT_EQ(record.code(), -1004);
}

}  // namespace
}  // namespace pandrel
