// The deadline race of a device fetch in virtual time: the value, the operation's error, the
// time-out at the deadline with the operation cancelled and its late result dropped, the awaiting
// task's cancellation, cancel() before the call, and a second finish.

#include "account/device_fetch_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "account/main_queue_driving.h"
#include "runtime/manual_queue.h"

namespace pandrel::account {
namespace {

using namespace std::chrono_literals;
using runtime::CancellationError;

constexpr runtime::Duration kTimeout = 35s;

// What value() gave: the value, or the kind of error it threw.
struct Returned {
  std::optional<int> value;
  std::string error;  // "timedOut", "cancelled", or the operation's runtime_error text
  runtime::Instant at;
};

class DeviceFetchRequestTest : public ::testing::Test {
 protected:
  DeviceFetchRequestTest() : scoped_(main_) {}

  // Starts the awaiting task: value() on a pool thread, its stop token the task's own.
  runtime::Task<Returned> await(DeviceFetchRequest<int>::Operation operation) {
    return runtime::spawn([request = request_, operation = std::move(operation), clock = clock_](std::stop_token stop) {
      Returned out;
      try {
        out.value = request->value(kTimeout, operation, stop);
      } catch (const DeviceFetchFailure&) {
        out.error = "timedOut";
      } catch (const CancellationError&) {
        out.error = "cancelled";
      } catch (const std::runtime_error& error) {
        out.error = error.what();
      }
      out.at = clock->now();
      return out;
    });
  }

  // Runs the main queue until the task has ended.
  Returned drive(runtime::Task<Returned>& task) {
    testing::driveUntilFinished(*main_, task);
    return task.get();
  }
  void onMain(const std::function<void()>& fn) { testing::onMain(*main_, fn); }

  // Waits until the request's deadline timer is armed.
  void awaitWaiting() { ASSERT_TRUE(clock_->waitForPendingTimers(1)); }

  std::shared_ptr<runtime::VirtualClock> clock_ = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<runtime::ManualQueue> main_ = std::make_shared<runtime::ManualQueue>(clock_);
  runtime::ScopedMainQueue scoped_;
  std::shared_ptr<DeviceFetchRequest<int>> request_ = DeviceFetchRequest<int>::create(main_);
};

// An operation that blocks until its stop token is triggered, then returns 99 late.
struct HangingOperation {
  std::shared_ptr<std::atomic<bool>> sawStop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<runtime::OneShot<bool>> started = std::make_shared<runtime::OneShot<bool>>();
  std::shared_ptr<runtime::OneShot<bool>> ended = std::make_shared<runtime::OneShot<bool>>();
  DeviceFetchRequest<int>::Operation operation() const {
    return [sawStop = sawStop, started = started, ended = ended](std::stop_token stop) {
      started->set(true);
      runtime::OneShot<bool> never;
      never.wait(stop);
      sawStop->store(stop.stop_requested());
      ended->set(true);
      return 99;
    };
  }
};

TEST_F(DeviceFetchRequestTest, AValueBeforeTheDeadlineWinsAndTheTimerChangesNothing) {
  const runtime::Instant start = clock_->now();
  auto task = await([](std::stop_token) { return 7; });
  const Returned out = drive(task);
  EXPECT_EQ(out.value, 7);
  EXPECT_EQ(out.at, start);
  EXPECT_EQ(clock_->pendingTimerCount(), 0u);  // the timer was cancelled
  clock_->advance(kTimeout * 2);
  onMain([&] { EXPECT_FALSE(request_->isWaiting()); });
}

TEST_F(DeviceFetchRequestTest, TheOperationsErrorPassesUnchanged) {
  auto task = await([](std::stop_token) -> int { throw std::runtime_error("list failed"); });
  EXPECT_EQ(drive(task).error, "list failed");
  EXPECT_EQ(clock_->pendingTimerCount(), 0u);
}

TEST_F(DeviceFetchRequestTest, AHangingCallTimesOutAtTheDeadlineAndItsLateResultIsDropped) {
  HangingOperation hanging;
  const runtime::Instant start = clock_->now();
  auto task = await(hanging.operation());
  awaitWaiting();
  hanging.started->wait();
  clock_->advance(kTimeout - 1ms);
  EXPECT_FALSE(task.isFinished());
  clock_->advance(1ms);
  const Returned out = drive(task);
  EXPECT_EQ(out.error, "timedOut");
  EXPECT_EQ(out.at, start + kTimeout);  // at the deadline, not when the operation ends
  ASSERT_TRUE(hanging.ended->wait(std::stop_token()));
  EXPECT_TRUE(hanging.sawStop->load());  // its transfer was told to stop
  main_->waitAndRun(200ms);  // the late 99 reaches the main queue and is dropped
  onMain([&] { EXPECT_FALSE(request_->isWaiting()); });
}

TEST_F(DeviceFetchRequestTest, CancellingTheAwaitingTaskEndsTheWaitPromptly) {
  HangingOperation hanging;
  const runtime::Instant start = clock_->now();
  auto task = await(hanging.operation());
  awaitWaiting();
  hanging.started->wait();
  task.cancel();
  const Returned out = drive(task);
  EXPECT_EQ(out.error, "cancelled");
  EXPECT_EQ(out.at, start);  // no virtual time passed
  ASSERT_TRUE(hanging.ended->wait(std::stop_token()));
  EXPECT_TRUE(hanging.sawStop->load());
  EXPECT_EQ(clock_->pendingTimerCount(), 0u);
  onMain([&] { EXPECT_TRUE(request_->isCancelled()); });
}

TEST_F(DeviceFetchRequestTest, CancelBeforeTheCallMeansTheOperationNeverRuns) {
  main_->sync([&] { request_->cancel(); });
  std::atomic<int> runs{0};
  auto task = await([&runs](std::stop_token) { return ++runs; });
  EXPECT_EQ(drive(task).error, "cancelled");
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(clock_->pendingTimerCount(), 0u);
}

TEST_F(DeviceFetchRequestTest, ASecondFinishIsIgnored) {
  HangingOperation hanging;
  auto task = await(hanging.operation());
  awaitWaiting();
  hanging.started->wait();
  onMain([&] {
    request_->finish(DeviceFetchRequest<int>::Result::success(1));
    request_->finish(DeviceFetchRequest<int>::Result::success(2));
    request_->finish(DeviceFetchRequest<int>::Result::failure(std::make_exception_ptr(std::runtime_error("late"))));
  });
  EXPECT_EQ(drive(task).value, 1);
  ASSERT_TRUE(hanging.ended->wait(std::stop_token()));
  EXPECT_TRUE(hanging.sawStop->load());
}

TEST_F(DeviceFetchRequestTest, WaitingOnTheMainQueueIsRefused) {
  EXPECT_THROW(main_->sync([&] { return request_->value(kTimeout, [](std::stop_token) { return 1; }); }),
               std::logic_error);
}

}  // namespace
}  // namespace pandrel::account
