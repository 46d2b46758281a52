/*
 * Races an operation against a deadline and checks that one result reaches the waiter while the
 * losing side is cancelled. The fixture builds a request whose timeout callback counts its calls,
 * an operation task that the request can cancel, and a waiter that records what it gets. Time
 * comes from a virtual clock, so a deadline passes only when a test advances it. Tests that rely
 * on a sleeping timer first wait until the clock holds it, then advance or release, and block on
 * the delivered result before they read the counters.
 */
#include "core/deadline_bounded_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace pandrel {
namespace {

using namespace std::chrono_literals;
using runtime::OneShot;
using runtime::TaskHandle;

enum class FetchError { timedOut, cancelled, failed };
using Request = DeadlineBoundedRequest<int, FetchError>;
using Result = Request::Result;

// Everything the request's callbacks touch lives in shared state that the callbacks own a share of:
// a timer that loses a race may still be running its last lines when a test ends.
struct Observed {
  // Atomic because callbacks may count on the timer's or the operation's thread while the test
  // thread reads.
  std::atomic<int> timedOutCalls{0};
  std::atomic<int> resumes{0};
  OneShot<Result> delivered;
};

class DeadlineBoundedRequestTest : public ::testing::Test {
 protected:
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<Observed> observed = std::make_shared<Observed>();
  // Shorthands into the default `observed`. Members are initialized in declaration order, so these
  // must stay below it.
  std::atomic<int>& timedOutCalls = observed->timedOutCalls;
  std::atomic<int>& resumes = observed->resumes;
  OneShot<Result>& delivered = observed->delivered;

  // A null `into` means the fixture's own record. The race test passes a new one per round, so a
  // late callback from one round cannot count in the next.
  std::shared_ptr<Request> makeRequest(std::shared_ptr<Observed> into = nullptr) {
    if (!into) into = observed;
    return Request::create(
        [into] {
          ++into->timedOutCalls;
          return Result::failure(FetchError::timedOut);
        },
        clock);
  }
  // Counts before it sets the result, so a test that has returned from delivered.wait() already
  // sees this resume in the counter.
  static Request::Waiter waiterFor(std::shared_ptr<Observed> into) {
    return Request::Waiter([into](Result r) {
      ++into->resumes;
      into->delivered.set(r);
    });
  }
  Request::Waiter waiter() { return waiterFor(observed); }
  // An operation task that waits until released or cancelled, then tries to finish the request.
  struct Operation {
    OneShot<int> release;
    runtime::Task<bool> task;  // true when it saw its cancellation
  };
  // The task captures `op`, which keeps `release` alive for as long as the task may wait on it.
  // Attaching the handle is what lets the request cancel the task when another result wins.
  std::shared_ptr<Operation> startOperation(const std::shared_ptr<Request>& request) {
    auto op = std::make_shared<Operation>();
    op->task = runtime::spawn([op, request](std::stop_token stop) {
      auto value = op->release.wait(stop);
      // No value means the stop request ended the wait before anything was released.
      if (!value) {
        request->finish(Result::success(-1));  // too late: must be dropped
        return true;
      }
      request->finish(Result::success(*value));
      return false;
    });
    request->attach(op->task.handle());
    return op;
  }
};

TEST_F(DeadlineBoundedRequestTest, OperationWinsAndTheTimerNeverDelivers) {
  auto request = makeRequest();
  auto op = startOperation(request);
  request->registerWaiter(waiter(), clock->now() + 5s);
  ASSERT_TRUE(clock->waitForPendingTimers(1));  // the timer is asleep
  EXPECT_FALSE(request->isFinished());
  op->release.set(42);
  EXPECT_EQ(delivered.wait(), Result::success(42));
  EXPECT_FALSE(op->task.get());
  EXPECT_TRUE(request->isFinished());
  ASSERT_TRUE(clock->waitUntilNoPendingTimers());  // the timer saw its cancellation
  // Goes far past the 5 s deadline, so a timer that had survived its cancellation would show up in
  // timedOutCalls.
  clock->advance(1min);
  EXPECT_EQ(timedOutCalls.load(), 0);
  EXPECT_EQ(resumes.load(), 1);
}

TEST_F(DeadlineBoundedRequestTest, DeadlineWinsAndTheOperationIsCancelled) {
  auto request = makeRequest();
  auto op = startOperation(request);
  request->registerWaiter(waiter(), clock->now() + 5s);
  ASSERT_TRUE(clock->waitForPendingTimers(1));
  // One millisecond short of the deadline nothing may happen; the next step makes 4999 + 1 = 5000
  // ms, so reaching the deadline exactly is enough to time out.
  clock->advance(4999ms);
  EXPECT_FALSE(request->isFinished());
  clock->advance(1ms);
  EXPECT_EQ(delivered.wait(), Result::failure(FetchError::timedOut));
  EXPECT_TRUE(op->task.get());  // the operation was cancelled; its late finish was dropped
  // Two late attempts, one through the operation that has already ended and one straight at the
  // request. Neither may replace the result or resume the waiter again.
  op->release.set(7);
  request->finish(Result::success(7));
  EXPECT_EQ(resumes.load(), 1);
  EXPECT_EQ(timedOutCalls.load(), 1);
}

// Either side may win a round, so the test checks that the outcome is consistent, not which one it
// is. The clock is never reset; each deadline is taken from the current time, so every round moves
// it on by one second.
TEST_F(DeadlineBoundedRequestTest, OperationAndDeadlineAtOnceResumeExactlyOnce) {
  for (int round = 0; round < 40; ++round) {
    auto roundObserved = std::make_shared<Observed>();
    auto request = makeRequest(roundObserved);
    auto op = startOperation(request);
    request->registerWaiter(waiterFor(roundObserved), clock->now() + 1s);
    ASSERT_TRUE(clock->waitForPendingTimers(1));
    // The thread refers to `op` and `round` by reference, so it must be joined before the round
    // ends.
    std::thread finisher([&] { op->release.set(round); });
    clock->advance(1s);
    finisher.join();
    const Result result = roundObserved->delivered.wait();
    const bool operationSawCancel = op->task.get();
    // Lets a losing timer leave the clock before the resume count is read, so that a second
    // delivery has its chance to be counted.
    ASSERT_TRUE(clock->waitUntilNoPendingTimers());
    EXPECT_EQ(roundObserved->resumes.load(), 1);
    // Only this direction is certain. When the deadline wins, the operation may still have
    // received its value first and had its finish dropped, so operationSawCancel can be either.
    if (result == Result::success(round)) {
      EXPECT_FALSE(operationSawCancel);
    } else {
      EXPECT_EQ(result, Result::failure(FetchError::timedOut));
    }
  }
}

TEST_F(DeadlineBoundedRequestTest, FinishedBeforeRegisterResumesAtOnceWithoutTimer) {
  auto request = makeRequest();
  EXPECT_FALSE(request->isFinished());
  request->finish(Result::failure(FetchError::cancelled));
  EXPECT_TRUE(request->isFinished());
  request->registerWaiter(waiter(), clock->now() + 5s);
  // Checked before the blocking wait, which shows that the delivery happened inside registerWaiter
  // and not some time later.
  EXPECT_TRUE(delivered.isSet());
  EXPECT_EQ(delivered.wait(), Result::failure(FetchError::cancelled));
  EXPECT_EQ(clock->pendingTimerCount(), 0u);
  // An operation attached afterwards is cancelled at once.
  auto late = runtime::spawn([](std::stop_token stop) {
    OneShot<int> never;
    return !never.wait(stop).has_value();
  });
  request->attach(late.handle());
  EXPECT_TRUE(late.get());
  EXPECT_EQ(resumes.load(), 1);
}

TEST_F(DeadlineBoundedRequestTest, DeadlineAlreadyPassedFinishesDuringRegister) {
  auto request = makeRequest();
  // A deadline equal to the present counts as passed: no timer is started and the timeout result
  // is delivered within the call.
  request->registerWaiter(waiter(), clock->now());
  EXPECT_TRUE(delivered.isSet());
  EXPECT_EQ(delivered.wait(), Result::failure(FetchError::timedOut));
  EXPECT_EQ(clock->pendingTimerCount(), 0u);
  EXPECT_EQ(timedOutCalls.load(), 1);
}

TEST_F(DeadlineBoundedRequestTest, CancellationWhileWaitingCancelsTimerAndOperation) {
  auto request = makeRequest();
  std::stop_source caller;
  std::shared_ptr<Operation> op;
  std::thread canceller;
  // wait() blocks this thread, so the cancellation has to come from another one. That thread first
  // waits for the sleeping timer, which places the stop request during the wait and not before it.
  // Nobody advances the clock, so the hour never passes.
  const Result result = request->wait(
      clock->now() + 1h, caller.get_token(), [] { return Result::failure(FetchError::cancelled); },
      [&] {
        op = startOperation(request);
        canceller = std::thread([&] {
          clock->waitForPendingTimers(1);
          caller.request_stop();
        });
      });
  canceller.join();
  EXPECT_EQ(result, Result::failure(FetchError::cancelled));
  EXPECT_TRUE(op->task.get());
  ASSERT_TRUE(clock->waitUntilNoPendingTimers());
  EXPECT_EQ(timedOutCalls.load(), 0);
}

TEST_F(DeadlineBoundedRequestTest, CancelledBeforeWaitingNeverStartsATimer) {
  auto request = makeRequest();
  std::stop_source caller;
  caller.request_stop();
  bool started = false;
  const Result result = request->wait(clock->now() + 1h, caller.get_token(),
                                      [] { return Result::failure(FetchError::cancelled); }, [&] { started = true; });
  EXPECT_EQ(result, Result::failure(FetchError::cancelled));
  EXPECT_EQ(clock->pendingTimerCount(), 0u);
  EXPECT_TRUE(started);  // the work is handed off, and looks at isFinished() before it starts
  EXPECT_TRUE(request->isFinished());
}

TEST_F(DeadlineBoundedRequestTest, OperationThatThrowsDeliversItsError) {
  auto request = makeRequest();
  // The empty stop token can never ask for a stop, which leaves the operation's error and the
  // deadline as the possible results.
  const Result result = request->wait(clock->now() + 5s, {}, [] { return Result::failure(FetchError::cancelled); }, [&] {
    auto task = runtime::spawn([request] {
      try {
        throw std::runtime_error("model failed to load");
      } catch (const std::exception&) {
        request->finish(Result::failure(FetchError::failed));
      }
    });
    // The task may have finished the request before this line runs; attaching to a finished
    // request merely cancels the handle.
    request->attach(task.handle());
  });
  EXPECT_EQ(result, Result::failure(FetchError::failed));
  ASSERT_TRUE(clock->waitUntilNoPendingTimers());
  clock->advance(1min);
  EXPECT_EQ(timedOutCalls.load(), 0);
}

TEST_F(DeadlineBoundedRequestTest, ArmingAgainReplacesTheTimer) {
  auto request = makeRequest();
  request->registerWaiter(waiter(), clock->now() + 10s);
  ASSERT_TRUE(clock->waitForPendingTimers(1));
  request->arm(clock->now() + 20s);
  ASSERT_TRUE(clock->waitForPendingTimers(1));
  // The first timer ends; only the second one stays asleep.
  for (int i = 0; i < 1000 && clock->pendingTimerCount() != 1; ++i) std::this_thread::yield();
  // 15 s is past the replaced deadline of 10 s but short of the new one; 5 s more reaches 20 s.
  clock->advance(15s);
  EXPECT_FALSE(request->isFinished());
  clock->advance(5s);
  EXPECT_EQ(delivered.wait(), Result::failure(FetchError::timedOut));
  EXPECT_EQ(timedOutCalls.load(), 1);
  EXPECT_EQ(resumes.load(), 1);
}

}  // namespace
}  // namespace pandrel
