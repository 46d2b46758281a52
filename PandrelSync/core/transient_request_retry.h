#pragma once

// One retry loop for every request to the service that may meet a passing failure (an overloaded
// or restarting server, a dropped connection, a host unreachable for a moment).
//
// TransientRequestRetry::perform runs an attempt, and when the attempt's HTTP status or thrown
// transport error is one the policy names, waits a capped exponential back-off times a random
// jitter factor (or a server's numeric Retry-After, up to a cap) and tries again, while the
// attempts and the time budget last. It reports each retry to an optional hook and stops at once
// on cancellation. Time and sleeping come from injected functions (by default the runtime's clock),
// so tests drive the loop in virtual time.
//
// Errors travel as exceptions: an attempt throws its transport failure (for CurlHTTPClient, the
// response's HTTPError), and the loop rethrows the last one unchanged.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

#include "core/connect/http_client.h"
#include "core/error_bridge.h"
#include "runtime/clock.h"

namespace pandrel::core {

struct ClosedRange {
  double lowerBound = 1.0;
  double upperBound = 1.0;
  friend bool operator==(const ClosedRange&, const ClosedRange&) = default;
};

struct TransientRequestRetryPolicy {
  std::int64_t maxAttempts = 1;       // attempts in total, the first included; never below 1
  double maxElapsedSeconds = 0;       // budget from just before the first attempt to the end of the next wait
  double baseDelaySeconds = 0;        // back-off before the second attempt (before jitter)
  double maxDelaySeconds = 0;         // cap of the exponential back-off (before jitter)
  ClosedRange jitterRange;            // factor range the back-off is multiplied by (finite bounds)
  std::set<int> retryableStatusCodes;
  std::set<connect::HTTPError::Code> retryableURLErrorCodes;
  std::set<std::int32_t> retryablePOSIXErrorCodes;  // errno values of this system
  double maxRetryAfterSeconds = 0;    // the longest server-requested wait that is honoured

  // Takes all nine fields in this order; a maxAttempts below 1 becomes 1.
  TransientRequestRetryPolicy(std::int64_t maxAttempts, double maxElapsedSeconds, double baseDelaySeconds,
                              double maxDelaySeconds, ClosedRange jitterRange, std::set<int> retryableStatusCodes,
                              std::set<connect::HTTPError::Code> retryableURLErrorCodes,
                              std::set<std::int32_t> retryablePOSIXErrorCodes, double maxRetryAfterSeconds);

  // Ordinary service calls: 5 attempts, 20 s, 1 s doubling to 8 s, jitter 0.8-1.2, statuses 408,
  // 429, 502, 503, 504; cannot connect, connection lost, timed out, cannot find host, DNS lookup
  // failed; ECONNREFUSED, ECONNRESET, ETIMEDOUT, EPIPE; Retry-After up to 30 s.
  static const TransientRequestRetryPolicy& syncAPI();
  // Calls repeated only when they cannot have reached the server: no status; cannot connect,
  // cannot find host, DNS lookup failed; ECONNREFUSED.
  static const TransientRequestRetryPolicy& unsentRequestsOnly();

  // The back-off before attempt n (n >= 1): min(2^max(n-2, 0) x base, max) x jitter, with the
  // jitter drawn uniformly from jitterRange when none is given.
  double delaySeconds(std::int64_t beforeAttempt, std::optional<double> jitter = std::nullopt) const;
  // The wait before attempt n after an HTTP response, or nullopt when that response must not be
  // retried: a status outside the set; 429 without Retry-After; a Retry-After above the cap.
  // Otherwise the back-off, or max(Retry-After, back-off).
  std::optional<double> delaySeconds(std::int64_t beforeAttempt, int statusCode,
                                     std::optional<double> retryAfterSeconds,
                                     std::optional<double> jitter = std::nullopt) const;
  // elapsed + delay <= maxElapsedSeconds.
  bool allowsRetry(double elapsedSeconds, double delaySeconds) const;
  bool shouldRetry(int statusCode) const;
  // A transport error (HTTPError) is transient when its code is in retryableURLErrorCodes, and
  // nothing else is looked at; otherwise an error bridged to the POSIX domain is transient when
  // its code is a 32-bit value in retryablePOSIXErrorCodes; any other error is not.
  bool isTransientTransportError(const std::exception_ptr& error) const;
  // The same test with the sets of syncAPI.
  static bool isTransientTransportErrorForSyncAPI(const std::exception_ptr& error);
};

// The outcome of one attempt.
template <class T>
struct TransientRequestAttempt {
  struct Value {
    T value;
  };
  struct HTTPResponse {
    T value;
    int statusCode = 0;
    std::optional<double> retryAfterSeconds;
  };
  std::variant<Value, HTTPResponse> outcome;

  // The attempt produced its final value; no status applies.
  static TransientRequestAttempt value(T v) { return {Value{std::move(v)}}; }
  // The attempt received an HTTP response; `v` is returned if no further attempt is made.
  static TransientRequestAttempt httpResponse(T v, int statusCode, std::optional<double> retryAfterSeconds) {
    return {HTTPResponse{std::move(v), statusCode, retryAfterSeconds}};
  }
};

// What the retry hook receives just before each wait.
struct TransientRequestRetryEvent {
  struct Reason {
    struct StatusCode {
      int status = 0;
    };
    struct TransportError {
      std::string domain;
      std::int64_t code = 0;
    };
    std::variant<StatusCode, TransportError> value;

    static Reason statusCode(int status) { return {StatusCode{status}}; }
    static Reason transportError(std::string domain, std::int64_t code) {
      return {TransportError{std::move(domain), code}};
    }
    // "status_503", or "transport_" + domain + "_" + code ("transport_NSURLErrorDomain_-1004").
    std::string logDescription() const;
  };

  std::int64_t attempt = 0;  // the attempt that has just failed, counting from 1
  double delaySeconds = 0;   // the wait before the next attempt
  Reason reason;
};

namespace TransientRequestRetry {

// Waits `seconds` (negative counts as 0); throws runtime::CancellationError when `stop` is
// triggered while waiting (or already was).
using Sleep = std::function<void(double seconds, std::stop_token stop)>;
// Seconds on a steady time line.
using ClockFunction = std::function<double()>;

// Sleeps on the process's real clock at nanosecond resolution; waits too long for 64-bit
// nanoseconds are cut to the longest expressible one.
void defaultSleep(double seconds, std::stop_token stop);
// The process's continuous clock, in seconds.
double defaultClock();

// Sleep and clock on a runtime clock (a VirtualClock in tests). The clock must outlive the loop.
Sleep sleepOn(std::shared_ptr<runtime::Clock> clock);
ClockFunction clockOn(std::shared_ptr<runtime::Clock> clock);

struct Options {
  // Decides whether a thrown error is worth another attempt; by default
  // policy.isTransientTransportError.
  std::function<bool(const std::exception_ptr&, const TransientRequestRetryPolicy&)> isTransientError;
  // Receives each retry just before its wait.
  std::function<void(const TransientRequestRetryEvent&)> onRetry;
  Sleep sleep = defaultSleep;
  ClockFunction clock = defaultClock;
  // Draws the jitter factor from the policy's range; by default uniformly at random.
  std::function<double(const ClosedRange&)> jitter;
  // Stops the loop: no further attempt starts, a wait ends with runtime::CancellationError.
  std::stop_token stop;
};

// The loop. `operation(attempt)` (attempt = 1, 2, ...) returns a TransientRequestAttempt<T> or
// throws. Returns the value of the last attempt; throws the last attempt's error, or the sleep's
// error when a wait was cancelled (the earlier response or error is then dropped). Runs on the
// caller's thread; the functions are called one at a time, in order.
template <class T, class Operation>
T perform(const TransientRequestRetryPolicy& policy, const Options& options, Operation&& operation);

// Receives every retry of every loop in this process, after the loop's own hook, just before its
// wait: a command-line tool says on its terminal why nothing seems to happen. Set it before requests
// start; an empty function removes it.
void setProcessRetryObserver(std::function<void(const TransientRequestRetryEvent&)> observer);

namespace detail {
double drawJitter(const Options& options, const ClosedRange& range);
// Tells options.onRetry, then the process's observer.
void announceRetry(const Options& options, const TransientRequestRetryEvent& event);
bool isCancellation(const std::exception_ptr& error);
TransientRequestRetryEvent::Reason transportReason(const std::exception_ptr& error);
}  // namespace detail

template <class T, class Operation>
T perform(const TransientRequestRetryPolicy& policy, const Options& options, Operation&& operation) {
  const auto isTransient = [&](const std::exception_ptr& error) {
    return options.isTransientError ? options.isTransientError(error, policy)
                                    : policy.isTransientTransportError(error);
  };
  const ClockFunction& clock = options.clock ? options.clock : ClockFunction(defaultClock);
  const Sleep& sleep = options.sleep ? options.sleep : Sleep(defaultSleep);
  const double start = clock();
  for (std::int64_t attempt = 1;; ++attempt) {
    std::optional<TransientRequestAttempt<T>> outcome;
    std::exception_ptr failure;
    try {
      outcome.emplace(operation(attempt));
    } catch (...) {
      failure = std::current_exception();
    }
    if (outcome) {
      if (auto* done = std::get_if<typename TransientRequestAttempt<T>::Value>(&outcome->outcome)) {
        return std::move(done->value);
      }
      auto& response = std::get<typename TransientRequestAttempt<T>::HTTPResponse>(outcome->outcome);
      if (attempt >= policy.maxAttempts) return std::move(response.value);
      if (!policy.shouldRetry(response.statusCode)) return std::move(response.value);
      const double backoff = policy.delaySeconds(attempt + 1, detail::drawJitter(options, policy.jitterRange));
      double delay = backoff;
      if (!response.retryAfterSeconds) {
        if (response.statusCode == 429) return std::move(response.value);
      } else {
        if (*response.retryAfterSeconds > policy.maxRetryAfterSeconds) return std::move(response.value);
        delay = std::max(*response.retryAfterSeconds, backoff);
      }
      if ((clock() - start) + delay > policy.maxElapsedSeconds) return std::move(response.value);
      detail::announceRetry(options, {attempt, delay, TransientRequestRetryEvent::Reason::statusCode(response.statusCode)});
      sleep(delay, options.stop);
      continue;
    }
    if (attempt >= policy.maxAttempts) std::rethrow_exception(failure);
    if (detail::isCancellation(failure)) std::rethrow_exception(failure);
    if (options.stop.stop_requested()) std::rethrow_exception(failure);
    if (!isTransient(failure)) std::rethrow_exception(failure);
    const double delay = policy.delaySeconds(attempt + 1, detail::drawJitter(options, policy.jitterRange));
    if ((clock() - start) + delay > policy.maxElapsedSeconds) std::rethrow_exception(failure);
    detail::announceRetry(options, {attempt, delay, detail::transportReason(failure)});
    sleep(delay, options.stop);
  }
}

}  // namespace TransientRequestRetry

// The "Retry-After" header (name matched without regard to case) as a wait in seconds: the whole
// text, trimmed of white space and newlines, must be a decimal number (fractions allowed) that is
// neither negative nor not-a-number; anything else, the HTTP-date form included, gives nullopt.
std::optional<double> transientRetryAfterSeconds(const connect::HTTPHeaders& headers);
std::optional<double> transientRetryAfterSeconds(const connect::HTTPResponse& response);
std::optional<double> parseRetryAfterSeconds(std::string_view value);
// Now plus transientRetryAfterSeconds, or nullopt.
std::optional<runtime::Date> retryAfterDate(const connect::HTTPHeaders& headers, runtime::Date now);
std::optional<runtime::Date> retryAfterDate(const connect::HTTPResponse& response, runtime::Date now);

}  // namespace pandrel::core
