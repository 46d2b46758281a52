/*
 * Checks value streams, their operators and named notifications by recording what each sink
 * receives and comparing the whole sequence. Time-dependent cases run on a ManualQueue over a
 * VirtualClock, so nothing sleeps and delivery times are exact. Queued deliveries wait until the
 * test runs the queue or advances the clock, which lets a test look at the state between a send
 * and its delivery. The recording containers are declared before the subscriptions that write to
 * them, so they outlive every callback.
 */
#include "runtime/observable.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/manual_queue.h"
#include "runtime/notification_center.h"

namespace pandrel::runtime {
namespace {

using namespace std::chrono_literals;

// All three sinks see the same input, the replayed 1 and then 1, 2, 2, 1, and differ only in their
// operators.
TEST(ObservableTest, SubscribersGetTheCurrentValueThenEveryAssignment) {
  Observable<int> value(1);
  std::vector<int> all, distinct, changesOnly;
  Subscription a = value.subscribe([&](const int& v) { all.push_back(v); });
  Subscription b = value.publisher().removeDuplicates().sink([&](const int& v) { distinct.push_back(v); });
  // Operator order matters here. dropFirst() removes the replayed 1, removeDuplicates() turns 1,
  // 2, 2, 1 into 1, 2, 1, and the filter leaves the single 2.
  Subscription c = value.publisher().dropFirst().removeDuplicates().filter([](const int& v) { return v > 1; }).sink(
      [&](const int& v) { changesOnly.push_back(v); });
  value.set(1);
  value.set(2);
  value.set(2);
  value = 1;
  EXPECT_EQ(value.get(), 1);
  EXPECT_EQ(all, (std::vector<int>{1, 1, 2, 2, 1}));
  EXPECT_EQ(distinct, (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(changesOnly, (std::vector<int>{2}));
}

TEST(ObservableTest, EndedSubscriptionGetsNothingMoreEvenWhenEndedInsideADelivery) {
  Observable<std::string> value("a");
  std::vector<std::string> seen;
  Subscription sub;
  // The callback runs once with "a" inside subscribe(), before sub is assigned. It cancels only on
  // "b", when sub already holds the live subscription.
  sub = value.subscribe([&](const std::string& v) {
    seen.push_back(v);
    if (v == "b") sub.cancel();
  });
  value.set("b");
  value.set("c");
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> mapped;
  {
    // The current value is "c" at this point, so the replay maps to length 1. The subscription
    // ends with the scope, and the later "long" would otherwise have added "4".
    Subscription scoped = value.publisher().map([](const std::string& s) { return s.size(); }).sink([&](const std::size_t& n) {
      mapped.push_back(std::to_string(n));
    });
  }
  value.set("long");
  EXPECT_EQ(mapped, (std::vector<std::string>{"1"}));
}

// Supplies a virtual clock, a queue driven by it and a log of throttled values. The clock is
// declared first because both the queue and the start time are initialised from it.
class ThrottleTest : public ::testing::Test {
 protected:
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  ManualQueue main{clock};
  Instant start = clock->now();
  std::vector<std::string> delivered;

  // Logs each value with the virtual milliseconds since the test began, as in "4@120", so one
  // comparison checks both what was delivered and when.
  Subscription watch(const Publisher<int>& p) {
    return p.sink([this](const int& v) {
      delivered.push_back(std::to_string(v) + "@" + std::to_string((clock->now() - start) / 1ms));
    });
  }
};

// After 1 goes out at 0, the 2 sent at 10 ms arms a timer for the remaining 110 ms, and 3 and 4
// only replace the pending value. The timer delivers 4 at 120, which becomes the new reference
// time. The 5 sent at 230 therefore waits 10 ms, while the 6 sent at 530 comes 290 ms after the
// last delivery and needs no timer.
TEST_F(ThrottleTest, ABurstYieldsOneLatestValuePerInterval) {
  Subject<int> source;
  Subscription sub = watch(source.publisher().throttle(120ms, main));
  source.send(1);  // idle: goes out at once
  main.runUntilIdle();
  clock->advance(10ms);
  source.send(2);
  clock->advance(10ms);
  source.send(3);
  clock->advance(10ms);
  source.send(4);  // 2, 3, 4 within the interval: only 4 goes out, at 120 ms
  clock->advance(200ms);
  source.send(5);  // 110 ms after the last delivery: waits until 240
  clock->advance(300ms);
  source.send(6);  // quiet for more than an interval: at once
  main.runUntilIdle();
  EXPECT_EQ(delivered, (std::vector<std::string>{"1@0", "4@120", "5@240", "6@530"}));
}

TEST_F(ThrottleTest, FirstOfABurstWhenLatestIsOffAndNothingAfterCancel) {
  Subject<int> source;
  Subscription sub = watch(source.publisher().throttle(100ms, main, /*latest=*/false));
  source.send(1);
  source.send(2);
  source.send(3);
  // Advancing also runs work that is already ready, before time moves, so 1 is stamped 0 without a
  // runUntilIdle(). The pending 2 was kept over 3 because latest is false.
  clock->advance(100ms);
  EXPECT_EQ(delivered, (std::vector<std::string>{"1@0", "2@100"}));
  source.send(4);
  clock->advance(50ms);
  source.send(5);
  sub.cancel();
  clock->advance(1s);
  EXPECT_EQ(delivered, (std::vector<std::string>{"1@0", "2@100"}));  // 4 was queued but the sink ended
  // Cancelling must also drop the throttle's own timer, armed for 200 ms by the 4; otherwise it
  // would stay on the clock after the subscription ended.
  EXPECT_EQ(clock->pendingTimerCount(), 0u);
}

TEST_F(ThrottleTest, MergedSignalsOfSeveralValuesOnTheMainQueue) {
  Observable<bool> syncing(false);
  Observable<std::optional<std::string>> lastError;
  int signals = 0;
  // receiveOn() comes before throttle(), so the throttle sees its input on the main queue,
  // whichever stream produced it.
  Subscription sub = merge<Unit>({syncing.publisher().signal(), lastError.publisher().signal()})
                         .receiveOn(main)
                         .throttle(120ms, main)
                         .sink([&](const Unit&) { ++signals; });
  main.runUntilIdle();
  // The second current value is not lost: it is pending on a timer due at 120 ms.
  EXPECT_EQ(signals, 1);  // the two current values arrive together: one signal
  for (int i = 0; i < 10; ++i) {
    syncing.set(i % 2 == 0);
    lastError.set("failure " + std::to_string(i));
  }
  clock->advance(1s);
  // All twenty assignments reach the throttle at time 0, while that timer is armed. They merge
  // into the pending signal, so the timer's single delivery makes the total 2.
  EXPECT_EQ(signals, 2);
}

TEST(ObservableTest, CombineLatestPairsTheLatestOfTwoWithoutDroppingRepeats) {
  // An empty optional is a value here, not a missing one. The user stream replays nullopt on
  // subscription, so the first pair forms as soon as the device stream replays "D1".
  Observable<std::optional<std::string>> user;
  Observable<std::optional<std::string>> device(std::string("D1"));
  using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;
  std::vector<Pair> seen;
  Subscription pairs = combineLatest(user.publisher(), device.publisher()).sink([&](const Pair& p) { seen.push_back(p); });
  user.set(std::string("U1"));
  device.set(std::nullopt);
  device.set(std::nullopt);  // a repeat still yields a pair
  user.set(std::nullopt);
  pairs.cancel();
  user.set(std::string("U2"));  // after the end: nothing
  EXPECT_EQ(seen, (std::vector<Pair>{{std::nullopt, "D1"},
                                     {"U1", "D1"},
                                     {"U1", std::nullopt},
                                     {"U1", std::nullopt},
                                     {std::nullopt, std::nullopt}}));

  // Streams without a current value pair up only once both have spoken.
  Subject<int> left;
  Subject<char> right;
  std::vector<std::pair<int, char>> later;
  Subscription waiting = combineLatest(left.publisher(), right.publisher()).sink([&](const std::pair<int, char>& p) {
    later.push_back(p);
  });
  // With no value on the right yet, 1 is stored without a pair and then overwritten by 2. That is
  // why the first pair is {2, 'a'}.
  left.send(1);
  left.send(2);
  right.send('a');
  left.send(3);
  EXPECT_EQ(later, (std::vector<std::pair<int, char>>{{2, 'a'}, {3, 'a'}}));
}

// The prefix added by the second observer shows which callback ran. A name nobody observes is
// posted without effect, and cancelling one observer leaves the other in place.
TEST(NotificationCenterTest, PostsReachObserversOfThatNameUntilTheyStop) {
  NotificationCenter center;
  std::vector<std::string> seen;
  Subscription update = center.addObserver("PandrelAppUpdateRequired", [&](const Notification& n) { seen.push_back(n.name); });
  Subscription other = center.addObserver("VedArovizShouldReseed", [&](const Notification& n) { seen.push_back("other:" + n.name); });
  center.post("PandrelAppUpdateRequired");
  center.post("Unobserved");
  update.cancel();
  center.post("PandrelAppUpdateRequired");
  center.post("VedArovizShouldReseed");
  EXPECT_EQ(seen, (std::vector<std::string>{"PandrelAppUpdateRequired", "other:VedArovizShouldReseed"}));
}

TEST(NotificationCenterTest, DeliveryThroughAQueue) {
  auto clock = std::make_shared<VirtualClock>();
  ManualQueue main(clock);
  NotificationCenter center;
  int count = 0;
  bool onMain = false;
  // The queue is declared before the subscription, so it outlives it as addObserver() requires.
  Subscription sub = center.addObserver("X", [&](const Notification&) {
    ++count;
    onMain = main.isCurrent();
  }, &main);
  std::thread poster([&] { center.post("X"); });
  // Joining first proves that the post is complete, so a count of 0 means the delivery is waiting
  // in the queue and not that the thread was slow.
  poster.join();
  EXPECT_EQ(count, 0);
  main.runUntilIdle();
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(onMain);
  center.post("X");
  sub.cancel();
  main.runUntilIdle();
  EXPECT_EQ(count, 1);  // ended before the queued delivery ran
}

}  // namespace
}  // namespace pandrel::runtime
