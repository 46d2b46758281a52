// AuthorizedHTTPClient<E>: the authorised sender. Every request of the clients built on it goes out
// through it with the current access token as a bearer token, and every failure leaves it as a
// value of the owning client's error type E (thrown as an exception of type E) or as what the
// owner's mapTransportError makes of any other error.
//
// One exchange (data):
//   1. a copy of the caller's request gets "Authorization: Bearer <token>" from the token provider,
//      replacing whatever the request carried (the caller's value is never changed);
//   2. it is sent on the URL session; a transport failure leaves unconverted (HTTPError), a reply
//      without an HTTP status is invalidResponse;
//   3. every HTTP reply is observed: 426 posts "PandrelAppUpdateRequired", a revoking 403 starts
//      the device revocation handler, then hooks.didReceiveResponse(status, isRetry);
//   4. when the retry policy calls the reply an authentication failure, its reaction runs: fail at
//      once (after invalidating the token), or invalidate, fetch a new token and resend once; the
//      resent reply is judged by errorForRetriedStatus alone, never by isAuthFailure again.
// With a transient policy the whole exchange, token fetch included, runs inside
// TransientRequestRetry::perform: the transient retry is the outer loop, the single resend the
// inner one. Any reply that is not an authentication failure, whatever its status, is returned.
//
// The sender keeps no state between calls and holds no lock: any number of calls of one instance
// (or of its copies) may run at once on any threads. Each call blocks its caller's thread; the
// stop token reaches the token provider, the transfer and the retry's waits. The provider,
// invalidator, policy and conversion callables and the hooks must be safe from any thread; within
// one call they are called one at a time, on the calling thread. Nothing is logged here.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/access_token_provider.h"
#include "core/bearer_header.h"
#include "core/connect/http_client.h"
#include "core/error_bridge.h"
#include "crypto/secret_bytes.h"
#include "core/transient_request_retry.h"

namespace pandrel::core {

namespace authorized_http {

// The bearer header (core/bearer_header.h): the values removed are wiped.
using core::setBearerToken;

// The service signals of one reply: 426 posts the update-required notification; a 403 with a body
// is given to the shared DeviceRevocation. A missing body skips the revocation check.
void observeServiceSignals(int statusCode, const std::optional<std::string>& body);

// Whether a session's failure means the peer answered with something that is not HTTP (libcurl
// reports a reply without a status line as an unsupported protocol, even for an http(s) URL).
bool isNotHTTPReply(const connect::HTTPError& error, const std::string& url);

// The reply of a bytes() exchange: the head, then the rest of the reply as it arrives (data events,
// then end or failed).
struct ByteStreamReply {
  int statusCode = 0;
  connect::HTTPHeaders headers;
  std::unique_ptr<connect::HTTPBodyStream> body;
};

// Opens `request` as a byte stream on `session` and waits for its head. A failure before the head
// is thrown as its HTTPError; a stream that ends without a head, or answers without HTTP, throws
// `notHTTP()`.
// The error the default token provider gives its owner's network case for a locked keychain:
// domain "AccessTokenProvider", code -1, "Keychain locked; retry after unlock".
DomainError keychainLockedError();

// AccessTokenProvider::requireAccessToken with `baseURL` on the shared URL session.
crypto::SecretBytes requireAccessToken(const std::string& baseURL);

ByteStreamReply openByteStream(connect::HTTPClient& session, const connect::HTTPRequest& request,
                               std::stop_token stop, const std::function<void()>& notHTTP);

}  // namespace authorized_http

template <class E>
class AuthorizedHTTPClient {
 public:
  // Yields the access token to send, in wiped storage; throws on failure. Honours the stop token
  // where it waits.
  using TokenProvider = std::function<crypto::SecretBytes(std::stop_token)>;
  // Marks the current token as rejected, so that the provider's next call obtains a new one.
  using TokenInvalidator = std::function<void()>;
  // Classifies a failure for the transient retry.
  using TransientErrorTest = std::function<bool(const std::exception_ptr&, const TransientRequestRetryPolicy&)>;
  // Converts an error that is not an E into the error the caller receives (never empty).
  using TransportErrorMapping = std::function<std::exception_ptr(const std::exception_ptr&)>;

  struct RetryPolicy {
    // Resend once; the callable gets the resent reply's status: an E is thrown, none accepts it.
    struct RetryOnce {
      std::function<std::optional<E>(int)> errorForRetriedStatus;
    };
    // Throw this E at once (after the token was invalidated).
    struct FailImmediately {
      E error;
    };
    using Reaction = std::variant<RetryOnce, FailImmediately>;

    // True when the reply (status, body) is an authentication failure.
    std::function<bool(std::int64_t, std::string_view)> isAuthFailure;
    Reaction reaction;

    // 401 is a failure; a resent 401 is notAuthenticated, any other resent status is accepted.
    static RetryPolicy retryOnceOnUnauthorized(E notAuthenticated) {
      return {[](std::int64_t status, std::string_view) { return status == 401; },
              RetryOnce{[e = std::move(notAuthenticated)](int status) -> std::optional<E> {
                if (status == 401) return e;
                return std::nullopt;
              }}};
    }
    // 401 is a failure; the resent reply is always accepted.
    static RetryPolicy retryOnceOnUnauthorizedAcceptingRetriedResponse() {
      return {[](std::int64_t status, std::string_view) { return status == 401; },
              RetryOnce{[](int) -> std::optional<E> { return std::nullopt; }}};
    }
    // 401 and 403 are failures; a resent 401 or 403 is notAuthenticated.
    static RetryPolicy retryOnceOnAuthStatuses(E notAuthenticated) {
      return {[](std::int64_t status, std::string_view) { return status == 401 || status == 403; },
              RetryOnce{[e = std::move(notAuthenticated)](int status) -> std::optional<E> {
                if (status == 401 || status == 403) return e;
                return std::nullopt;
              }}};
    }
    // 401 fails at once with notAuthenticated.
    static RetryPolicy failImmediatelyOnUnauthorized(E notAuthenticated) {
      return {[](std::int64_t status, std::string_view) { return status == 401; },
              FailImmediately{std::move(notAuthenticated)}};
    }
  };

  // Observers of the exchange; each may be left empty.
  struct Hooks {
    // Every HTTP reply of data and bytes exchanges, after the service signals.
    std::function<void(int statusCode, bool isRetry)> didReceiveResponse;
    // Just before the token is invalidated for the single resend.
    std::function<void(int statusCode)> willRetryAfterAuthFailure;
    // Before each repeated exchange of the transient retry.
    std::function<void(const TransientRequestRetryEvent&)> willRetryAfterTransientFailure;
  };

  // The waits and the time line of the transient retry (the process's own by default; virtual in
  // tests).
  struct RetryTiming {
    TransientRequestRetry::Sleep sleep = TransientRequestRetry::defaultSleep;
    TransientRequestRetry::ClockFunction clock = TransientRequestRetry::defaultClock;
  };

  // `session` must not be null; a null tokenInvalidator or isTransientError means none.
  AuthorizedHTTPClient(std::shared_ptr<connect::HTTPClient> session, TokenProvider tokenProvider,
                       TokenInvalidator tokenInvalidator, RetryPolicy retryPolicy,
                       std::optional<TransientRequestRetryPolicy> transientRetryPolicy,
                       TransientErrorTest isTransientError, E invalidResponse, TransportErrorMapping mapTransportError,
                       Hooks hooks, RetryTiming timing = {})
      : session_(std::move(session)),
        tokenProvider_(std::move(tokenProvider)),
        tokenInvalidator_(std::move(tokenInvalidator)),
        retryPolicy_(std::move(retryPolicy)),
        transientRetryPolicy_(std::move(transientRetryPolicy)),
        isTransientError_(std::move(isTransientError)),
        invalidResponse_(std::move(invalidResponse)),
        mapTransportError_(std::move(mapTransportError)),
        hooks_(std::move(hooks)),
        timing_(std::move(timing)) {}

  // Sends the request under `transientRetryPolicy` (none: exactly one exchange) and returns the
  // reply with its body. Throws an E or mapTransportError's result.
  connect::HTTPResponse data(const connect::HTTPRequest& request,
                             const std::optional<TransientRequestRetryPolicy>& transientRetryPolicy,
                             std::stop_token stop = {}) const {
    try {
      if (!transientRetryPolicy) return sendAttempt(request, stop);
      TransientRequestRetry::Options options;
      options.isTransientError = isTransientError_;
      options.onRetry = hooks_.willRetryAfterTransientFailure;
      options.sleep = timing_.sleep;
      options.clock = timing_.clock;
      options.stop = stop;
      return TransientRequestRetry::perform<connect::HTTPResponse>(
          *transientRetryPolicy, options, [&](std::int64_t) {
            connect::HTTPResponse reply = sendAttempt(request, stop);
            const int status = reply.statusCode;
            const auto retryAfter = transientRetryAfterSeconds(reply);
            return TransientRequestAttempt<connect::HTTPResponse>::httpResponse(std::move(reply), status, retryAfter);
          });
    } catch (...) {
      rethrowConverted(std::current_exception());
    }
  }

  // data() under the stored transient policy.
  connect::HTTPResponse data(const connect::HTTPRequest& request, std::stop_token stop = {}) const {
    return data(request, transientRetryPolicy_, stop);
  }

  // The reply as a byte stream: the same authorisation rules, no revocation check (no body to look
  // at), isAuthFailure sees an empty body, no transient retry.
  authorized_http::ByteStreamReply bytes(const connect::HTTPRequest& request, std::stop_token stop = {}) const {
    try {
      connect::HTTPRequest copy = request;
      authorized_http::setBearerToken(copy.headers, "Authorization", accessToken(stop));
      const auto notHTTP = [this] { throw invalidResponse_; };
      auto reply = authorized_http::openByteStream(*session_, copy, stop, notHTTP);
      observeResponse(reply.statusCode, std::nullopt, false);
      if (!retryPolicy_.isAuthFailure(reply.statusCode, std::string_view())) return reply;
      const auto& retryOnce = reactToAuthFailure(reply.statusCode);
      authorized_http::setBearerToken(copy.headers, "Authorization", accessToken(stop));
      reply = authorized_http::openByteStream(*session_, copy, stop, notHTTP);
      observeResponse(reply.statusCode, std::nullopt, true);
      if (auto error = retryOnce.errorForRetriedStatus(reply.statusCode)) throw std::move(*error);
      return reply;
    } catch (...) {
      rethrowConverted(std::current_exception());
    }
  }

  // The provider's token unchanged (no trimming, no emptiness test). A failure that is an E leaves
  // unchanged; any other through mapTransportError.
  crypto::SecretBytes accessToken(std::stop_token stop = {}) const {
    try {
      return tokenProvider_(stop);
    } catch (...) {
      rethrowConverted(std::current_exception());
    }
  }

  // Calls the invalidator when one is set.
  void invalidateToken() const {
    if (tokenInvalidator_) tokenInvalidator_();
  }

  const std::optional<TransientRequestRetryPolicy>& transientRetryPolicy() const { return transientRetryPolicy_; }

  // AccessTokenProvider::invalidateCachedAccessToken as the invalidator.
  static TokenInvalidator defaultTokenInvalidator() {
    return [] { AccessTokenProvider::invalidateCachedAccessToken(); };
  }

  // A provider over AccessTokenProvider::requireAccessToken (the base URL, the shared URL session)
  // whose failures become the owner's errors: notAuthenticated; refreshFailed (notAuthenticated
  // when none is given); invalidResponse; a locked keychain as network(keychainLockedError());
  // network(inner) for a network failure carrying `inner`; any other error as network(error).
  static TokenProvider makeDefaultTokenProvider(std::string baseURL, E notAuthenticated, std::optional<E> refreshFailed,
                                                E invalidResponse, std::function<E(std::exception_ptr)> network) {
    return [baseURL = std::move(baseURL), notAuthenticated = std::move(notAuthenticated),
            refreshFailed = std::move(refreshFailed), invalidResponse = std::move(invalidResponse),
            network = std::move(network)](std::stop_token) -> crypto::SecretBytes {
      try {
        return authorized_http::requireAccessToken(baseURL);
      } catch (const AccessTokenProviderError& error) {
        switch (error.kind()) {
          case AccessTokenProviderError::Kind::notAuthenticated:
            throw notAuthenticated;
          case AccessTokenProviderError::Kind::refreshFailed:
            throw refreshFailed.value_or(notAuthenticated);
          case AccessTokenProviderError::Kind::invalidResponse:
            throw invalidResponse;
          case AccessTokenProviderError::Kind::locked:
            throw network(std::make_exception_ptr(authorized_http::keychainLockedError()));
          case AccessTokenProviderError::Kind::network:
            throw network(error.underlyingError() ? error.underlyingError() : std::current_exception());
        }
        throw network(std::current_exception());
      } catch (...) {
        throw network(std::current_exception());
      }
    };
  }

 private:
  // One authorised exchange with at most one resend. Transport failures leave unconverted.
  connect::HTTPResponse sendAttempt(const connect::HTTPRequest& request, std::stop_token stop) const {
    connect::HTTPRequest copy = request;
    authorized_http::setBearerToken(copy.headers, "Authorization", accessToken(stop));
    connect::HTTPResponse reply = exchange(copy, stop);
    observeResponse(reply.statusCode, reply.body, false);
    if (!retryPolicy_.isAuthFailure(reply.statusCode, reply.body)) return reply;
    const auto& retryOnce = reactToAuthFailure(reply.statusCode);
    authorized_http::setBearerToken(copy.headers, "Authorization", accessToken(stop));
    connect::HTTPResponse resent = exchange(copy, stop);
    observeResponse(resent.statusCode, resent.body, true);
    if (auto error = retryOnce.errorForRetriedStatus(resent.statusCode)) throw std::move(*error);
    return resent;
  }

  // The reaction to an authentication failure up to the new token: throws for failImmediately,
  // otherwise runs the hook and the invalidator and returns the resend's rule.
  const typename RetryPolicy::RetryOnce& reactToAuthFailure(int statusCode) const {
    if (const auto* fail = std::get_if<typename RetryPolicy::FailImmediately>(&retryPolicy_.reaction)) {
      invalidateToken();
      throw fail->error;
    }
    if (hooks_.willRetryAfterAuthFailure) hooks_.willRetryAfterAuthFailure(statusCode);
    invalidateToken();
    return std::get<typename RetryPolicy::RetryOnce>(retryPolicy_.reaction);
  }

  connect::HTTPResponse exchange(const connect::HTTPRequest& request, std::stop_token stop) const {
    connect::HTTPResponse reply = session_->perform(request, stop);
    if (reply.error) {
      if (authorized_http::isNotHTTPReply(*reply.error, request.url)) throw invalidResponse_;
      throw *reply.error;
    }
    if (reply.statusCode <= 0) throw invalidResponse_;
    return reply;
  }

  void observeResponse(int statusCode, const std::optional<std::string>& body, bool isRetry) const {
    authorized_http::observeServiceSignals(statusCode, body);
    if (hooks_.didReceiveResponse) hooks_.didReceiveResponse(statusCode, isRetry);
  }

  [[noreturn]] void rethrowConverted(const std::exception_ptr& error) const {
    if (errorIs<E>(error)) std::rethrow_exception(error);
    std::exception_ptr mapped = mapTransportError_ ? mapTransportError_(error) : nullptr;
    std::rethrow_exception(mapped ? mapped : error);
  }

  std::shared_ptr<connect::HTTPClient> session_;
  TokenProvider tokenProvider_;
  TokenInvalidator tokenInvalidator_;
  RetryPolicy retryPolicy_;
  std::optional<TransientRequestRetryPolicy> transientRetryPolicy_;
  TransientErrorTest isTransientError_;
  E invalidResponse_;
  TransportErrorMapping mapTransportError_;
  Hooks hooks_;
  RetryTiming timing_;
};

}  // namespace pandrel::core
