/*
 * Checks the retry loop and its policy without a network and without real waiting. Loop tests that
 * need no cancellation go through runScript, which plays scripted attempts against a virtual clock
 * and records the attempts, waits, hook lines and final value or error. The two cancellation tests
 * call perform directly with a stop token, one of them on a second thread so that it can be
 * stopped in mid-wait. The remaining tests call the delay arithmetic, the error classification,
 * the log text and the Retry-After parser on their own, against expected values written out by
 * hand.
 */
#include "core/transient_request_retry.h"

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

namespace pandrel::core {
namespace {

using connect::HTTPError;
using Policy = TransientRequestRetryPolicy;

// One scripted attempt: an HTTP status (with an optional Retry-After), or a thrown error; and how
// far the clock moves while it runs.
struct Step {
  // Doubles as the int value the loop returns for this attempt; ignored when `error` is set.
  int status = 0;
  std::optional<double> retryAfter;
  std::exception_ptr error;
  double secondsTaken = 0;
};

Step status(int code, std::optional<double> retryAfter = std::nullopt) { return Step{code, retryAfter, nullptr, 0}; }
// The error is stored under its static type E, so pass the concrete type: through a base reference
// it would be sliced, and the loop would classify the base.
template <class E>
Step thrown(E error) {
  return Step{0, std::nullopt, std::make_exception_ptr(std::move(error)), 0};
}
// Works on its own copy of the step: slow(status(503), 19) answers 503 after the clock has moved
// 19 s.
Step slow(Step step, double seconds) {
  step.secondsTaken = seconds;
  return step;
}

// What one run left behind. Either `returned` is set, or the loop threw and thrownDomain and
// thrownCode hold the bridged error; the other side keeps its initial value.
struct RetryRun {
  int attempts = 0;
  std::vector<double> waits;
  std::vector<std::string> hook;  // "attempt:delay:reason"
  std::optional<int> returned;
  std::string thrownDomain;
  std::int64_t thrownCode = 0;
};

// Plays `script` once through the loop on the calling thread. The script needs at least one step,
// and its last step repeats: {status(503)} under syncAPI makes five 503 attempts. The fixed jitter
// replaces the random draw, so the expected waits are exact.
RetryRun runScript(const Policy& policy, std::vector<Step> script, double jitter) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  RetryRun run;
  TransientRequestRetry::Options options;
  options.clock = TransientRequestRetry::clockOn(clock);
  // Recording the wait and advancing the clock belong together: without the advance, earlier waits
  // would not count against the time budget.
  options.sleep = [&](double seconds, std::stop_token) {
    run.waits.push_back(seconds);
    clock->advance(runtime::durationFromSeconds(seconds));
  };
  options.jitter = [jitter](const ClosedRange&) { return jitter; };
  options.onRetry = [&](const TransientRequestRetryEvent& event) {
    // A stream prints 1.0 as "1" and 1.2 as "1.2", which keeps the expected strings short;
    // std::to_string would give "1.000000".
    std::ostringstream line;
    line << event.attempt << ":" << event.delaySeconds << ":" << event.reason.logDescription();
    run.hook.push_back(line.str());
  };
  try {
    run.returned = TransientRequestRetry::perform<int>(policy, options, [&](std::int64_t attempt) {
      ++run.attempts;
      EXPECT_EQ(attempt, run.attempts);
      // Attempts count from 1 and the index from 0; with two steps, attempts 2 and later all use
      // index 1.
      const Step& step = script[std::min<std::size_t>(static_cast<std::size_t>(attempt - 1), script.size() - 1)];
      // The clock moves before the outcome is delivered, so the loop's budget check after the
      // attempt already includes this time.
      clock->advance(runtime::durationFromSeconds(step.secondsTaken));
      if (step.error) std::rethrow_exception(step.error);
      return TransientRequestAttempt<int>::httpResponse(step.status, step.status, step.retryAfter);
    });
  } catch (...) {
    // Reduces whatever was thrown to a domain and a code, so that one table can compare HTTP,
    // POSIX, cancellation and ordinary errors.
    const auto form = bridgeError(std::current_exception());
    run.thrownDomain = form.domain;
    run.thrownCode = form.code;
  }
  return run;
}

TEST(TransientRequestRetry, LoopFollowsThePolicy) {
  const Policy& sync = Policy::syncAPI();
  const Policy& unsent = Policy::unsentRequestsOnly();
  const HTTPError refused(HTTPError::Code::cannotConnectToHost, "refused");
  const HTTPError lost(HTTPError::Code::networkConnectionLost, "reset");
  const HTTPError noHost(HTTPError::Code::cannotFindHost, "no host");
  const std::system_error posixRefused(ECONNREFUSED, std::generic_category());
  // Built from the constant because errno numbers differ between systems.
  const std::string posix = "transport_NSPOSIXErrorDomain_" + std::to_string(ECONNREFUSED);
  struct Case {
    const char* name;
    const Policy* policy;
    std::vector<Step> script;
    double jitter;
    int attempts;
    std::vector<std::string> hook;
    std::optional<int> returned;
    // These defaults match those of RetryRun, so a case that returns a value can leave both out.
    std::string thrownDomain = {};
    std::int64_t thrownCode = 0;
  };
  // The budget check is elapsed + delay <= 20. Five 503s wait 1 + 2 + 4 + 8 = 15 s, so the attempt
  // limit ends that run. With Retry-After 10 the waits reach 10 and then exactly 20, and a third
  // would reach 30, so the third response is returned. After a 19 s attempt, a wait of 1 s makes
  // 20 and fits, while 1.1 s makes 20.1 and does not. An entry's last step stands for all further
  // attempts.
  const Case cases[] = {
      {"503 five times: five attempts, waits 1 2 4 8", &sync, {status(503)}, 1.0, 5,
       {"1:1:status_503", "2:2:status_503", "3:4:status_503", "4:8:status_503"}, 503},
      {"jitter multiplies the back-off", &sync, {status(503), status(200)}, 1.2, 2, {"1:1.2:status_503"}, 200},
      {"the 20 s budget ends the loop early", &sync, {status(503, 10)}, 1.0, 3,
       {"1:10:status_503", "2:10:status_503"}, 503},
      {"success at once", &sync, {status(200)}, 1.0, 1, {}, 200},
      {"429 without Retry-After is final", &sync, {status(429)}, 1.0, 1, {}, 429},
      {"429 with Retry-After 2 waits 2", &sync, {status(429, 2), status(200)}, 1.0, 2, {"1:2:status_429"}, 200},
      {"Retry-After above the cap is final", &sync, {status(503, 45)}, 1.0, 1, {}, 503},
      {"Retry-After 3 beats the back-off", &sync, {status(503, 3), status(200)}, 1.0, 2, {"1:3:status_503"}, 200},
      {"Retry-After 0.5 waits the back-off", &sync, {status(503, 0.5), status(200)}, 1.0, 2, {"1:1:status_503"},
       200},
      {"500 is never retried", &sync, {status(500)}, 1.0, 1, {}, 500},
      {"404 is never retried", &sync, {status(404)}, 1.0, 1, {}, 404},
      {"unsent-only returns a 503 at once", &unsent, {status(503)}, 1.0, 1, {}, 503},
      {"refused connection, syncAPI", &sync, {thrown(refused), status(200)}, 1.0, 2,
       {"1:1:transport_NSURLErrorDomain_-1004"}, 200},
      {"refused connection, unsent-only", &unsent, {thrown(refused), status(200)}, 1.0, 2,
       {"1:1:transport_NSURLErrorDomain_-1004"}, 200},
      {"POSIX ECONNREFUSED, unsent-only", &unsent, {thrown(posixRefused), status(200)}, 1.0, 2, {"1:1:" + posix},
       200},
      {"host not found, unsent-only", &unsent, {thrown(noHost), status(200)}, 1.0, 2,
       {"1:1:transport_NSURLErrorDomain_-1003"}, 200},
      {"lost connection, syncAPI", &sync, {thrown(lost), status(200)}, 1.0, 2,
       {"1:1:transport_NSURLErrorDomain_-1005"}, 200},
      {"lost connection is final for unsent-only", &unsent, {thrown(lost)}, 1.0, 1, {}, std::nullopt,
       "NSURLErrorDomain", -1005},
      {"the last attempt's error is thrown", &sync, {thrown(refused)}, 1.0, 5,
       {"1:1:transport_NSURLErrorDomain_-1004", "2:2:transport_NSURLErrorDomain_-1004",
        "3:4:transport_NSURLErrorDomain_-1004", "4:8:transport_NSURLErrorDomain_-1004"},
       std::nullopt, "NSURLErrorDomain", -1004},
      {"an error that is not transient is rethrown", &sync, {thrown(std::runtime_error("boom"))}, 1.0, 1, {},
       std::nullopt, "std.runtime_error", 1},
      {"cancellation from the operation is final", &sync, {thrown(runtime::CancellationError())}, 1.0, 1, {},
       std::nullopt, "pandrel.runtime.CancellationError", 1},
      {"19 s during the first attempt, back-off of exactly 1 s fits", &sync, {slow(status(503), 19), status(200)},
       1.0, 2, {"1:1:status_503"}, 200},
      {"19 s during the first attempt, back-off of 1.1 s does not", &sync, {slow(status(503), 19)}, 1.1, 1, {}, 503},
      {"19 s during a failed attempt, the error is final", &sync, {slow(thrown(refused), 19)}, 1.1, 1, {},
       std::nullopt, "NSURLErrorDomain", -1004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RetryRun run = runScript(*c.policy, c.script, c.jitter);
    EXPECT_EQ(run.attempts, c.attempts);
    EXPECT_EQ(run.hook, c.hook);
    // Each announced retry is followed by one wait, and no wait goes unannounced.
    EXPECT_EQ(run.waits.size(), c.hook.size());
    EXPECT_EQ(run.returned, c.returned);
    EXPECT_EQ(run.thrownDomain, c.thrownDomain);
    EXPECT_EQ(run.thrownCode, c.thrownCode);
  }
}

// The run mixes a transport error and a 503. Both draw on the same attempt counter, so the second
// wait is 2 s although the kind of failure changed.
TEST(TransientRequestRetry, TheProcessObserverHearsEachRetryAfterTheLoopsHook) {
  std::vector<std::string> heard;
  // The observer is shared by the whole process and captures the local `heard` by reference, so it
  // has to be removed before this test ends; later loops would otherwise call into a destroyed
  // vector.
  TransientRequestRetry::setProcessRetryObserver([&](const TransientRequestRetryEvent& event) {
    heard.push_back(std::to_string(event.attempt) + ":" + event.reason.logDescription());
  });
  const RetryRun run = runScript(Policy::syncAPI(),
                                 {thrown(HTTPError(HTTPError::Code::cannotConnectToHost, "refused")), status(503),
                                  status(200)},
                                 1.0);
  TransientRequestRetry::setProcessRetryObserver({});
  EXPECT_EQ(run.returned, 200);
  EXPECT_EQ(run.hook, (std::vector<std::string>{"1:1:transport_NSURLErrorDomain_-1004", "2:2:status_503"}));
  EXPECT_EQ(heard, (std::vector<std::string>{"1:transport_NSURLErrorDomain_-1004", "2:status_503"}));
  // Removed, it hears nothing more.
  runScript(Policy::syncAPI(), {status(503), status(200)}, 1.0);
  EXPECT_EQ(heard.size(), 2u);
}

// The constructor raises 0 to 1. The single attempt is then also the last, so even a retryable 503
// is returned without a wait.
TEST(TransientRequestRetry, MaxAttemptsZeroRunsOnce) {
  const Policy& sync = Policy::syncAPI();
  const Policy once(0, 20, 1, 8, {1, 1}, sync.retryableStatusCodes, sync.retryableURLErrorCodes,
                    sync.retryablePOSIXErrorCodes, 30);
  EXPECT_EQ(once.maxAttempts, 1);
  const RetryRun run = runScript(once, {status(503)}, 1.0);
  EXPECT_EQ(run.attempts, 1);
  EXPECT_EQ(run.returned, 503);
}

// Nothing advances the virtual clock here, so the wait can end only through the stop token. The
// 503 received before it is dropped, and the caller gets the cancellation instead of a value.
TEST(TransientRequestRetry, CancellationDuringTheWaitEndsWithTheCancellation) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  std::stop_source stop;
  TransientRequestRetry::Options options;
  options.clock = TransientRequestRetry::clockOn(clock);
  options.sleep = TransientRequestRetry::sleepOn(clock);
  options.jitter = [](const ClosedRange&) { return 1.0; };
  options.stop = stop.get_token();
  int attempts = 0;
  std::exception_ptr ended;
  std::optional<int> returned;
  std::thread worker([&] {
    try {
      returned = TransientRequestRetry::perform<int>(Policy::syncAPI(), options, [&](std::int64_t) {
        ++attempts;
        return TransientRequestAttempt<int>::httpResponse(503, 503, std::nullopt);
      });
    } catch (...) {
      ended = std::current_exception();
    }
  });
  // Makes certain that the worker is inside its wait when the stop is requested. The counters it
  // writes are read only after the join.
  ASSERT_TRUE(clock->waitForPendingTimers(1));
  stop.request_stop();
  worker.join();
  EXPECT_EQ(attempts, 1);
  EXPECT_FALSE(returned);
  EXPECT_TRUE(errorIs<runtime::CancellationError>(ended));
}

// After a thrown failure the loop looks at the stop token before it classifies the error, so the
// transport error itself comes out although it is retryable. After an HTTP response the stop takes
// effect in the sleep instead, as the previous test shows.
TEST(TransientRequestRetry, StopRequestedAfterAFailedAttemptEndsWithThatError) {
  std::stop_source stop;
  TransientRequestRetry::Options options;
  options.stop = stop.get_token();
  options.sleep = [](double, std::stop_token) { FAIL() << "no wait after a stop"; };
  int attempts = 0;
  try {
    // The return type is spelled out because a body that only throws would deduce void, which the
    // loop cannot store as an attempt.
    TransientRequestRetry::perform<int>(Policy::syncAPI(), options, [&](std::int64_t) -> TransientRequestAttempt<int> {
      ++attempts;
      stop.request_stop();
      throw HTTPError(HTTPError::Code::cannotConnectToHost, "refused");
    });
    FAIL() << "expected the transport error";
  } catch (const HTTPError& error) {
    EXPECT_EQ(error.code, HTTPError::Code::cannotConnectToHost);
  }
  EXPECT_EQ(attempts, 1);
}

TEST(TransientRequestRetryPolicy, DelaysAndDecisions) {
  const Policy& sync = Policy::syncAPI();
  // Indexed by attempt - 1. With base 1 and cap 8 the back-off is min(2^max(n-2, 0), 8): attempts
  // 1 and 2 both give 1, attempt 5 gives 8, and attempt 6 would give 16 but is capped.
  const double backoff[] = {1, 1, 2, 4, 8, 8, 8};
  for (int attempt = 1; attempt <= 7; ++attempt) {
    EXPECT_DOUBLE_EQ(sync.delaySeconds(attempt, 1.0), backoff[attempt - 1]) << attempt;
  }
  EXPECT_DOUBLE_EQ(sync.delaySeconds(3, 0.8), 1.6);
  // 2^999998 is far beyond the range of a double; the result must still be the cap.
  EXPECT_DOUBLE_EQ(sync.delaySeconds(1000000, 1.0), 8.0);
  // With no jitter passed, the factor is drawn at random. The back-off before attempt 2 is 1, so
  // the result equals the factor and must lie in 0.8-1.2.
  for (int i = 0; i < 200; ++i) {
    const double drawn = sync.delaySeconds(2);
    EXPECT_GE(drawn, 0.8);
    EXPECT_LE(drawn, 1.2);
  }
  // In this overload nullopt means "do not retry", which differs from a wait of 0. With
  // Retry-After 0.5 before attempt 3, the back-off of 2 wins.
  EXPECT_EQ(sync.delaySeconds(2, 429, std::nullopt, 1.0), std::nullopt);
  EXPECT_EQ(sync.delaySeconds(2, 429, 2.0, 1.0), 2.0);
  EXPECT_EQ(sync.delaySeconds(2, 503, 45.0, 1.0), std::nullopt);
  EXPECT_EQ(sync.delaySeconds(3, 503, 0.5, 1.0), 2.0);
  EXPECT_EQ(sync.delaySeconds(2, 500, std::nullopt, 1.0), std::nullopt);
  // The budget is inclusive: 19 + 1 = 20 is allowed, and the slightest excess is not.
  EXPECT_TRUE(sync.allowsRetry(19, 1));
  EXPECT_FALSE(sync.allowsRetry(19, 1.0000001));

  // Transport errors: URL-loading codes by set; POSIX errors by errno; nothing else.
  EXPECT_TRUE(Policy::isTransientTransportErrorForSyncAPI(
      std::make_exception_ptr(HTTPError(HTTPError::Code::timedOut, ""))));
  // A request that timed out may have reached the server, so the unsent-only preset must not
  // repeat it.
  EXPECT_FALSE(Policy::unsentRequestsOnly().isTransientTransportError(
      std::make_exception_ptr(HTTPError(HTTPError::Code::timedOut, ""))));
  EXPECT_FALSE(sync.isTransientTransportError(std::make_exception_ptr(HTTPError(HTTPError::Code::cancelled, ""))));
  for (int code : {ECONNREFUSED, ECONNRESET, ETIMEDOUT, EPIPE}) {
    EXPECT_TRUE(sync.isTransientTransportError(std::make_exception_ptr(std::system_error(code, std::generic_category()))))
        << code;
  }
  EXPECT_FALSE(sync.isTransientTransportError(std::make_exception_ptr(std::system_error(ENOENT, std::generic_category()))));
  // Cutting this code to 32 bits would leave exactly ECONNREFUSED and a false match, so the range
  // has to be checked before the conversion.
  EXPECT_FALSE(sync.isTransientTransportError(
      std::make_exception_ptr(DomainError(std::string(kPOSIXErrorDomain), (std::int64_t{1} << 32) + ECONNREFUSED, ""))))
      << "a code outside 32 bits is not transient";
  EXPECT_TRUE(sync.isTransientTransportError(
      std::make_exception_ptr(DomainError(std::string(kPOSIXErrorDomain), ECONNRESET, ""))));
  EXPECT_FALSE(sync.isTransientTransportError(std::make_exception_ptr(std::runtime_error("x"))));
  // A null exception_ptr is accepted and counts as not transient.
  EXPECT_FALSE(sync.isTransientTransportError(nullptr));
}

// Domain and code are joined as they stand, so a negative code puts a minus sign after the
// underscore.
TEST(TransientRequestRetryEvent, LogDescriptions) {
  using Reason = TransientRequestRetryEvent::Reason;
  EXPECT_EQ(Reason::statusCode(503).logDescription(), "status_503");
  EXPECT_EQ(Reason::transportError("NSURLErrorDomain", -1001).logDescription(), "transport_NSURLErrorDomain_-1001");
  EXPECT_EQ(Reason::transportError("NSPOSIXErrorDomain", 111).logDescription(), "transport_NSPOSIXErrorDomain_111");
}

TEST(RetryAfter, ReadsANumberOfSecondsOnly) {
  struct Case {
    const char* value;
    std::optional<double> seconds;
  };
  // The whole trimmed text has to be a plain decimal number. "nan" and "0x10" are listed because
  // strtod would accept them, and "+4" because std::from_chars would refuse it.
  const Case cases[] = {
      {"3", 3.0},       {" 3 ", 3.0},   {"\t2.5\r\n", 2.5}, {"0", 0.0},
      {"+4", 4.0},      {"3 s", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt},
      {"   ", std::nullopt}, {"nan", std::nullopt}, {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
      {"1,5", std::nullopt}, {"0x10", std::nullopt}, {"+-1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseRetryAfterSeconds(c.value), c.seconds) << '"' << c.value << '"';
  }
  // A header maps a name to a list of values; the name matches in any case, and the value is
  // trimmed.
  EXPECT_EQ(transientRetryAfterSeconds({{"retry-after", {"7"}}}), 7.0);
  EXPECT_EQ(transientRetryAfterSeconds({{"RETRY-AFTER", {" 7 "}}}), 7.0);
  EXPECT_EQ(transientRetryAfterSeconds({{"x-other", {"7"}}}), std::nullopt);
  const runtime::Date now = runtime::VirtualClock::defaultStartDate();
  // The fixed start date makes the sum exact; text that gives no seconds gives no date either.
  EXPECT_EQ(retryAfterDate({{"Retry-After", {"2"}}}, now), now + std::chrono::seconds(2));
  EXPECT_EQ(retryAfterDate({{"Retry-After", {"soon"}}}, now), std::nullopt);
}

}  // namespace
}  // namespace pandrel::core
