/*
 * Exercises tasks, task-local values, task groups and continuations, with real threads but no real
 * delays. OneShot gates fix the order of events, and the hour-long sleeps sit on a virtual clock,
 * where cancellation ends them. Bodies that capture locals by reference are waited for before
 * those locals go out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "runtime/continuation.h"
#include "runtime/manual_queue.h"
#include "runtime/task.h"
#include "runtime/task_group.h"

namespace pandrel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(TaskTest, ReturnsValuesAndRethrows) {
  auto task = spawn([] { return 41 + 1; });
  EXPECT_EQ(task.get(), 42);
  auto failing = spawn([]() -> int { throw std::runtime_error("no"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  auto voidTask = spawn([](std::stop_token) {});
  voidTask.get();
  EXPECT_TRUE(voidTask.isFinished());
}

TEST(TaskTest, CancellationReachesASleepInTheTask) {
  auto clock = std::make_shared<VirtualClock>();
  auto task = spawn([clock](std::stop_token stop) {
    clock->sleepFor(1h, stop);
    return std::string("slept");
  });
  // Cancelling only once the timer is registered makes cancel() interrupt a sleep in progress, not
  // a task that has yet to start.
  ASSERT_TRUE(clock->waitForPendingTimers(1));
  task.cancel();
  EXPECT_THROW(task.get(), CancellationError);  // no time passed
  EXPECT_EQ(clock->pendingTimerCount(), 0u);
}

TEST(TaskTest, ThisTaskSeesItsOwnCancellation) {
  OneShot<bool> started;
  auto task = spawn([&] {
    started.set(true);
    // The body takes no token parameter, so it finds its own through the thread's current task,
    // which startTask sets before calling it.
    std::stop_token own = this_task::stopToken();
    OneShot<int> never;
    (void)never.wait(own);  // a cancellable wait
    // Turns the stop request into the exception that markDone stores and get() rethrows.
    this_task::checkCancellation();
  });
  started.wait();
  EXPECT_FALSE(this_task::isCancelled());  // the test thread is no task
  task.cancel();
  EXPECT_THROW(task.get(), CancellationError);
}

TEST(TaskTest, WaitOnAHandleGivesUpWhenStopped) {
  OneShot<bool> release;
  auto task = spawn([&] { release.wait(); });
  std::stop_source stop;
  stop.request_stop();
  // The gate is still closed, so the task cannot be done and the stopped token alone ends this
  // wait.
  EXPECT_FALSE(task.handle().wait(stop.get_token()));
  release.set(true);
  task.wait();
  // Same stopped token, but wait() returns `done`, so a finished task wins over a stop request.
  EXPECT_TRUE(task.handle().wait(stop.get_token()));
}

TEST(TaskContextTest, FlowsToSpawnedTasksButNotToDetachedOnesOrPlainWork) {
  // The object's address is the lookup key, and being static it can be used in the lambdas without
  // a capture.
  static TaskLocal<std::string> operation;
  EXPECT_EQ(operation.get(), std::nullopt);
  auto clock = std::make_shared<VirtualClock>();
  ManualQueue queue(clock);
  std::optional<std::string> inChild, inGrandchild, inDetached, inPlainWork, inQueueTask, inGroupChild, inner;
  operation.withValue("RUN-1", [&] {
    inChild = spawn([&] {
      inGrandchild = spawn([] { return operation.get(); }).get();
      return operation.get();
    }).get();
    inDetached = detached([] { return operation.get(); }).get();
    // One queue, two outcomes: async() carries no context, while the spawn() below copies the
    // caller's.
    queue.async([&] { inPlainWork = operation.get(); });
    auto onQueue = spawn(queue, [] { return operation.get(); });
    // Must come before onQueue.get(), which would otherwise wait for a task that nobody runs.
    queue.runUntilIdle();
    inQueueTask = onQueue.get();
    TaskGroup<void> group;
    group.add([&] { inGroupChild = operation.get(); });
    group.waitAll();
    operation.withValue(std::nullopt, [&] { inner = operation.get(); });
  });
  EXPECT_EQ(inChild, "RUN-1");
  EXPECT_EQ(inGrandchild, "RUN-1");
  EXPECT_EQ(inQueueTask, "RUN-1");
  EXPECT_EQ(inGroupChild, "RUN-1");
  EXPECT_EQ(inDetached, std::nullopt);
  EXPECT_EQ(inPlainWork, std::nullopt);
  EXPECT_EQ(inner, std::nullopt);  // an inner binding to "absent" hides the outer one
  EXPECT_EQ(operation.get(), std::nullopt);  // the binding ended with its scope
}

TEST(TaskGroupTest, ResultsComeInFinishingOrder) {
  TaskGroup<int> group;
  OneShot<bool> releaseFirst;
  group.add([&] {
    releaseFirst.wait();
    return 1;
  });
  group.add([] { return 2; });
  // The first child is held at its gate, so 2 is the only result that can be queued.
  EXPECT_EQ(group.next(), 2);
  releaseFirst.set(true);
  EXPECT_EQ(group.next(), 1);
  // Nothing is running or queued, so next() returns at once instead of blocking.
  EXPECT_EQ(group.next(), std::nullopt);
}

TEST(TaskGroupTest, FirstErrorCancelsSiblingsWaitsForThemAndIsRethrown) {
  auto clock = std::make_shared<VirtualClock>();
  std::atomic<int> siblingsEnded{0};
  std::atomic<int> siblingsCancelled{0};
  TaskGroup<int> group;
  for (int i = 0; i < 3; ++i) {
    group.add([&, clock](std::stop_token stop) -> int {
      const bool slept = clock->waitFor(1h, stop);
      if (!slept) ++siblingsCancelled;
      ++siblingsEnded;
      // These errors come after the stop request, and the failing child records firstError before
      // making it, so they cannot replace "part 7 failed".
      throw CancellationError();
    });
  }
  ASSERT_TRUE(clock->waitForPendingTimers(3));  // all three siblings are asleep
  group.add([]() -> int { throw std::runtime_error("part 7 failed"); });
  try {
    group.next();
    FAIL() << "expected the child's error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "part 7 failed");
  }
  // next() returned only after every sibling had ended, and none of them needed time to pass.
  EXPECT_EQ(siblingsEnded.load(), 3);
  EXPECT_EQ(siblingsCancelled.load(), 3);
  EXPECT_TRUE(group.isCancelled());
  // The throwing next() cleared the siblings' queued errors, so the group is now empty and does
  // not throw again.
  EXPECT_EQ(group.next(), std::nullopt);
}

TEST(TaskGroupTest, ParentCancellationReachesChildrenAndDestructorWaits) {
  std::atomic<int> ended{0};
  std::stop_source parent;
  {
    TaskGroup<void> group(parent.get_token());
    for (int i = 0; i < 4; ++i) {
      group.add([&](std::stop_token stop) {
        OneShot<int> never;
        (void)never.wait(stop);
        ++ended;
      });
    }
    // The stop callback runs inside request_stop(), so the group is already cancelled on the next
    // line. Children that have not started yet still run, see a stopped token and are counted.
    parent.request_stop();
    EXPECT_TRUE(group.isCancelled());
  }
  // The group's destructor waited for `running` to reach 0, so all 4 increments have happened.
  EXPECT_EQ(ended.load(), 4);
}

TEST(ContinuationTest, ResumesOnceAndCancellationHandlerRuns) {
  int calls = 0;
  Continuation<int> c([&](int) { ++calls; });
  EXPECT_TRUE(c.resume(1));
  EXPECT_FALSE(c.resume(2));
  EXPECT_EQ(calls, 1);

  // The waiter blocks until resumed; cancelling it runs the handler, which resumes it.
  std::stop_source stop;
  // The cancellation handler receives no continuation, so the body leaves a copy here; the mutex
  // is needed because the handler can run on the canceller thread.
  Continuation<int> stored;
  std::mutex mutex;
  std::thread canceller;
  int value = withContinuation<int>(
      [&](Continuation<int> k) {
        {
          std::lock_guard lock(mutex);
          stored = k;
        }
        // Started only after `stored` is set, so the handler finds a continuation to resume.
        canceller = std::thread([&] { stop.request_stop(); });
      },
      stop.get_token(), [&] {
        std::lock_guard lock(mutex);
        stored.resume(-1);
      });
  EXPECT_EQ(value, -1);
  canceller.join();

  // Already cancelled: the handler runs before the body, and the body still gets a live continuation.
  int early = withContinuation<int>([](Continuation<int> k) { k.resume(5); }, stop.get_token(), [] {});
  EXPECT_EQ(early, 5);
}

}  // namespace
}  // namespace pandrel::runtime
