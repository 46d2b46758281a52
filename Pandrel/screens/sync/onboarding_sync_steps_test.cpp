// The sync screens' logic in virtual time, without QML: the first sync's hand-off to the finale, its
// presentation rules, tunnel hold, retry and reconnect; the resync's delayed success; the success
// screen's "Copied" period. Each case keeps a trace of what the screen did and when, in milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/manual_queue.h"
#include "sync/onboarding_resync_step.h"
#include "sync/onboarding_success_step.h"
#include "sync/onboarding_syncing_step.h"

namespace pandrel::screens {
namespace {

using namespace std::chrono_literals;
using Phase = onboarding::OnboardingSyncFinale::Phase;
using Trace = std::vector<std::string>;

// Shared base of the screens under test: one manual queue on one virtual clock, and a trace whose
// entries read as what happened, then @ and the milliseconds since construction, such as
// completed@700.
struct VirtualTime {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<runtime::ManualQueue> queue = std::make_shared<runtime::ManualQueue>(clock);
  runtime::Instant start = clock->now();
  Trace trace;

  long long ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start).count(); }
  void note(const std::string& what) { trace.push_back(what + "@" + std::to_string(ms())); }
  // The callback keeps a pointer to this object, so the object must stay in place and outlive
  // whatever holds the callback.
  std::function<void()> noting(std::string what) {
    return [this, what] { note(what); };
  }
  // Work already queued runs before the clock moves, so it is stamped with the old time. Timers
  // passed on the way run at their own times: one advance from 699 to 10000 still records
  // completed@700. The last drain runs what became ready by the end.
  void advanceToMs(long long at) {
    queue->runUntilIdle();
    clock->advanceTo(start + std::chrono::milliseconds(at));
    queue->runUntilIdle();
  }
};

// ---- First sync ----

const char* phaseName(Phase phase) {
  switch (phase) {
    case Phase::idle: return "idle";
    case Phase::warping: return "warp";
    case Phase::dissolving: return "dissolve";
    case Phase::flashing: return "flash";
    case Phase::revealing: return "reveal";
  }
  return "?";
}

// The step under test with its own finale and tunnel motion, not the shared ones, so cases don't
// affect each other. Both are declared before step, which holds references to them, and so are
// destroyed after it.
struct SyncingScreen : VirtualTime {
  std::shared_ptr<onboarding::OnboardingSyncFinale> finale = onboarding::OnboardingSyncFinale::create(queue);
  onboarding::OnboardingSyncTunnelMotion motion;
  bool backdropVisible = false;
  bool reduceMotion = false;
  OnboardingSyncingStepInput input;
  // The two display settings are read through lambdas, so a test can change the fields after
  // construction and the hand-off sees the latest values.
  OnboardingSyncingStep step{
      std::string("iphone-7"),
      {.start = [this](const std::optional<std::string>& id) { note("start " + id.value_or("-")); },
       .cancel = noting("cancel"),
       .completed = noting("completed"),
       .pairingRequired = noting("pairing")},
      {.queue = queue,
       .finale = finale.get(),
       .tunnelMotion = &motion,
       .backdropVisible = [this] { return backdropVisible; },
       .reduceMotion = [this] { return reduceMotion; }}};
  // dropFirst leaves out the initial phase, so a trace holds changes only: a warp run records warp
  // and later idle, with no idle at 0.
  runtime::Subscription phases = finale->phase().publisher().removeDuplicates().dropFirst().sink(
      [this](const Phase& phase) { note(phaseName(phase)); });

  // Changes add up in input: fail after needPairing leaves requiresPairing set as well, which lets
  // a test vary one field at a time.
  void set(void (*change)(OnboardingSyncingStepInput&)) {
    change(input);
    step.update(input);
  }
};

void complete(OnboardingSyncingStepInput& in) { in.isComplete = true; }
void incomplete(OnboardingSyncingStepInput& in) { in.isComplete = false; }
void fail(OnboardingSyncingStepInput& in) { in.hasErrorMessage = true; }
void clearError(OnboardingSyncingStepInput& in) { in.hasErrorMessage = false; }
void needPairing(OnboardingSyncingStepInput& in) { in.requiresPairing = true; }
void pairingFine(OnboardingSyncingStepInput& in) { in.requiresPairing = false; }

// The 700 ms delay applies in each case; a finale begun by the step then adds its own time before
// the swap, so completed comes at 700 + 4500 = 5200. When another finale began at 0, its own swap
// comes at 4500, while the step's swap runs at once at 700.
TEST(OnboardingSyncingStepTest, HandsTheCompletionOverAfterSevenTenthsOfASecond) {
  struct Case {
    const char* label;
    bool backdropVisible;
    bool reduceMotion;
    bool finaleRunning;  // another finale began before the completion
    Trace trace;         // after the start, over 10 s
  };
  const Case cases[] = {
      {"no backdrop: completed at once", false, false, false, {"completed@700"}},
      {"no backdrop under reduced motion", false, true, false, {"completed@700"}},
      {"backdrop: the warp swaps the page", true, false, false, {"warp@700", "completed@5200", "idle@5200"}},
      {"backdrop under reduced motion: the dissolve", true, true, false,
       {"dissolve@700", "completed@5200", "idle@5200"}},
      {"a finale already runs: completed at once", true, false, true,
       {"warp@0", "completed@700", "earlier swap@4500", "idle@4500"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SyncingScreen screen;
    screen.backdropVisible = c.backdropVisible;
    screen.reduceMotion = c.reduceMotion;
    screen.step.appear();
    // Drops the entry made by appear(), since the expected traces begin after the start.
    screen.trace.clear();
    if (c.finaleRunning) screen.finale->begin(false, screen.noting("earlier swap"));
    screen.set(complete);
    screen.advanceToMs(699);
    EXPECT_EQ(screen.step.hasPendingCompletion(), true);
    screen.advanceToMs(10000);
    EXPECT_EQ(screen.trace, c.trace);
    EXPECT_FALSE(screen.step.hasPendingCompletion());
  }
}

TEST(OnboardingSyncingStepTest, LeavingOrANewerCompletionCancelsThePendingHandOff) {
  {
    SCOPED_TRACE("leaving within 0.7 s: neither the finale nor completed");
    SyncingScreen screen;
    // With the backdrop visible, a hand-off that slipped through would show as a warp phase in the
    // trace.
    screen.backdropVisible = true;
    screen.step.appear();
    screen.set(complete);
    screen.advanceToMs(600);
    screen.step.disappear();
    screen.advanceToMs(10000);
    EXPECT_EQ(screen.trace, (Trace{"start iphone-7@0", "cancel@600"}));
    EXPECT_EQ(screen.finale->phase().get(), Phase::idle);
  }
  {
    SCOPED_TRACE("a newer completion replaces the pending one");
    SyncingScreen screen;
    screen.step.appear();
    screen.set(complete);
    screen.advanceToMs(300);
    screen.set(incomplete);  // a change to false does nothing
    EXPECT_TRUE(screen.step.hasPendingCompletion());
    // The first hand-off would be due at 700. Completing again at 500 replaces it, so the only one
    // runs at 500 + 700 = 1200.
    screen.advanceToMs(500);
    screen.set(complete);
    screen.advanceToMs(10000);
    EXPECT_EQ(screen.trace, (Trace{"start iphone-7@0", "completed@1200"}));
  }
  {
    SCOPED_TRACE("the step destroyed with a hand-off pending");
    SyncingScreen screen;
    // Held in an optional of its own, so it can be destroyed while the screen's queue and trace
    // live on.
    std::optional<OnboardingSyncingStep> step;
    step.emplace(std::nullopt, OnboardingSyncingStep::Actions{[&](const auto&) { screen.note("start"); },
                                                              screen.noting("cancel"), screen.noting("completed"),
                                                              screen.noting("pairing")},
                 OnboardingSyncingStep::Environment{.queue = screen.queue, .finale = screen.finale.get(),
                                                    .tunnelMotion = &screen.motion,
                                                    .backdropVisible = {},
                                                    .reduceMotion = {}});
    step->appear();
    step->update({.isComplete = true});
    // Destruction cancels the timer but doesn't call the cancel action, so the trace ends at
    // start.
    step.reset();
    screen.advanceToMs(10000);
    EXPECT_EQ(screen.trace, (Trace{"start@0"}));
  }
}

TEST(OnboardingSyncingStepTest, ShowsTheRowsThePublishedValuesCallFor) {
  struct Case {
    const char* label;
    OnboardingSyncingStepInput input;
    OnboardingSyncingStepPresentation shown;
  };
  const Case cases[] = {
      {"running", {}, {}},
      {"running with a detail", {.hasDetailText = true}, {.showsDetail = true}},
      {"running, waiting for the phone", {.hasDetailText = true, .waitsForPhone = true},
       {.showsDetail = true, .showsReconnect = true}},
      {"error", {.hasErrorMessage = true}, {.showsFailureCard = true, .showsReconnect = true}},
      {"error and detail together: only the card", {.hasDetailText = true, .hasErrorMessage = true},
       {.showsFailureCard = true, .showsReconnect = true}},
      {"complete", {.hasDetailText = true, .isComplete = true, .waitsForPhone = true}, {.showsDetail = true}},
      {"complete with an error message: nothing", {.hasDetailText = true, .hasErrorMessage = true, .isComplete = true},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The whole struct is compared, so flags left out of a case's expected value must be false.
    EXPECT_EQ(presentOnboardingSyncingStep(c.input), c.shown);
  }
}

TEST(OnboardingSyncingStepTest, HoldsTheTunnelWhileTheFailureShowsAndReleasesItOnLeaving) {
  SyncingScreen screen;
  const auto held = [&] { return screen.motion.isHeld().get(); };
  screen.set(fail);  // before the screen is shown, nothing acts
  EXPECT_FALSE(held());
  // Cleared before appear() because update() stores inputs even while hidden: without this the
  // next fail would be no change, and the hold would not be set.
  screen.set(clearError);
  screen.step.appear();
  screen.set(fail);
  EXPECT_TRUE(held());
  screen.set(clearError);
  EXPECT_FALSE(held());
  screen.set(fail);
  EXPECT_TRUE(held());
  screen.set(complete);  // an error after completion is no failure
  EXPECT_FALSE(held());
  // The error message is still set, so taking completion back makes the failure condition true
  // again.
  screen.set(incomplete);
  EXPECT_TRUE(held());
  screen.step.disappear();
  EXPECT_FALSE(held());
}

// The trace reads in order: start from appear(), cancel and start from retry(), cancel and pairing
// from reconnect(), one pairing for each of the two rises while shown, then one cancel from
// leaving.
TEST(OnboardingSyncingStepTest, RetriesReconnectsAndForwardsThePairingRequirementOncePerRise) {
  SyncingScreen screen;
  screen.set(needPairing);  // not shown yet
  screen.set(pairingFine);
  screen.step.appear();
  screen.step.retry();
  screen.step.reconnect();
  screen.set(needPairing);
  screen.set(fail);  // still required: no second call
  screen.set(pairingFine);
  screen.set(needPairing);
  screen.step.disappear();
  screen.step.disappear();  // leaving twice cancels once
  EXPECT_EQ(screen.trace, (Trace{"start iphone-7@0", "cancel@0", "start iphone-7@0", "cancel@0", "pairing@0",
                                 "pairing@0", "pairing@0", "cancel@0"}));
}

// ---- Resync ----

struct ResyncScreen : VirtualTime {
  OnboardingResyncStep step{{.start = noting("start"), .synced = noting("synced")}, queue};
};

TEST(OnboardingResyncStepTest, CallsSyncedOnceSevenTenthsAfterTheLatestSuccess) {
  using State = OnboardingResyncState;
  ResyncScreen screen;
  screen.step.update(State::synced);  // before the screen shows: nothing
  // Moves off synced, so that the synced sent after appear() is a new state.
  screen.step.update(State::uploading);
  screen.step.appear();
  screen.step.appear();
  screen.step.update(State::synced);
  screen.advanceToMs(200);
  screen.step.update(State::synced);  // the same state again changes nothing
  screen.step.update(State::uploading);
  screen.advanceToMs(400);
  // The first success at 0 would be due at 700; this one, at 400, is due at 1100, and the trace
  // holds only that call.
  screen.step.update(State::synced);
  screen.advanceToMs(10000);
  EXPECT_EQ(screen.trace, (Trace{"start@0", "synced@1100"}));

  screen.step.update(State::failed);
  screen.step.retry();
  EXPECT_EQ(screen.trace.back(), "start@10000");
}

TEST(OnboardingResyncStepTest, LeavingWithinSevenTenthsCallsNothing) {
  ResyncScreen screen;
  screen.step.appear();
  screen.step.update(OnboardingResyncState::synced);
  // The hand-off would be due 50 ms later.
  screen.advanceToMs(650);
  screen.step.disappear();
  screen.advanceToMs(10000);
  // The sync itself is left alone: the step has no way to cancel it.
  EXPECT_EQ(screen.trace, (Trace{"start@0"}));
  EXPECT_FALSE(screen.step.hasPendingCompletion());
}

TEST(OnboardingResyncStepTest, AFailureShowsOnlyTheCard) {
  using State = OnboardingResyncState;
  EXPECT_EQ(presentOnboardingResyncStep(State::failed, true), (OnboardingResyncStepPresentation{false, true}));
  EXPECT_EQ(presentOnboardingResyncStep(State::failed, false), (OnboardingResyncStepPresentation{false, true}));
  EXPECT_EQ(presentOnboardingResyncStep(State::uploading, true), (OnboardingResyncStepPresentation{true, false}));
  EXPECT_EQ(presentOnboardingResyncStep(State::synced, false), (OnboardingResyncStepPresentation{false, false}));
}

// ---- Success ----

// The report comes 100 ms after it is asked for; the clipboard's writes and "Copied"'s changes are
// traced.
struct SuccessScreen : VirtualTime {
  std::vector<std::string> clipboard{"earlier content"};
  int reports = 0;
  // Optional so that a test can destroy the step while a report is still on its way.
  std::optional<OnboardingSuccessStep> step;
  SuccessScreen() {
    step.emplace(OnboardingSuccessStep::Dependencies{
        .reportProvider =
            [this](std::function<void(std::string)> done) {
              // The number is fixed when the report is asked for, so the trace shows which press a
              // clipboard write belongs to.
              const std::string report = "Pandrel sync diagnostics #" + std::to_string(++reports);
              queue->after(100ms, [done, report] { done(report); });
            },
        .writeClipboard =
            [this](const std::string& text) {
              // Replaces the whole list, so the earlier content must be gone after one copy.
              clipboard = {text};
              note("clipboard " + text.substr(text.find('#')));
            },
        .didCopyDebugChanged = [this] { note(step->didCopyDebug() ? "Copied" : "Copy Debug"); },
        .queue = queue});
  }
};

// The first copy ends at 100 and sets a reset for 1500. The second ends at 1100, before that, and
// moves the reset to 1100 + 1400 = 2500. It adds no second Copied entry, because the flag is
// already true.
TEST(OnboardingSuccessStepTest, CopiedStaysUntilOnePointFourSecondsAfterTheLastFinishedCopy) {
  SuccessScreen screen;
  screen.step->copyDebug();
  screen.advanceToMs(1000);
  screen.step->copyDebug();
  screen.advanceToMs(10000);
  EXPECT_EQ(screen.trace,
            (Trace{"clipboard #1@100", "Copied@100", "clipboard #2@1100", "Copy Debug@2500"}));
  EXPECT_EQ(screen.clipboard, (std::vector<std::string>{"Pandrel sync diagnostics #2"}));
  EXPECT_FALSE(screen.step->hasPendingReset());
}

TEST(OnboardingSuccessStepTest, LeavingCancelsTheResetAndALateCopyOnlyFillsTheClipboard) {
  SuccessScreen screen;
  screen.step->copyDebug();
  screen.advanceToMs(500);
  // Only the timer is cancelled: the flag stays true, so no Copy Debug entry follows.
  screen.step->disappear();
  screen.advanceToMs(5000);
  EXPECT_EQ(screen.trace, (Trace{"clipboard #1@100", "Copied@100"}));

  screen.step->copyDebug();
  screen.step.reset();  // the screen is gone before the report comes
  screen.advanceToMs(10000);
  EXPECT_EQ(screen.trace.back(), "clipboard #2@5100");
  // Had the late copy reached the step, its reset would have added Copy Debug at 5100 + 1400 =
  // 6500.
  EXPECT_EQ(screen.trace.size(), 3u);
}

}  // namespace
}  // namespace pandrel::screens
