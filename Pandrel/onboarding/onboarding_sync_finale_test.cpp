// The sync finale in virtual time: what each operation does in each phase, when the page swap runs
// and when the finale returns to idle.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "onboarding/onboarding_sync_finale.h"
#include "runtime/manual_queue.h"

namespace pandrel::onboarding {
namespace {

using namespace std::chrono_literals;
using Phase = OnboardingSyncFinale::Phase;

// There is no default case, so a compiler that checks enum switches can point out a newly added
// phase. The final return is reached only by a value outside the enumeration.
const char* name(Phase phase) {
  switch (phase) {
    case Phase::idle: return "idle";
    case Phase::warping: return "warping";
    case Phase::dissolving: return "dissolving";
    case Phase::flashing: return "flashing";
    case Phase::revealing: return "revealing";
  }
  return "?";
}

// The finale on a manual main queue, and a trace of what happened when: phase changes ("warping@0")
// and page swaps ("A@4500"), in milliseconds since the start.
struct Harness {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<runtime::ManualQueue> queue = std::make_shared<runtime::ManualQueue>(clock);
  // The members build on each other in declaration order: the queue needs the clock, the finale
  // needs the queue, and the subscription needs the finale and writes to the trace. Destruction
  // runs backwards, so the subscription goes before the trace it fills.
  std::shared_ptr<OnboardingSyncFinale> finale = OnboardingSyncFinale::create(queue);
  runtime::Instant start = clock->now();
  std::vector<std::string> trace;
  // The order of the operators matters. removeDuplicates() sees the initial idle before
  // dropFirst() discards it, so a finish() on an idle finale adds nothing to the trace; the other
  // way round that repeated idle could get through. The sink captures this, so a Harness has to
  // stay where it was built.
  runtime::Subscription phases = finale->phase().publisher().removeDuplicates().dropFirst().sink(
      [this](const Phase& phase) { note(name(phase)); });

  void note(const std::string& what) {
    trace.push_back(what + "@" +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count()));
  }
  // The label is captured by value because the swap can run long after this call returns, for
  // instance when the watchdog fires.
  std::function<void()> swap(std::string label) {
    return [this, label] { note(label); };
  }
};

using Action = std::function<void(Harness&)>;

// Returns a deferred step, because the table is built before the harness it acts on: every case
// gets a new one. The label is kept as a bare pointer, so pass a string literal.
Action begin(bool dissolving, const char* label) {
  return [dissolving, label](Harness& h) { h.finale->begin(dissolving, h.swap(label)); };
}
// Plays the backdrop's part. setPhase() leaves the timer alone, so the watchdog armed by begin()
// keeps running through the flash: a flash at 1000 without a reveal still ends at 4500.
const Action flash = [](Harness& h) { h.finale->setPhase(Phase::flashing); };
const Action reveal = [](Harness& h) { h.finale->startReveal(); };
const Action completeEarly = [](Harness& h) { h.finale->completeEarly(); };
const Action performSwap = [](Harness& h) { h.finale->performPendingPageSwap(); };
const Action finish = [](Harness& h) { h.finale->finish(); };

TEST(OnboardingSyncFinaleTest, RunsTheSwapOnceAndReturnsToIdle) {
  struct Step {
    // Counted from the start of the case, not from the previous step. Steps must be listed in
    // ascending order, since the clock is moved forward to each in turn.
    int atMs;
    Action action;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
    std::vector<std::string> trace;  // over the next 20 s
  };
  // Expected times are the arming step plus 4500 for the watchdog or plus 1550 for the reveal: a
  // reveal at 200 ends at 1750. In the case where the reveal replaces the watchdog, the first
  // watchdog would have been due at 4500, in the middle of the finale begun at 3000. Had it
  // survived, B would run at 4500 instead of 3000 + 4500 = 7500.
  const Case cases[] = {
      {"begin alone: the watchdog swaps", {{0, begin(false, "A")}}, {"warping@0", "A@4500", "idle@4500"}},
      {"dissolve alone", {{0, begin(true, "A")}}, {"dissolving@0", "A@4500", "idle@4500"}},
      {"flash and reveal: swap at once, idle 1.55 s later",
       {{0, begin(false, "A")}, {1000, flash}, {1200, reveal}},
       {"warping@0", "flashing@1000", "revealing@1200", "A@1200", "idle@2750"}},
      {"begin while warping runs the new swap at once and keeps the old",
       {{0, begin(false, "A")}, {1000, begin(true, "B")}},
       {"warping@0", "B@1000", "A@4500", "idle@4500"}},
      {"begin while revealing", {{0, begin(false, "A")}, {100, flash}, {200, reveal}, {300, begin(false, "B")}},
       {"warping@0", "flashing@100", "revealing@200", "A@200", "B@300", "idle@1750"}},
      {"a second finale after the first", {{0, begin(false, "A")}, {5000, begin(false, "B")}},
       {"warping@0", "A@4500", "idle@4500", "warping@5000", "B@9500", "idle@9500"}},
      {"the reveal replaces the watchdog",
       {{0, begin(false, "A")}, {1000, flash}, {1200, reveal}, {3000, begin(false, "B")}},
       {"warping@0", "flashing@1000", "revealing@1200", "A@1200", "idle@2750", "warping@3000", "B@7500", "idle@7500"}},
      {"finish cancels the watchdog", {{0, begin(false, "A")}, {1000, finish}, {2000, begin(false, "B")}},
       {"warping@0", "idle@1000", "warping@2000", "B@6500", "idle@6500"}},
      {"reveal while warping does nothing", {{0, begin(false, "A")}, {1000, reveal}}, {"warping@0", "A@4500", "idle@4500"}},
      {"reveal while idle does nothing", {{0, reveal}}, {}},
      // completeEarly(): only while warping or dissolving.
      {"completeEarly idle", {{0, completeEarly}}, {}},
      {"completeEarly warping", {{0, begin(false, "A")}, {1000, completeEarly}}, {"warping@0", "A@1000", "idle@1000"}},
      {"completeEarly dissolving", {{0, begin(true, "A")}, {1000, completeEarly}}, {"dissolving@0", "A@1000", "idle@1000"}},
      {"completeEarly flashing", {{0, begin(false, "A")}, {1000, flash}, {1500, completeEarly}},
       {"warping@0", "flashing@1000", "A@4500", "idle@4500"}},
      {"completeEarly revealing", {{0, begin(false, "A")}, {1000, flash}, {1200, reveal}, {1300, completeEarly}},
       {"warping@0", "flashing@1000", "revealing@1200", "A@1200", "idle@2750"}},
      // performPendingPageSwap(): in every phase but idle.
      {"perform idle", {{0, performSwap}}, {}},
      {"perform warping", {{0, begin(false, "A")}, {1000, performSwap}}, {"warping@0", "A@1000", "idle@1000"}},
      {"perform dissolving", {{0, begin(true, "A")}, {1000, performSwap}}, {"dissolving@0", "A@1000", "idle@1000"}},
      {"perform flashing", {{0, begin(false, "A")}, {1000, flash}, {1500, performSwap}},
       {"warping@0", "flashing@1000", "A@1500", "idle@1500"}},
      {"perform revealing: the swap already ran", {{0, begin(false, "A")}, {1000, flash}, {1200, reveal}, {1300, performSwap}},
       {"warping@0", "flashing@1000", "revealing@1200", "A@1200", "idle@1300"}},
      // finish(): drops a pending swap.
      {"finish idle", {{0, finish}}, {}},
      {"finish warping", {{0, begin(false, "A")}, {1000, finish}}, {"warping@0", "idle@1000"}},
      {"finish dissolving", {{0, begin(true, "A")}, {1000, finish}}, {"dissolving@0", "idle@1000"}},
      {"finish flashing", {{0, begin(false, "A")}, {1000, flash}, {1500, finish}},
       {"warping@0", "flashing@1000", "idle@1500"}},
      {"finish revealing", {{0, begin(false, "A")}, {1000, flash}, {1200, reveal}, {1300, finish}},
       {"warping@0", "flashing@1000", "revealing@1200", "A@1200", "idle@1300"}},
  };
  for (const auto& c : cases) {
    Harness h;
    for (const auto& step : c.steps) {
      // Timers due on the way fire before the step acts. With a second begin at 5000, the watchdog
      // due at 4500 has already returned the finale to idle, so B starts a new finale rather than
      // running at once.
      h.clock->advanceTo(h.start + std::chrono::milliseconds(step.atMs));
      step.action(h);
    }
    // Longer than either timer, so whatever is still armed after the last step fires and shows up
    // in the trace.
    h.clock->advance(20s);
    EXPECT_EQ(h.trace, c.trace) << c.label;
    // The trace shows only changes, so the resting state is checked separately: a forgotten swap
    // or a stale timer handle would leave no entry there.
    EXPECT_EQ(h.finale->phase().get(), Phase::idle) << c.label;
    EXPECT_FALSE(h.finale->hasTimer()) << c.label;
    EXPECT_FALSE(h.finale->hasPendingPageSwap()) << c.label;
  }
}

TEST(OnboardingSyncFinaleTest, FlashingOrRevealingOnlyInThoseTwoPhases) {
  Harness h;
  for (const Phase phase : {Phase::idle, Phase::warping, Phase::dissolving, Phase::flashing, Phase::revealing}) {
    // Writes the phase directly, without begin(), so no timer or swap is involved and the phases
    // can be visited in any order.
    h.finale->setPhase(phase);
    EXPECT_EQ(h.finale->isFlashingOrRevealing(), phase == Phase::flashing || phase == Phase::revealing) << name(phase);
  }
}

TEST(OnboardingSyncFinaleTest, ASwapMayStartTheNextFinaleAndAGoneFinaleNeverFires) {
  Harness h;
  h.finale->begin(false, [&h] {
    h.note("A");
    h.finale->begin(false, h.swap("B"));  // still warping: runs at once
  });
  // A runs while the phase is still warping, so the begin() inside it takes the branch for a
  // finale under way and B runs immediately. finish() follows, which is why there is a single idle
  // and no second warping.
  h.finale->completeEarly();
  EXPECT_EQ(h.trace, (std::vector<std::string>{"warping@0", "A@0", "B@0", "idle@0"}));

  h.finale->begin(false, h.swap("C"));
  // Drops the harness's reference while the watchdog is armed. The timer holds only a weak
  // pointer, so when it comes due it finds no finale and returns without running C.
  h.finale.reset();
  h.clock->advance(10s);
  // Virtual time had not moved before this second finale, hence the 0. A watchdog that still acted
  // would have left C and idle at 4500 behind this entry.
  EXPECT_EQ(h.trace.back(), "warping@0");
}

TEST(OnboardingSyncTunnelMotionTest, HeldOnlyWhenTheScreenSaysSo) {
  auto& motion = OnboardingSyncTunnelMotion::shared();
  EXPECT_FALSE(motion.isHeld().get());
  motion.isHeld().set(true);
  // Reads through a second shared() call to show that both calls reach the same flag.
  EXPECT_TRUE(OnboardingSyncTunnelMotion::shared().isHeld().get());
  // The holder outlives the test, so the flag is put back for whatever else runs in this process;
  // the first check above depends on the same courtesy.
  motion.isHeld().set(false);
}

}  // namespace
}  // namespace pandrel::onboarding
