// The authorised sender against the stand-in service (in-process, 127.0.0.1, faults injected there)
// and a raw socket that answers without HTTP.

#include "core/authorized_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "authorized_transport_test_support.h"
#include "core/connect/curl_http_client.h"
#include "core/device_revocation.h"
#include "runtime/notification_center.h"

namespace pandrel::core {
namespace {

using Client = AuthorizedHTTPClient<TestClientError>;
using Kind = TestClientError::Kind;

// A loopback listener that answers every connection with bytes that are not HTTP, counting them.
class NotHTTPServer {
 public:
  // Binds to port 0, which the zeroed address asks for, so the kernel picks a free port and
  // getsockname reads it back. The thread starts last, once the socket listens and port_ is set.
  NotHTTPServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(fd_, 4);
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        // accept blocks until a client connects. It returns a negative value once the destructor
        // shuts the socket down, which is the loop's only exit.
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        // Counted before the reply goes out, so a client that has seen the reply also finds its
        // connection in the count.
        connections_++;
        // The request is read before answering, because closing a socket with unread input can
        // reset the connection and lose the reply. One read is enough for the small requests sent
        // here.
        char buffer[4096];
        (void)::recv(client, buffer, sizeof(buffer), 0);
        // Starts with something other than an HTTP status line. The send leaves out the
        // terminating NUL, and MSG_NOSIGNAL keeps a client that has already hung up from killing
        // the test process with SIGPIPE.
        const char reply[] = "SSH-2.0-NotHTTP\r\n\r\n";
        (void)::send(client, reply, sizeof(reply) - 1, MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  // The order matters: shutdown wakes the blocked accept, join waits for the thread to leave, and
  // only then is the descriptor closed, so the thread never calls accept on a number that may have
  // been reused.
  ~NotHTTPServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Adds senders over a real curl session to the base fixture, with waits in virtual time. reset()
// comes from the base and leaves slept_ and now_ alone, so both accumulate over the parts of one
// test.
class AuthorizedHTTPClientTest : public AuthorizedTransportTest {
 protected:
  // The sender's token provider, invalidator and timing capture the fixture, so it must not
  // outlive the test. With no `transient` the sender stores no transient retry policy. The hooks
  // come before isTransient here but after it in the constructor.
  Client client(Client::RetryPolicy policy, std::optional<TransientRequestRetryPolicy> transient = std::nullopt,
                Client::Hooks hooks = {}, Client::TransientErrorTest isTransient = {}) {
    return Client(session_, provider(), invalidator(), std::move(policy), std::move(transient), std::move(isTransient),
                  TestClientError{Kind::invalidResponse}, mapToNetwork(), std::move(hooks), virtualTiming());
  }

  // Sleeping only records the wait and moves the clock on by the same amount: a 2 second wait
  // returns at once, yet the next clock reading is 2 higher. Backoff is thus seen by the sender
  // without slowing the test.
  Client::RetryTiming virtualTiming() {
    Client::RetryTiming timing;
    timing.sleep = [this](double seconds, std::stop_token) {
      std::lock_guard lock(mutex_);
      slept_.push_back(seconds);
      now_ += seconds;
    };
    timing.clock = [this] {
      std::lock_guard lock(mutex_);
      return now_;
    };
    return timing;
  }

  connect::HTTPRequest listRequest() const {
    connect::HTTPRequest request;
    request.url = server_->baseURL() + kListDevices;
    request.headers["Content-Type"] = {"application/proto"};
    request.headers["Connect-Protocol-Version"] = {"1"};
    return request;
  }

  std::shared_ptr<connect::HTTPClient> session_ = std::make_shared<connect::CurlHTTPClient>();
  // Guards slept_ and now_ inside the timing callbacks.
  std::mutex mutex_;
  std::vector<double> slept_;
  double now_ = 0;
};

TEST_F(AuthorizedHTTPClientTest, PresetsAgainstTheStandInsAuthFailures) {
  const TestClientError notAuthenticated{Kind::notAuthenticated};
  struct Case {
    const char* name;
    Client::RetryPolicy policy;
    std::vector<int> faultStatuses;  // one reply each, then the stand-in serves
    std::optional<Kind> failure;     // none: success
    // Rows that expect a failure put 0 here; it is not compared, as the call throws before
    // reaching the check.
    int status;                      // of the successful reply
    std::size_t requests;
    int invalidations;
    int authRetryHooks;
  };
  // In "401 then 500" the first reply invalidates the token and calls the retry hook, and the
  // resend's 500 is returned as a success because it is no authentication failure: 2 requests, 1
  // invalidation, 1 hook. A second 401 throws or is returned depending on the preset, but adds no
  // further invalidation. Failing immediately still invalidates, without the hook.
  const Case cases[] = {
      {"401 then 401", Client::RetryPolicy::retryOnceOnUnauthorized(notAuthenticated), {401, 401},
       Kind::notAuthenticated, 0, 2, 1, 1},
      {"401 then 500", Client::RetryPolicy::retryOnceOnUnauthorized(notAuthenticated), {401, 500}, std::nullopt, 500,
       2, 1, 1},
      {"401 then served", Client::RetryPolicy::retryOnceOnUnauthorized(notAuthenticated), {401}, std::nullopt, 200, 2,
       1, 1},
      {"accepting: 401 then 401", Client::RetryPolicy::retryOnceOnUnauthorizedAcceptingRetriedResponse(), {401, 401},
       std::nullopt, 401, 2, 1, 1},
      {"auth statuses: 403 then served", Client::RetryPolicy::retryOnceOnAuthStatuses(notAuthenticated), {403},
       std::nullopt, 200, 2, 1, 1},
      {"auth statuses: 403 then 403", Client::RetryPolicy::retryOnceOnAuthStatuses(notAuthenticated), {403, 403},
       Kind::notAuthenticated, 0, 2, 1, 1},
      {"auth statuses: 403 then 401", Client::RetryPolicy::retryOnceOnAuthStatuses(notAuthenticated), {403, 401},
       Kind::notAuthenticated, 0, 2, 1, 1},
      {"401 only under 401 presets: 403 returned", Client::RetryPolicy::retryOnceOnUnauthorized(notAuthenticated),
       {403}, std::nullopt, 403, 1, 0, 0},
      {"fail immediately", Client::RetryPolicy::failImmediatelyOnUnauthorized(notAuthenticated), {401},
       Kind::notAuthenticated, 0, 1, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also sets the token count back to 0, so every row starts again with tokenAt(0).
    reset();
    for (int status : c.faultStatuses) {
      // Each rule answers one request, in the order added. The body names its status, which lets
      // the check below tell which of the replies was returned.
      fault({{"kind", "status"}, {"status", status}, {"body", "reply " + std::to_string(status)}});
    }
    std::vector<int> authRetries;
    Client::Hooks hooks;
    hooks.willRetryAfterAuthFailure = [&](int status) { authRetries.push_back(status); };
    try {
      const auto reply = client(c.policy, std::nullopt, hooks).data(listRequest());
      EXPECT_FALSE(c.failure) << "succeeded with " << reply.statusCode;
      EXPECT_EQ(reply.statusCode, c.status);
      if (c.status != 200) {
        EXPECT_EQ(reply.body, "reply " + std::to_string(c.status));
      }
    } catch (const TestClientError& error) {
      // Must be an ASSERT: it leaves the test before the next line dereferences an empty optional.
      ASSERT_TRUE(c.failure) << "failed with " << static_cast<int>(error.kind);
      EXPECT_EQ(error.kind, *c.failure);
    }
    EXPECT_EQ(server_->requests().entries().size(), c.requests);
    EXPECT_EQ(invalidations_, c.invalidations);
    EXPECT_EQ(authRetries.size(), static_cast<std::size_t>(c.authRetryHooks));
    if (!authRetries.empty()) {
      // The hook is given the status that caused the resend, not the resend's own: 401 for "401
      // then 500".
      EXPECT_EQ(authRetries[0], c.faultStatuses[0]);
    }
  }
}

TEST_F(AuthorizedHTTPClientTest, BearerReplacesTheCallersHeaderOnACopyAndHooksSeeEachReply) {
  // Forces a resend, so the header replacement is exercised on both sends.
  fault({{"kind", "status"}, {"status", 401}});
  connect::HTTPRequest request = listRequest();
  // Two spellings of one field, as HTTP header names ignore case. Both have to go, or the request
  // would carry several credentials.
  request.headers["authorization"] = {"Bearer the-callers"};
  request.headers["AUTHORIZATION"] = {"Basic other"};
  const auto before = request.headers;
  std::vector<std::pair<int, bool>> replies;
  Client::Hooks hooks;
  hooks.didReceiveResponse = [&](int status, bool isRetry) { replies.emplace_back(status, isRetry); };
  const auto reply =
      client(Client::RetryPolicy::retryOnceOnUnauthorized({Kind::notAuthenticated}), std::nullopt, hooks).data(request);
  EXPECT_EQ(reply.statusCode, 200);
  EXPECT_EQ(request.headers, before) << "the caller's request keeps its own header";
  EXPECT_EQ(replies, (std::vector<std::pair<int, bool>>{{401, false}, {200, true}}));
  const auto log = server_->requests().entries();
  ASSERT_EQ(log.size(), 2u);
  for (std::size_t i = 0; i < log.size(); ++i) {
    // Comparing the whole vector proves there is exactly one value. The index ties request 0 to
    // the first token and request 1 to the second.
    EXPECT_EQ(log[i].headers.at("authorization"), std::vector<std::string>{"Bearer " + tokenAt(i)})
        << "one Authorization field, the sender's";
  }
  EXPECT_EQ(tokenCalls_, 2) << "the resend fetched its token again";
}

TEST_F(AuthorizedHTTPClientTest, Status426PostsOncePerReplyAndIsReturned) {
  std::atomic<int> posted{0};
  auto subscription = runtime::NotificationCenter::defaultCenter().addObserver(
      "PandrelAppUpdateRequired", [&](const runtime::Notification&) { posted++; });
  // Two faults for three calls: the first two calls get a 426 each and the third is served. Had
  // the first call resent its 426, it would have used up both and posted twice.
  fault({{"kind", "status"}, {"status", 426}, {"body", "update"}, {"count", 2}});
  const auto sender = client(Client::RetryPolicy::retryOnceOnUnauthorized({Kind::notAuthenticated}));
  const auto reply = sender.data(listRequest());
  EXPECT_EQ(reply.statusCode, 426);
  EXPECT_EQ(reply.body, "update");
  // Read straight after data() returns, so the notification has to be delivered by then.
  EXPECT_EQ(posted, 1);
  (void)sender.data(listRequest());
  EXPECT_EQ(posted, 2);
  (void)sender.data(listRequest());
  EXPECT_EQ(posted, 2) << "a served reply posts nothing";
}

TEST_F(AuthorizedHTTPClientTest, RevokingForbiddenStartsTheHandlerAndIsStillResent) {
  // The two passes differ in whether the first handler run is still going when the second revoking
  // reply arrives. A run in progress absorbs that reply, giving 1 run; a finished one lets it
  // start another, giving 2.
  for (bool firstRunEnded : {false, true}) {
    SCOPED_TRACE(firstRunEnded ? "the first run ended before the resend" : "the first run still going");
    reset();
    installHandler(/*held=*/!firstRunEnded);
    fault({{"kind", "connectError"}, {"code", "permission_denied"}, {"reason", 10}, {"count", 2}});
    Client::Hooks hooks;
    hooks.willRetryAfterAuthFailure = [&](int) {
      // Either condition may hold alone: a handler that is not held may have finished already, and
      // a held one may not have counted itself yet.
      EXPECT_TRUE(DeviceRevocation::shared().isHandling() || handlerRuns() == 1)
          << "the revocation check runs before the authentication test";
      // Without this wait the resend could overtake the first run, and the expected count of 2
      // would depend on timing.
      if (firstRunEnded) DeviceRevocation::shared().latestRun().wait();
    };
    // The inner try checks the error's kind and rethrows, so the outer macro still sees the
    // exception.
    EXPECT_THROW(
        {
          try {
            (void)client(Client::RetryPolicy::retryOnceOnAuthStatuses({Kind::notAuthenticated}), std::nullopt, hooks)
                .data(listRequest());
          } catch (const TestClientError& error) {
            EXPECT_EQ(error.kind, Kind::notAuthenticated);
            throw;
          }
        },
        TestClientError);
    EXPECT_EQ(server_->requests().entries().size(), 2u);
    // Has to come before the count is read: it opens the gate and waits for the latest run, which
    // may not have reached its increment yet.
    releaseHandler();
    EXPECT_EQ(handlerRuns(), firstRunEnded ? 2 : 1);
  }
}

TEST_F(AuthorizedHTTPClientTest, TransientRetryIsTheOuterLoopWithATokenPerAttempt) {
  // 503, then 200: the 200, two tokens, one wait.
  fault({{"kind", "status"}, {"status", 503}});
  std::vector<TransientRequestRetryEvent> retries;
  Client::Hooks hooks;
  hooks.willRetryAfterTransientFailure = [&](const TransientRequestRetryEvent& event) { retries.push_back(event); };
  // One sender serves all three parts, with syncAPI as its stored policy.
  auto sender = client(Client::RetryPolicy::retryOnceOnUnauthorized({Kind::notAuthenticated}),
                       TransientRequestRetryPolicy::syncAPI(), hooks);
  auto reply = sender.data(listRequest());
  EXPECT_EQ(reply.statusCode, 200);
  EXPECT_EQ(tokenCalls_, 2);
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0].reason.logDescription(), "status_503");
  EXPECT_EQ(slept_.size(), 1u);
  auto log = server_->requests().entries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].headers.at("authorization")[0], "Bearer " + tokenAt(0));
  EXPECT_EQ(log[1].headers.at("authorization")[0], "Bearer " + tokenAt(1));

  // 503, then 401 inside the second attempt: that attempt's own resend gets the 200.
  reset();
  fault({{"kind", "status"}, {"status", 503}});
  // The first attempt takes the 503, the second takes this 401 and its resend is served: 3
  // requests with 3 tokens, and 1 invalidation, for the 401 alone.
  fault({{"kind", "status"}, {"status", 401}});
  reply = sender.data(listRequest());
  EXPECT_EQ(reply.statusCode, 200);
  EXPECT_EQ(server_->requests().entries().size(), 3u);
  EXPECT_EQ(tokenCalls_, 3);
  EXPECT_EQ(invalidations_, 1);

  // No policy for this call: the 503 is a success at once; data() without one uses the stored.
  reset();
  fault({{"kind", "status"}, {"status", 503}, {"count", 2}});
  // An explicit nullopt overrides the stored policy, so the second 503 is left for the next call.
  // That call takes it, retries and is served, for 1 + 2 = 3 requests in the log.
  reply = sender.data(listRequest(), std::nullopt);
  EXPECT_EQ(reply.statusCode, 503);
  EXPECT_EQ(server_->requests().entries().size(), 1u);
  reply = sender.data(listRequest());
  EXPECT_EQ(reply.statusCode, 200);
  EXPECT_EQ(server_->requests().entries().size(), 3u);
}

TEST_F(AuthorizedHTTPClientTest, TransportAndTokenFailuresLeaveAsTheOwnersErrors) {
  // A refused connection, retried by the policy, then given up: mapTransportError of the HTTPError.
  std::vector<std::string> reasons;
  Client::Hooks hooks;
  hooks.willRetryAfterTransientFailure = [&](const TransientRequestRetryEvent& event) {
    reasons.push_back(event.reason.logDescription());
  };
  auto sender = client(Client::RetryPolicy::retryOnceOnUnauthorized({Kind::notAuthenticated}),
                       TransientRequestRetryPolicy::syncAPI(), hooks);
  connect::HTTPRequest refused = listRequest();
  refused.url = closedPortURL() + kListDevices;
  try {
    (void)sender.data(refused);
    ADD_FAILURE() << "a refused connection succeeded";
  } catch (const TestClientError& error) {
    EXPECT_EQ(error.kind, Kind::network);
    const auto transport = errorAs<connect::HTTPError>(error.inner);
    ASSERT_TRUE(transport) << "the session's own error, unconverted until here";
    EXPECT_EQ(transport->code, connect::HTTPError::Code::cannotConnectToHost);
  }
  // The hook runs before each retry, so 4 reasons mean 5 attempts, which matches the 5 tokens
  // below.
  EXPECT_EQ(reasons, std::vector<std::string>(4, "transport_NSURLErrorDomain_-1004")) << "every attempt of syncAPI";
  EXPECT_EQ(tokenCalls_, 5) << "each attempt with its own token";

  // The provider's own E arrives unchanged, and is not retried; anything else goes through the mapping.
  reset();
  failToken_ = TestClientError{Kind::refreshFailed};
  try {
    (void)sender.data(listRequest());
    ADD_FAILURE();
  } catch (const TestClientError& error) {
    EXPECT_EQ(error.kind, Kind::refreshFailed);
  }
  // The provider counts a call before it throws, so 1 means a single attempt, although the stored
  // policy allows more.
  EXPECT_EQ(tokenCalls_, 1);
  reset();
  // Not a TestClientError, so it comes out wrapped as a network error with the original kept in
  // `inner`.
  failTokenWith_ = std::make_exception_ptr(std::runtime_error("keyring gone"));
  try {
    (void)sender.accessToken();
    ADD_FAILURE();
  } catch (const TestClientError& error) {
    EXPECT_EQ(error.kind, Kind::network);
    EXPECT_TRUE(errorIs<std::runtime_error>(error.inner));
  }
  // Covers the part since the last reset(): accessToken() fetches a token without sending
  // anything.
  EXPECT_TRUE(server_->requests().entries().empty());
}

TEST_F(AuthorizedHTTPClientTest, AReplyThatIsNotHTTPIsInvalidResponseAndNotResent) {
  NotHTTPServer notHTTP;
  connect::HTTPRequest request;
  request.url = notHTTP.url();
  // Both kinds of retry are enabled, so a single connection shows that neither one applies to such
  // a reply.
  const auto sender = client(Client::RetryPolicy::retryOnceOnUnauthorizedAcceptingRetriedResponse(),
                             TransientRequestRetryPolicy::syncAPI());
  for (bool asBytes : {false, true}) {
    SCOPED_TRACE(asBytes ? "bytes" : "data");
    // The server lives through both passes, so each pass compares against its own starting count.
    const int before = notHTTP.connections();
    try {
      if (asBytes) {
        (void)sender.bytes(request);
      } else {
        (void)sender.data(request);
      }
      ADD_FAILURE() << "a reply without HTTP succeeded";
    } catch (const TestClientError& error) {
      EXPECT_EQ(error.kind, Kind::invalidResponse);
    }
    EXPECT_EQ(notHTTP.connections() - before, 1);
  }
}

TEST_F(AuthorizedHTTPClientTest, BytesSkipTheRevocationCheckAndGiveAnEmptyBodyToTheAuthTest) {
  installHandler();
  fault({{"kind", "connectError"}, {"code", "permission_denied"}, {"reason", 10}, {"count", 2}});
  std::vector<std::pair<std::int64_t, std::string>> tested;
  Client::RetryPolicy policy = Client::RetryPolicy::retryOnceOnAuthStatuses({Kind::notAuthenticated});
  // Copied out before the member is replaced and captured by value, so the wrapper calls the
  // preset's test and not itself.
  const auto statusTest = policy.isAuthFailure;
  policy.isAuthFailure = [&, statusTest](std::int64_t status, std::string_view body) {
    // Stored as a string, since the view need not stay valid after the call.
    tested.emplace_back(status, std::string(body));
    return statusTest(status, body);
  };
  std::vector<std::pair<int, bool>> replies;
  Client::Hooks hooks;
  hooks.didReceiveResponse = [&](int status, bool isRetry) { replies.emplace_back(status, isRetry); };
  EXPECT_THROW((void)client(policy, std::nullopt, hooks).bytes(listRequest()), TestClientError);
  EXPECT_EQ(replies, (std::vector<std::pair<int, bool>>{{403, false}, {403, true}}));
  EXPECT_EQ(tested, (std::vector<std::pair<std::int64_t, std::string>>{{403, ""}})) << "the resent reply is not tested";
  // A run started by mistake would be counted only once it executes, so waiting first keeps the
  // zero below from passing too early.
  DeviceRevocation::shared().latestRun().wait();
  EXPECT_EQ(handlerRuns(), 0);

  // A served stream reads to its end.
  reset();
  // The sender is a temporary, gone after this statement, so the stream is read below without it.
  auto reply = client(Client::RetryPolicy::retryOnceOnUnauthorized({Kind::notAuthenticated})).bytes(listRequest());
  EXPECT_EQ(reply.statusCode, 200);
  std::string body;
  // The message may arrive in several pieces, which are joined before parsing. The first event
  // that is not data ends the loop.
  for (auto event = reply.body->next(); event.kind == connect::HTTPStreamEvent::Kind::data; event = reply.body->next()) {
    body += event.data;
  }
  devices::v1::ListDevicesResponse devices;
  EXPECT_TRUE(devices.ParseFromString(body));
}

}  // namespace
}  // namespace pandrel::core
