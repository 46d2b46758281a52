/*
 * Decides whether a failed request may be tried again and how long to wait first. A policy judges
 * the status code or transport error, computes an exponential backoff with jitter, and lets a
 * Retry-After header lengthen it or rule the retry out. allowsRetry then holds the planned wait
 * against the time budget. Sleeping and time reading go through a runtime::Clock, while retries
 * are announced to a per-call callback and to one process-wide observer guarded by a mutex.
 */
#include "core/transient_request_retry.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <string_view>

namespace pandrel::core {
namespace {

using connect::HTTPError;

// A fixed ASCII set, so trimming does not depend on the locale as std::isspace would.
bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Raises maxAttempts to at least 1, so that zero or a negative number still permits the first
// attempt. The other values are stored as given.
TransientRequestRetryPolicy::TransientRequestRetryPolicy(std::int64_t maxAttempts, double maxElapsedSeconds,
                                                         double baseDelaySeconds, double maxDelaySeconds,
                                                         ClosedRange jitterRange, std::set<int> retryableStatusCodes,
                                                         std::set<HTTPError::Code> retryableURLErrorCodes,
                                                         std::set<std::int32_t> retryablePOSIXErrorCodes,
                                                         double maxRetryAfterSeconds)
    : maxAttempts(std::max<std::int64_t>(maxAttempts, 1)),
      maxElapsedSeconds(maxElapsedSeconds),
      baseDelaySeconds(baseDelaySeconds),
      maxDelaySeconds(maxDelaySeconds),
      jitterRange(jitterRange),
      retryableStatusCodes(std::move(retryableStatusCodes)),
      retryableURLErrorCodes(std::move(retryableURLErrorCodes)),
      retryablePOSIXErrorCodes(std::move(retryablePOSIXErrorCodes)),
      maxRetryAfterSeconds(maxRetryAfterSeconds) {}

// With these numbers the waits before attempts 2 to 5 are 1, 2, 4 and 8 seconds before jitter.
// They add up to 15 seconds, or 18 at the highest jitter, within the 20-second budget. The static
// is built once, even under concurrent first calls, and the reference stays valid until the
// program ends.
const TransientRequestRetryPolicy& TransientRequestRetryPolicy::syncAPI() {
  static const TransientRequestRetryPolicy policy(
      5, 20.0, 1.0, 8.0, {0.8, 1.2}, {408, 429, 502, 503, 504},
      {HTTPError::Code::cannotConnectToHost, HTTPError::Code::networkConnectionLost, HTTPError::Code::timedOut,
       HTTPError::Code::cannotFindHost, HTTPError::Code::dnsLookupFailed},
      {ECONNREFUSED, ECONNRESET, ETIMEDOUT, EPIPE}, 30.0);
  return policy;
}

// The empty status set means that a request which got an HTTP answer is not repeated. Timeouts and
// lost connections are left out as well, because the request may already have been processed by
// then.
const TransientRequestRetryPolicy& TransientRequestRetryPolicy::unsentRequestsOnly() {
  static const TransientRequestRetryPolicy policy(
      5, 20.0, 1.0, 8.0, {0.8, 1.2}, {},
      {HTTPError::Code::cannotConnectToHost, HTTPError::Code::cannotFindHost, HTTPError::Code::dnsLookupFailed},
      {ECONNREFUSED}, 30.0);
  return policy;
}

double TransientRequestRetryPolicy::delaySeconds(std::int64_t beforeAttempt, std::optional<double> jitter) const {
  // Attempt 2 is the first retry and gets exponent 0. With base 1 and maximum 8, attempt 4 gives
  // 4, and attempt 6 gives 16, cut to 8.
  const std::int64_t exponent = std::max<std::int64_t>(beforeAttempt - 2, 0);
  // 2^exponent overflows to infinity for huge attempt numbers, and the cap then applies.
  const double raw = std::ldexp(baseDelaySeconds, static_cast<int>(std::min<std::int64_t>(exponent, 4096)));
  const double capped = std::min(raw, maxDelaySeconds);
  // Jitter is applied after the cap, so 8 seconds can become 9.6 with a factor of 1.2. A factor
  // passed in is used without checking it against jitterRange.
  const double factor = jitter ? *jitter : TransientRequestRetry::detail::drawJitter({}, jitterRange);
  return capped * factor;
}

std::optional<double> TransientRequestRetryPolicy::delaySeconds(std::int64_t beforeAttempt, int statusCode,
                                                                std::optional<double> retryAfterSeconds,
                                                                std::optional<double> jitter) const {
  if (!shouldRetry(statusCode)) return std::nullopt;
  const double backoff = delaySeconds(beforeAttempt, jitter);
  if (!retryAfterSeconds) {
    // A 429 without a usable Retry-After is not retried, although other retryable statuses fall
    // back to the computed backoff.
    if (statusCode == 429) return std::nullopt;
    return backoff;
  }
  if (*retryAfterSeconds > maxRetryAfterSeconds) return std::nullopt;
  // The server's wait is a lower bound. With a backoff of 4 seconds, a Retry-After of 3 gives 4
  // and one of 10 gives 10.
  return std::max(*retryAfterSeconds, backoff);
}

bool TransientRequestRetryPolicy::allowsRetry(double elapsedSeconds, double delaySeconds) const {
  // Counts the wait but not the duration of the request after it. The limit is inclusive: 12
  // seconds elapsed plus a wait of 8 fits a budget of 20.
  return elapsedSeconds + delaySeconds <= maxElapsedSeconds;
}

bool TransientRequestRetryPolicy::shouldRetry(int statusCode) const {
  return retryableStatusCodes.count(statusCode) > 0;
}

bool TransientRequestRetryPolicy::isTransientTransportError(const std::exception_ptr& error) const {
  if (!error) return false;
  // An HTTPError is settled by its own code here and never reaches the POSIX comparison below.
  if (auto transport = errorAs<HTTPError>(error)) return retryableURLErrorCodes.count(transport->code) > 0;
  const BridgedError form = bridgeError(error);
  if (form.domain != kPOSIXErrorDomain) return false;
  // Checked before the narrowing cast, which could otherwise turn a large code into one of the
  // listed values.
  if (form.code < std::numeric_limits<std::int32_t>::min() || form.code > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  return retryablePOSIXErrorCodes.count(static_cast<std::int32_t>(form.code)) > 0;
}

bool TransientRequestRetryPolicy::isTransientTransportErrorForSyncAPI(const std::exception_ptr& error) {
  return syncAPI().isTransientTransportError(error);
}

// Gives texts such as "status_503"; for a transport error the domain and code are joined in the
// same way.
std::string TransientRequestRetryEvent::Reason::logDescription() const {
  if (const auto* status = std::get_if<StatusCode>(&value)) return "status_" + std::to_string(status->status);
  const auto& transport = std::get<TransportError>(value);
  return "transport_" + transport.domain + "_" + std::to_string(transport.code);
}

namespace TransientRequestRetry {

void defaultSleep(double seconds, std::stop_token stop) { sleepOn(runtime::Clock::system())(seconds, std::move(stop)); }

double defaultClock() { return clockOn(runtime::Clock::system())(); }

// The returned function shares ownership of the clock, so it can outlive the caller's pointer.
Sleep sleepOn(std::shared_ptr<runtime::Clock> clock) {
  return [clock = std::move(clock)](double seconds, std::stop_token stop) {
    // Negative and not-a-number waits count as 0; a wait past the 64-bit nanosecond range is cut
    // to the longest one (about 292 years).
    const double limit = static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 1e9 / 2;
    // Not-a-number has to be replaced first, since std::clamp would hand it back unchanged.
    const double wait = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, limit);
    clock->sleepFor(runtime::durationFromSeconds(wait), std::move(stop));
  };
}

ClockFunction clockOn(std::shared_ptr<runtime::Clock> clock) {
  return [clock = std::move(clock)] { return runtime::secondsOf(clock->now().time_since_epoch()); };
}

namespace {

std::mutex& processObserverLock() {
  static std::mutex lock;
  return lock;
}

// Returns a reference to shared state, so callers must hold processObserverLock while they use it.
std::function<void(const TransientRequestRetryEvent&)>& processObserver() {
  static std::function<void(const TransientRequestRetryEvent&)> observer;
  return observer;
}

}  // namespace

// Replaces the previous observer; an empty function turns the process-wide announcements off.
void setProcessRetryObserver(std::function<void(const TransientRequestRetryEvent&)> observer) {
  std::lock_guard lock(processObserverLock());
  processObserver() = std::move(observer);
}

namespace detail {

void announceRetry(const Options& options, const TransientRequestRetryEvent& event) {
  if (options.onRetry) options.onRetry(event);
  std::function<void(const TransientRequestRetryEvent&)> observer;
  {
    // The observer is copied under the lock and called after its release. It can therefore call
    // setProcessRetryObserver without deadlocking, but a replaced observer may still receive an
    // announcement already under way.
    std::lock_guard lock(processObserverLock());
    observer = processObserver();
  }
  if (observer) observer(event);
}

double drawJitter(const Options& options, const ClosedRange& range) {
  if (options.jitter) return options.jitter(range);
  // Equal or reversed bounds give the lower one, because the distribution requires ordered bounds.
  if (!(range.lowerBound < range.upperBound)) return range.lowerBound;
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  // The generator is shared by all threads and changes with every draw, so draws must take turns.
  std::lock_guard lock(mutex);
  // uniform_real_distribution draws from [a, b); nextafter makes the upper bound reachable.
  std::uniform_real_distribution<double> distribution(
      range.lowerBound, std::nextafter(range.upperBound, std::numeric_limits<double>::infinity()));
  return std::min(distribution(generator), range.upperBound);
}

bool isCancellation(const std::exception_ptr& error) { return errorIs<runtime::CancellationError>(error); }

TransientRequestRetryEvent::Reason transportReason(const std::exception_ptr& error) {
  const BridgedError form = bridgeError(error);
  return TransientRequestRetryEvent::Reason::transportError(form.domain, form.code);
}

}  // namespace detail
}  // namespace TransientRequestRetry

std::optional<double> parseRetryAfterSeconds(std::string_view text) {
  while (!text.empty() && isTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // A leading "+" is part of the decimal form; from_chars does not take it.
  if (text.front() == '+') {
    text.remove_prefix(1);
    // from_chars accepts a minus sign itself, so without this check "+-0" would pass as a number.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  // The whole text must be consumed, so "5s" and the HTTP-date form give nullopt, as does an
  // out-of-range number like "1e999".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (std::isnan(value) || value < 0) return std::nullopt;
  return value;
}

std::optional<double> transientRetryAfterSeconds(const connect::HTTPHeaders& headers) {
  const auto value = connect::headerValue(headers, "Retry-After");
  // A missing header and an unreadable one look the same to the caller.
  if (!value) return std::nullopt;
  return parseRetryAfterSeconds(*value);
}

std::optional<double> transientRetryAfterSeconds(const connect::HTTPResponse& response) {
  return transientRetryAfterSeconds(response.headers);
}

std::optional<runtime::Date> retryAfterDate(const connect::HTTPResponse& response, runtime::Date now) {
  return retryAfterDate(response.headers, now);
}

std::optional<runtime::Date> retryAfterDate(const connect::HTTPHeaders& headers, runtime::Date now) {
  const auto seconds = transientRetryAfterSeconds(headers);
  if (!seconds) return std::nullopt;
  const double limit = 1e10;  // far beyond any useful date; keeps the conversion defined
  // "inf" parses as infinity, and std::min replaces it with the finite limit before the
  // conversion.
  return now + std::chrono::duration_cast<runtime::Date::duration>(
                   std::chrono::duration<double>(std::min(*seconds, limit)));
}

}  // namespace pandrel::core
