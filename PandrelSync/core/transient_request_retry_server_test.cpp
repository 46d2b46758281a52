// Transient retry around real exchanges with servers on 127.0.0.1: how real transport failures
// are classified by the two presets, and a whole retried call in virtual time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/connect/curl_http_client.h"
#include "core/transient_request_retry.h"

namespace pandrel::core {
namespace {

using connect::CurlHTTPClient;
using connect::HTTPError;
using connect::HTTPRequest;
using connect::HTTPResponse;
using Policy = TransientRequestRetryPolicy;

// Owns one descriptor and closes it at the end of its scope. Copying is disabled because two
// owners would close the same number twice. A negative value means nothing is owned, so the -1 of
// a failed listenOnLoopback can be stored too.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A listening socket on 127.0.0.1 with a free port.
int listenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname below reads the chosen number back, and `port` is
  // written only on success.
  address.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    return -1;
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

// A port nothing listens on: bound, then closed.
int refusedPort() {
  int port = 0;
  // The return value is copied before this local's destructor closes the socket. A connection to
  // that port is then refused before any request bytes are sent.
  FileDescriptor fd(listenOnLoopback(port));
  return port;
}

// A raw TCP server that reads each request and then either drops the connection or answers with
// the head and part of the body and then stalls until the server stops.
class FaultyServer {
 public:
  enum class Fault { dropConnection, stallBody };

  // listenOnLoopback writes port_ while listener_ is being initialised, so port_ must stay
  // declared before listener_; the other way round, its `= 0` would run later and erase the
  // number.
  explicit FaultyServer(Fault fault) : fault_(fault), listener_(listenOnLoopback(port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  // stopping_ is set and announced first so that stalled handlers wake; shutdown then makes the
  // blocked accept4 fail, which ends the loop in serve. The join comes last because serve joins
  // its handlers before it returns.
  ~FaultyServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/call"; }
  int connections() const { return connections_; }

 private:
  void serve() {
    std::vector<std::thread> handlers;
    for (;;) {
      const int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) break;
      ++connections_;
      // One thread per connection, so a handler that stalls until shutdown does not hold up the
      // connections after it.
      handlers.emplace_back([this, client] { handle(client); });
    }
    for (auto& handler : handlers) handler.join();
  }

  void handle(int client) {
    FileDescriptor connection(client);
    char buffer[4096];
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // Returning closes the socket through `connection`; as no byte of a response was sent, the
    // client sees a lost connection.
    if (fault_ == Fault::dropConnection) return;
    // Promises 100 body bytes and sends 3, so the client keeps waiting for the other 97.
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE,
    // which would end the test process.
    const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
    ::send(client, partial.data(), partial.size(), MSG_NOSIGNAL);
    std::unique_lock lock(mutex_);
    // The predicate covers a destructor that set stopping_ before this wait began; a bare wait
    // would miss that notification and never return.
    changed_.wait(lock, [this] { return stopping_; });
  }

  Fault fault_;
  int port_ = 0;
  FileDescriptor listener_;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::thread thread_;
};

// A cpp-httplib server on 127.0.0.1 that answers "/call" from a script of statuses.
class ScriptedServer {
 public:
  // Needs at least one status. Requests past the end of the script repeat its last entry: {503,
  // 503, 200} answers 200 to the third request and to every later one. The number in the body
  // tells a test which reply it received.
  explicit ScriptedServer(std::vector<int> statuses) : statuses_(std::move(statuses)) {
    server_.Post("/call", [this](const httplib::Request&, httplib::Response& res) {
      const std::size_t n = requests_++;
      res.status = statuses_[std::min(n, statuses_.size() - 1)];
      if (res.status == 503) res.set_header("Retry-After", "1");
      res.set_content("reply " + std::to_string(n + 1), "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Connections wait in the listen queue until the loop runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // Waits for the listen loop first: stop() has no effect on a server that is not running yet, and
  // the join would then wait for a loop that nobody ends.
  ~ScriptedServer() {
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/call"; }
  std::size_t requests() const { return requests_; }

 private:
  std::vector<int> statuses_;
  httplib::Server server_;
  int port_ = 0;
  std::atomic<std::size_t> requests_{0};
  std::thread thread_;
};

// The usual shape of an attempt: every received response becomes an HTTP attempt; a failed
// exchange throws its transport error.
TransientRequestAttempt<HTTPResponse> exchange(CurlHTTPClient& http, const std::string& url, std::stop_token stop,
                                               std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  HTTPRequest request;
  request.url = url;
  request.timeout = timeout;
  request.body = "ping";
  HTTPResponse response = http.perform(request, std::move(stop));
  // The client reports a failed exchange inside the response, but the retry loop recognises
  // transport failures only as exceptions, so the error is thrown here.
  if (response.error) throw *response.error;
  // Status and Retry-After are read out first, because `response` is moved from in the call below.
  const int status = response.statusCode;
  const auto retryAfter = transientRetryAfterSeconds(response);
  return TransientRequestAttempt<HTTPResponse>::httpResponse(std::move(response), status, retryAfter);
}

// The first attempt goes to a failing address, every later one to the healthy server. A retried
// failure therefore ends in a 200 after exactly two attempts, and a final one leaves perform as
// the original HTTPError after one. The unsent-only preset repeats just the refused connection,
// since a dropped or stalled exchange has already delivered its request.
TEST(TransientRetryOverSockets, ClassifiesRealTransportFailures) {
  ScriptedServer healthy({200});
  FaultyServer dropping(FaultyServer::Fault::dropConnection);
  FaultyServer stalling(FaultyServer::Fault::stallBody);
  const std::string refused = "http://127.0.0.1:" + std::to_string(refusedPort()) + "/call";

  CurlHTTPClient http;
  // Only the stalled transfer gets a short limit: a busy machine may take longer than that to answer
  // the healthy retry or to refuse a connection.
  const std::chrono::milliseconds stallLimit(300);

  struct Case {
    const char* name;
    const Policy* policy;
    std::string firstURL;
    HTTPError::Code failure;
    bool retried;
  };
  const Case cases[] = {
      {"refused port, syncAPI", &Policy::syncAPI(), refused, HTTPError::Code::cannotConnectToHost, true},
      {"refused port, unsent-only", &Policy::unsentRequestsOnly(), refused, HTTPError::Code::cannotConnectToHost, true},
      {"dropped connection, syncAPI", &Policy::syncAPI(), dropping.url(), HTTPError::Code::networkConnectionLost, true},
      {"dropped connection, unsent-only", &Policy::unsentRequestsOnly(), dropping.url(),
       HTTPError::Code::networkConnectionLost, false},
      {"stalled transfer, syncAPI", &Policy::syncAPI(), stalling.url(), HTTPError::Code::timedOut, true},
      {"stalled transfer, unsent-only", &Policy::unsentRequestsOnly(), stalling.url(), HTTPError::Code::timedOut,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<runtime::VirtualClock>();
    TransientRequestRetry::Options retry;
    retry.clock = TransientRequestRetry::clockOn(clock);
    // Moves the virtual clock at once: the back-off still counts against the time budget but costs
    // no real time.
    retry.sleep = [&](double seconds, std::stop_token) { clock->advance(runtime::durationFromSeconds(seconds)); };
    retry.jitter = [](const ClosedRange&) { return 1.0; };
    std::vector<std::string> reasons;
    retry.onRetry = [&](const TransientRequestRetryEvent& event) { reasons.push_back(event.reason.logDescription()); };
    int attempts = 0;
    std::optional<HTTPError> thrown;
    std::optional<int> status;
    try {
      status = TransientRequestRetry::perform<HTTPResponse>(*c.policy, retry, [&](std::int64_t attempt) {
                 ++attempts;
                 const std::string url = attempt == 1 ? c.firstURL : healthy.url();
                 return exchange(http, url, {},
                                 url == stalling.url() ? std::optional(stallLimit) : std::nullopt);
               }).statusCode;
    } catch (const HTTPError& error) {
      thrown = error;
    }
    // The enum's numeric value ends the text: cannotConnectToHost gives
    // "transport_NSURLErrorDomain_-1004".
    const std::string reason = "transport_NSURLErrorDomain_" + std::to_string(static_cast<int>(c.failure));
    if (c.retried) {
      EXPECT_EQ(attempts, 2);
      EXPECT_EQ(status, 200);
      EXPECT_EQ(reasons, std::vector<std::string>{reason});
    } else {
      EXPECT_EQ(attempts, 1);
      ASSERT_TRUE(thrown);
      EXPECT_EQ(thrown->code, c.failure) << thrown->message;
      EXPECT_TRUE(reasons.empty());
    }
  }
}

// The sleep blocks until the virtual clock reaches its timer, so the loop runs on a second thread
// while this one moves the clock.
TEST(TransientRetryOverSockets, RetriesTwo503sWithRetryAfterThenReturnsThe200) {
  ScriptedServer server({503, 503, 200});
  CurlHTTPClient http;
  auto clock = std::make_shared<runtime::VirtualClock>();
  TransientRequestRetry::Options retry;
  retry.clock = TransientRequestRetry::clockOn(clock);
  retry.sleep = TransientRequestRetry::sleepOn(clock);
  retry.jitter = [](const ClosedRange&) { return 1.0; };
  std::vector<std::string> events;
  retry.onRetry = [&](const TransientRequestRetryEvent& event) {
    std::ostringstream line;
    line << event.attempt << ":" << event.delaySeconds << ":" << event.reason.logDescription();
    events.push_back(line.str());
  };

  std::optional<HTTPResponse> result;
  std::thread caller([&] {
    result = TransientRequestRetry::perform<HTTPResponse>(
        Policy::syncAPI(), retry, [&](std::int64_t) { return exchange(http, server.url(), {}); });
  });
  // Each wait is a timer on the virtual clock: let it run out, and note how long it was.
  std::vector<double> waits;
  for (int i = 0; i < 2; ++i) {
    // Blocks until the loop has registered its wait; before that there may be no timer to find.
    // Time stands still until advanceTo, so the due time minus now is the whole wait.
    ASSERT_TRUE(clock->waitForPendingTimers(1));
    const auto due = clock->nextTimerAt();
    ASSERT_TRUE(due);
    waits.push_back(runtime::secondsOf(*due - clock->now()));
    clock->advanceTo(*due);
  }
  caller.join();

  EXPECT_EQ(server.requests(), 3U);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->statusCode, 200);
  EXPECT_EQ(result->body, "reply 3");
  // Retry-After 1 before the second attempt (back-off 1), the back-off of 2 before the third.
  EXPECT_EQ(events, (std::vector<std::string>{"1:1:status_503", "2:2:status_503"}));
  EXPECT_EQ(waits, (std::vector<double>{1.0, 2.0}));
}

// The server sends 3 bytes and falls silent. Either limit ends in timedOut, so the code cannot
// show which one fired; the elapsed time can, as 30 s lies between the 1 s idle limit and the 60 s
// whole limit. This test runs in real time.
TEST(TransientRetryOverSockets, AnIdleTransferEndsAtTheIdleLimitNotTheWholeLimit) {
  FaultyServer stalling(FaultyServer::Fault::stallBody);
  connect::CurlHTTPClientOptions options;
  options.idleTimeout = std::chrono::milliseconds(1000);  // libcurl's smallest: one second
  options.defaultTimeout = std::chrono::milliseconds(60000);
  CurlHTTPClient http(options);
  HTTPRequest request;
  request.url = stalling.url();
  request.body = "ping";
  const auto started = std::chrono::steady_clock::now();
  HTTPResponse response = http.perform(request, {});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(response.error.has_value());
  EXPECT_EQ(response.error->code, HTTPError::Code::timedOut) << response.error->message;
  EXPECT_LT(took, std::chrono::seconds(30)) << "ended by the whole-transfer limit";
}

}  // namespace
}  // namespace pandrel::core
