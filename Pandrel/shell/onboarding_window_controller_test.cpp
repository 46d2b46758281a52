// The onboarding window controller over a fake window layer, with the real coordinator, finale, fade
// and sync run controller in virtual time: when the auxiliary windows show, where they go, their
// entrance counters, the hand-overs to the fade, the close rule and the teardowns.
#include "onboarding_window_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/platform_state.h"
#include "onboarding/onboarding_coordinator_test_support.h"
#include "runtime/main_queue.h"
#include "runtime/notification_center.h"
#include "shell_test_support.h"

namespace pandrel::shell {
namespace {

using onboarding::OnboardingStep;
using Phase = onboarding::OnboardingSyncFinale::Phase;

// What a fake window went through; kept by the fake window system after the window is gone.
struct FakeOnboardingWindowRecord {
  // Tests write this directly to stand for a drag; such a write does not raise frameSets, so that
  // counter shows what the controller itself set.
  Rect frame;
  bool visible = false;
  // Changed only through setOpacity(); hide() leaves it alone. An expected 1.0 on a hidden window
  // therefore means the code under test restored it, so the next show does not start transparent.
  double alpha = 1;
  // Tells a teardown from a hide, since both leave `visible` false.
  bool closed = false;
  int orderFronts = 0;
  // Counts each setFrame() call, even with an unchanged frame, so a redundant layout is caught
  // although the frame would compare equal.
  int frameSets = 0;
  // Main window.
  bool key = false;
  // Independent of `visible`: a new main window counts as exposed until a test says otherwise, and
  // hide() does not change it.
  bool exposed = true;
  std::optional<Rect> screen;
  // Not owned. It must be null once the controller has let go of the window, because a queued
  // state report still looks at it.
  OnboardingMainWindowDelegate* delegate = nullptr;
  // Backdrop: the portal and trigger last given, and how often a view was given.
  Rect portal;
  int trigger = 0;
  // The portal and trigger a window is built with do not count; only later setContent() calls do.
  int contents = 0;
  // Accessory: the stamp row's inputs, one entry per content given.
  std::vector<std::pair<int, bool>> stampContents;
};
using FakeRecord = std::shared_ptr<FakeOnboardingWindowRecord>;

// Implements the operations the three window kinds share by writing into a record that the window
// system also holds. The controller owns and destroys the window itself, while the record survives
// it, so a test can still read `closed` after a teardown.
template <class Base>
class FakeOnboardingWindow : public Base {
 public:
  explicit FakeOnboardingWindow(FakeRecord record) : record_(std::move(record)) {}
  bool isVisible() const override { return record_->visible; }
  double opacity() const override { return record_->alpha; }
  void setOpacity(double opacity) override { record_->alpha = opacity; }
  void hide() override { record_->visible = false; }
  Rect frame() const override { return record_->frame; }
  void setFrame(const Rect& frame) override {
    record_->frame = frame;
    ++record_->frameSets;
  }
  void orderFront() override {
    record_->visible = true;
    ++record_->orderFronts;
  }
  // Reports nothing to the delegate, so a test of the window closing by itself has to call
  // windowWillClose() on the controller.
  void close() override {
    record_->visible = false;
    record_->closed = true;
  }

 protected:
  FakeRecord record_;
};

class FakeMainWindow final : public FakeOnboardingWindow<OnboardingMainWindow> {
 public:
  using FakeOnboardingWindow::FakeOnboardingWindow;
  void setDelegate(OnboardingMainWindowDelegate* delegate) override { record_->delegate = delegate; }
  // Like a real window, it reports the change one queue turn later.
  void makeKeyAndOrderFront() override {
    orderFront();
    record_->key = true;
    // The block captures the record, not the window: the window may be destroyed before the turn
    // comes. The delegate is read when the block runs, so a teardown in between that cleared it
    // drops the report instead of calling a stale pointer.
    runtime::mainQueue().async([record = record_] {
      if (record->delegate) record->delegate->windowDidChangeState();
    });
  }
  bool isKey() const override { return record_->key; }
  bool isExposed() const override { return record_->exposed; }
  std::optional<Rect> screenFrame() const override { return record_->screen; }
};

class FakeBackdropWindow final : public FakeOnboardingWindow<OnboardingBackdropWindow> {
 public:
  using FakeOnboardingWindow::FakeOnboardingWindow;
  // Keeps the latest portal and trigger and counts the call; the last argument plays no part in
  // these tests.
  void setContent(const Rect& portalFrame, int entranceTrigger, bool) override {
    record_->portal = portalFrame;
    record_->trigger = entranceTrigger;
    ++record_->contents;
  }
};

class FakeAccessoryWindow final : public FakeOnboardingWindow<OnboardingAccessoryWindow> {
 public:
  using FakeOnboardingWindow::FakeOnboardingWindow;
  // The statistics themselves are ignored. Every call adds an entry, so back() is what the stamp
  // row was last told, even if it equals the entry before.
  void setContent(const std::optional<onboarding::OnboardingMessageStatsSummary>&, int entranceTrigger,
                  bool shouldAnimateEntrance) override {
    record_->stampContents.emplace_back(entranceTrigger, shouldAnimateEntrance);
  }
};

const Rect kScreen{0, 0, 1600, 1000};
// Centred on kScreen: (1600 − 720) / 2 = 440 and (1000 − 488) / 2 = 256.
const Rect kWindowFrame{440, 256, 720, 488};

// Each make call appends a record and none is removed, so a vector's size is the number of windows
// ever built, front() the first and back() the current one.
class FakeOnboardingWindowSystem final : public OnboardingWindowSystem {
 public:
  std::unique_ptr<OnboardingMainWindow> makeMainWindow() override {
    mains.push_back(std::make_shared<FakeOnboardingWindowRecord>());
    mains.back()->frame = kWindowFrame;
    mains.back()->screen = kScreen;
    return std::make_unique<FakeMainWindow>(mains.back());
  }
  std::unique_ptr<OnboardingBackdropWindow> makeBackdropWindow(const Rect& frame, const Rect& portalFrame,
                                                               int entranceTrigger) override {
    // The record starts with `visible` false: building a window does not show it, only
    // orderFront() does.
    backdrops.push_back(std::make_shared<FakeOnboardingWindowRecord>());
    backdrops.back()->frame = frame;
    backdrops.back()->portal = portalFrame;
    backdrops.back()->trigger = entranceTrigger;
    return std::make_unique<FakeBackdropWindow>(backdrops.back());
  }
  std::unique_ptr<OnboardingAccessoryWindow> makeAccessoryWindow(
      const Rect& frame, const std::optional<onboarding::OnboardingMessageStatsSummary>&, int entranceTrigger,
      bool shouldAnimateEntrance) override {
    accessories.push_back(std::make_shared<FakeOnboardingWindowRecord>());
    accessories.back()->frame = frame;
    // The inputs at construction become the first entry, so stampContents.back() is valid before
    // any setContent().
    accessories.back()->stampContents.emplace_back(entranceTrigger, shouldAnimateEntrance);
    return std::make_unique<FakeAccessoryWindow>(accessories.back());
  }
  // Primary and first screen are the same here, so these tests cannot tell which fallback was
  // taken; the pure frame test covers that choice.
  std::optional<Rect> primaryScreenFrame() const override { return kScreen; }
  std::optional<Rect> firstScreenFrame() const override { return kScreen; }
  void activateApplication() override { ++activations; }
  void terminateApplication() override { ++terminations; }

  std::vector<FakeRecord> mains, backdrops, accessories;
  int activations = 0;
  int terminations = 0;
};

// One controller over fake windows: the scripted sync runs, the coordinator's world and its queue,
// a finale of its own and a fixed platform state.
class OnboardingWindowControllerTest : public ::testing::Test {
 protected:
  // The members are initialised in declaration order before this body runs, so the world, the
  // finale and the window system already exist. The finale, deck store and queue go in as raw
  // pointers, which means the fixture must keep them alive as long as the controller.
  OnboardingWindowControllerTest() {
    coordinator_ = world_.makeCoordinator();
    OnboardingWindowController::Dependencies dependencies;
    dependencies.coordinator = coordinator_;
    dependencies.windows = system_;
    dependencies.syncRunController = runs_.controller;
    dependencies.finale = finale_.get();
    dependencies.deckStore = world_.deckStore.get();
    dependencies.closeFollowerPanel = [this] { ++followerPanelCloses_; };
    dependencies.queue = world_.main.get();
    controller_ = OnboardingWindowController::create(std::move(dependencies));
    reseeds_ = runtime::NotificationCenter::defaultCenter().addObserver("VedArovizShouldReseed",
                                                                        [this](const auto&) { ++reseedPosts_; });
  }
  ~OnboardingWindowControllerTest() override {
    // The controller goes first, then the queue is drained: work still queued runs while the
    // world, the window system and the counters are all there, and finds the controller gone.
    controller_.reset();
    world_.settle();
  }

  // Shows the window and moves the flow to `step`.
  void showAt(OnboardingStep step) {
    // The settle between show() and the step change lets the work queued by showing finish first,
    // so the step change is decided on a window that has already reported its state.
    controller_->show();
    settle();
    enter(step);
  }
  void enter(OnboardingStep step) {
    // Sets the step directly instead of walking the flow. The controller reacts on the queue, so
    // nothing may be expected before the settle.
    coordinator_->setCurrentStep(step);
    settle();
  }
  void settle() { world_.main->runUntilIdle(); }
  void advance(double seconds) {
    // Moving the virtual clock makes timed work due; the settle then runs it.
    world_.clock->advance(runtime::durationFromSeconds(seconds));
    settle();
  }
  // The main window's state changes, reported as the window reports it.
  void setWindow(bool key, bool exposed) {
    // Both values are written before the single report, so the controller decides once on the
    // final pair and never sees a half-changed state.
    main()->key = key;
    main()->exposed = exposed;
    controller_->windowDidChangeState();
    settle();
  }
  void setActive(bool active) {
    platform_->setApplicationActive(active);
    settle();
  }

  // These three read back(), so they need a window of that kind to have been built; on an empty
  // vector the call is undefined. After a rebuild they name the new window, so a test that needs
  // the old one keeps its record beforehand.
  FakeRecord main() const { return system_->mains.back(); }
  FakeRecord backdrop() const { return system_->backdrops.back(); }
  FakeRecord accessory() const { return system_->accessories.back(); }

  testing::ScriptedSyncRuns runs_{"pandrel-onboarding-windows"};
  onboarding::testing::CoordinatorWorld world_;
  std::shared_ptr<FixedPlatformState> platform_ = std::make_shared<FixedPlatformState>();
  // Built from platform_, so it has to stay declared after it.
  ScopedPlatformState scopedPlatform_{platform_};
  std::shared_ptr<onboarding::OnboardingSyncFinale> finale_ = onboarding::OnboardingSyncFinale::create(world_.main);
  std::shared_ptr<FakeOnboardingWindowSystem> system_ = std::make_shared<FakeOnboardingWindowSystem>();
  std::shared_ptr<onboarding::OnboardingCoordinator> coordinator_;
  std::shared_ptr<OnboardingWindowController> controller_;
  int followerPanelCloses_ = 0;
  int reseedPosts_ = 0;
  runtime::Subscription reseeds_;
};

TEST(OnboardingWindowFrames, BackdropAccessoryAndPortal) {
  const Rect window{100, 50, 720, 488};
  const Rect screen{0, 0, 1600, 1000};
  const Rect primary{1600, 0, 1920, 1080};
  const Rect first{-1280, 0, 1280, 1024};
  struct Case {
    const char* name;
    std::optional<Rect> windowScreen, primaryScreen, firstScreen;
    Rect expected;
  };
  // The last row has no screen at all: x is 100 − 320 = −220, y is 50 − 240 = −190, the width 720
  // + 2 · 320 = 1360 and the height 488 + 2 · 240 = 968.
  const std::vector<Case> cases = {
      {"the window's screen", screen, primary, first, screen},
      {"no screen of its own: the primary", std::nullopt, primary, first, primary},
      {"no primary: the first", std::nullopt, std::nullopt, first, first},
      {"no screens: the window grown", std::nullopt, std::nullopt, std::nullopt, {-220, -190, 1360, 968}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(onboardingBackdropFrame(window, c.windowScreen, c.primaryScreen, c.firstScreen), c.expected);
  }
  // The accessory sticks out 130 on each side and 140 above, 460 high; it may start above the screen.
  EXPECT_EQ(onboardingAccessoryFrame(window), (Rect{-30, -90, 980, 460}));
  // The portal is the window in the backdrop's own space.
  EXPECT_EQ(onboardingPortalFrame(window, primary), (Rect{-1500, 50, 720, 488}));
  // The window's x minus the screen's, 1700 − 1600 = 100, and 300 − 0 = 300. In the check above
  // the window lies left of the primary screen, which gives 100 − 1600 = −1500: the portal is not
  // clamped to the backdrop.
  EXPECT_EQ(onboardingPortalFrame({1700, 300, 720, 488}, primary), (Rect{100, 300, 720, 488}));
}

TEST_F(OnboardingWindowControllerTest, VisibilityDecisionTable) {
  struct Case {
    const char* name;
    OnboardingStep step;
    bool active, key, exposed;
    bool finale;
    // The expected result, not an input.
    bool backdrop, accessory;
  };
  // After the step the columns read active, key, exposed, finale, then the expected backdrop and
  // accessory. The row "finale, application inactive, window visible" thus has neither activity
  // nor focus but an exposed window and a running finale, and expects the backdrop alone.
  const std::vector<Case> cases = {
      {"syncing, frontmost", OnboardingStep::syncing, true, true, true, false, true, false},
      {"warp preview, frontmost", OnboardingStep::warpPreview, true, true, true, false, true, false},
      {"syncing, application inactive", OnboardingStep::syncing, false, true, true, false, false, false},
      {"syncing, window not key", OnboardingStep::syncing, true, false, true, false, false, false},
      {"syncing, window covered", OnboardingStep::syncing, true, true, false, false, false, false},
      {"welcome, frontmost", OnboardingStep::welcome, true, true, true, false, false, false},
      {"finale, application inactive, window visible", OnboardingStep::ready, false, false, true, true, true, false},
      {"finale, window covered", OnboardingStep::ready, true, true, false, true, false, false},
      {"finale on syncing, frontmost", OnboardingStep::syncing, true, true, true, true, true, false},
      {"statistics, frontmost", OnboardingStep::messageStats, true, true, true, false, false, true},
      {"statistics during a finale, frontmost", OnboardingStep::messageStats, true, true, true, true, true, true},
      {"statistics, application inactive", OnboardingStep::messageStats, false, true, true, false, false, false},
      {"statistics, window not key", OnboardingStep::messageStats, true, false, true, false, false, false},
      {"statistics, window covered", OnboardingStep::messageStats, true, true, false, false, false, false},
  };
  controller_->show();
  settle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // From a state where neither shows.
    finale_->finish();
    // Welcome wants neither auxiliary window, but that is enough only because the finale was ended
    // first: a running one keeps the backdrop up on any step while the window is exposed.
    enter(OnboardingStep::welcome);
    setActive(true);
    setWindow(true, true);
    // Reading the record also relies on both auxiliary windows being built, still hidden, before
    // any step wants them.
    ASSERT_FALSE(backdrop()->visible);
    ASSERT_FALSE(accessory()->visible);

    if (c.finale) finale_->begin(false, [] {});
    // The application is still active and the window focused and exposed at this point, so a
    // syncing or statistics row first shows its window. The two calls below then have to take it
    // away again, which makes the negative rows test hiding too.
    enter(c.step);
    setActive(c.active);
    setWindow(c.key, c.exposed);
    EXPECT_EQ(backdrop()->visible, c.backdrop);
    EXPECT_EQ(accessory()->visible, c.accessory);
    if (c.backdrop) {
      EXPECT_EQ(backdrop()->alpha, 1.0);
    }
  }
  // All rows ran over the same three windows: hiding and showing again must not build new ones.
  EXPECT_EQ(system_->mains.size(), 1u);
  EXPECT_EQ(system_->backdrops.size(), 1u);
  EXPECT_EQ(system_->accessories.size(), 1u);
}

TEST_F(OnboardingWindowControllerTest, EachAppearanceOfTheStampsRaisesTheirTriggerAndAnimatesUnlessMotionIsReduced) {
  showAt(OnboardingStep::messageStats);
  ASSERT_TRUE(accessory()->visible);
  EXPECT_EQ(controller_->stampEntranceTrigger(), 1);
  // The pair is (trigger, animate). The first appearance raises the trigger from 0 to 1 and asks
  // for the animation.
  EXPECT_EQ(accessory()->stampContents.back(), std::make_pair(1, true));
  // The flag is already down again after it was handed over; left up, the next re-decision would
  // replay the entrance of stamps that are on screen.
  EXPECT_FALSE(controller_->shouldAnimateStampEntrance());

  // Re-decided while on screen: the same appearance, no animation.
  setWindow(true, true);
  EXPECT_EQ(controller_->stampEntranceTrigger(), 1);
  EXPECT_EQ(accessory()->stampContents.back(), std::make_pair(1, false));

  // Away and back: a new appearance.
  setActive(false);
  EXPECT_FALSE(accessory()->visible);
  setActive(true);
  EXPECT_TRUE(accessory()->visible);
  EXPECT_EQ(controller_->stampEntranceTrigger(), 2);
  EXPECT_EQ(accessory()->stampContents.back(), std::make_pair(2, true));
  EXPECT_FALSE(controller_->shouldAnimateStampEntrance());

  // With reduce motion the stamps appear without their entrance.
  platform_->setReduceMotion(true);
  // Losing the focus hides the stamps, so regaining it is a new appearance. The trigger still
  // rises from 2 to 3 under reduced motion; only the animate half of the pair changes.
  setWindow(false, true);
  setWindow(true, true);
  EXPECT_EQ(controller_->stampEntranceTrigger(), 3);
  EXPECT_EQ(accessory()->stampContents.back(), std::make_pair(3, false));
  EXPECT_FALSE(controller_->shouldAnimateStampEntrance());
  EXPECT_EQ(system_->accessories.size(), 1u);
}

TEST_F(OnboardingWindowControllerTest, TheBackdropEntranceRestartsOncePerEntryIntoATunnelStep) {
  showAt(OnboardingStep::messageStats);
  // The checks are relative to this value, so they do not depend on what showing the window did to
  // the counter.
  const int before = controller_->backdropEntranceTrigger();
  enter(OnboardingStep::syncing);
  ASSERT_TRUE(backdrop()->visible);
  EXPECT_EQ(controller_->backdropEntranceTrigger(), before + 1);
  EXPECT_EQ(backdrop()->trigger, before + 1);

  // Re-shows within the tunnel steps keep the running entrance.
  setActive(false);
  EXPECT_FALSE(backdrop()->visible);
  setActive(true);
  EXPECT_TRUE(backdrop()->visible);
  // Going from syncing to the preview stays within the tunnel steps, and so does showing the
  // window again; neither counts as an entry.
  enter(OnboardingStep::warpPreview);
  controller_->show();
  settle();
  EXPECT_EQ(controller_->backdropEntranceTrigger(), before + 1);

  // Entering again from another step restarts it once more.
  enter(OnboardingStep::ready);
  // Ready is not a tunnel step, so coming from it is a fresh entry and the count goes to before +
  // 2.
  enter(OnboardingStep::warpPreview);
  EXPECT_EQ(controller_->backdropEntranceTrigger(), before + 2);

  // A restart waits while a finale runs.
  enter(OnboardingStep::ready);
  finale_->begin(false, [] {});
  // This entry asks for a restart, but the finale owns the backdrop's content. The request is
  // kept, not dropped, which is why the count is unchanged here.
  enter(OnboardingStep::syncing);
  EXPECT_TRUE(backdrop()->visible);
  EXPECT_EQ(controller_->backdropEntranceTrigger(), before + 2);
  finale_->finish();
  settle();
  // The pending restart is taken when the finale ends, although the backdrop was on screen all
  // along and is not shown from hidden.
  EXPECT_EQ(controller_->backdropEntranceTrigger(), before + 3);
}

TEST_F(OnboardingWindowControllerTest, TheAuxiliaryWindowsFollowTheWindowExceptTheBackdropDuringAFinale) {
  showAt(OnboardingStep::syncing);
  ASSERT_TRUE(backdrop()->visible);
  EXPECT_EQ(backdrop()->frame, kScreen);
  // The portal equals the window's frame only because this screen starts at (0, 0).
  EXPECT_EQ(backdrop()->portal, kWindowFrame);
  EXPECT_EQ(accessory()->frame, onboardingAccessoryFrame(kWindowFrame));

  // A move within the screen: the portal follows, the backdrop's frame stays.
  main()->frame = {40, 20, 720, 488};
  // No settle follows: the layout has to happen within the call, so the auxiliary windows do not
  // trail behind a drag.
  controller_->windowDidMove();
  EXPECT_EQ(backdrop()->frame, kScreen);
  EXPECT_EQ(backdrop()->portal, (Rect{40, 20, 720, 488}));
  // 40 − 130 = −90 and 20 − 140 = −120. The accessory is hidden on this step and is moved all the
  // same, so it is in place when its step comes.
  EXPECT_EQ(accessory()->frame, (Rect{-90, -120, 980, 460}));
  // Reported again without a change: nothing is rebuilt or set.
  const int contents = backdrop()->contents;
  const int backdropFrames = backdrop()->frameSets;
  const int accessoryFrames = accessory()->frameSets;
  controller_->windowDidMove();
  EXPECT_EQ(backdrop()->contents, contents);
  EXPECT_EQ(backdrop()->frameSets, backdropFrames);
  EXPECT_EQ(accessory()->frameSets, accessoryFrames);

  // Dragged to another screen: the backdrop covers that one.
  const Rect second{1600, 0, 1920, 1080};
  main()->frame = {1700, 300, 720, 488};
  main()->screen = second;
  controller_->windowDidMove();
  EXPECT_EQ(backdrop()->frame, second);
  // The portal is relative to the new screen: 1700 − 1600 = 100.
  EXPECT_EQ(backdrop()->portal, (Rect{100, 300, 720, 488}));

  // While the finale runs the backdrop stays where it is; it catches up when the finale ends.
  finale_->begin(false, [] {});
  settle();
  main()->frame = {1800, 400, 720, 488};
  controller_->windowDidMove();
  // Still the portal from before the move; the accessory below is not bound by the finale and
  // follows at once.
  EXPECT_EQ(backdrop()->portal, (Rect{100, 300, 720, 488}));
  EXPECT_EQ(accessory()->frame, onboardingAccessoryFrame(main()->frame));
  finale_->finish();
  settle();
  // The end of the finale alone brings the layout up to date, without another move report: 1800 −
  // 1600 = 200 and 400 − 0 = 400.
  EXPECT_EQ(backdrop()->portal, (Rect{200, 400, 720, 488}));
}

TEST_F(OnboardingWindowControllerTest, WindowsNoLongerWantedGoToTheFadeWithTheirHold) {
  struct Case {
    const char* name;
    OnboardingStep step;
    std::optional<double> hold;
    bool accessory;
  };
  const std::vector<Case> cases = {
      {"backdrop without a hold", OnboardingStep::syncing, std::nullopt, false},
      {"backdrop held 0.4 s", OnboardingStep::syncing, 0.4, false},
      {"accessory without a hold", OnboardingStep::messageStats, std::nullopt, true},
      {"accessory held 0.4 s", OnboardingStep::messageStats, 0.4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    showAt(c.step);
    // A case without a hold leaves the application inactive, so the next one has to activate it
    // before its window can show.
    setActive(true);
    const FakeRecord window = c.accessory ? accessory() : backdrop();
    ASSERT_TRUE(window->visible);
    // The hold belongs to the step and has to be set before the window stops being wanted, because
    // the window takes its hold date along when it goes to the fade.
    if (c.hold) controller_->holdAuxiliaryFade(c.step, *c.hold);

    setActive(false);
    // Without a hold the window is gone at once, with no time advanced, and its opacity is back at
    // 1.
    if (!c.hold) {
      EXPECT_FALSE(window->visible);
      EXPECT_EQ(window->alpha, 1.0);
      continue;
    }
    // Halfway through the 0.4 s hold the opacity lies strictly between 0 and 1, so the fade is
    // spread over the hold and does not start after it.
    advance(0.2);
    EXPECT_TRUE(window->visible);
    EXPECT_GT(window->alpha, 0.0);
    EXPECT_LT(window->alpha, 1.0);
    if (c.accessory) {
      EXPECT_LT(controller_->auxiliaryFade().accessoryScale().get(), 1.0);
    }
    // 0.2 + 0.25 = 0.45 s, past the 0.4 s hold: the window is hidden and its opacity restored for
    // the next show.
    advance(0.25);
    EXPECT_FALSE(window->visible);
    EXPECT_EQ(window->alpha, 1.0);

    // Wanted again while fading: back to full opacity, and the fade leaves it on screen.
    setActive(true);
    // The first hold has run out by now, so a second fade needs a new one.
    controller_->holdAuxiliaryFade(c.step, 0.4);
    setActive(false);
    advance(0.2);
    ASSERT_LT(window->alpha, 1.0);
    setActive(true);
    EXPECT_EQ(window->alpha, 1.0);
    EXPECT_EQ(controller_->auxiliaryFade().accessoryScale().get(), 1.0);
    // 0.2 + 0.5 = 0.7 s is past the date the interrupted fade would have ended. A fade that was
    // not really called off would hide the window here.
    advance(0.5);
    EXPECT_TRUE(window->visible);
    EXPECT_EQ(window->alpha, 1.0);
    // Replaces this round's hold with one of no length before the next case starts.
    controller_->holdAuxiliaryFade(c.step, 0);
  }
}

TEST_F(OnboardingWindowControllerTest, CloseDuringASyncHidesEverythingAndTheNextShowBringsTheSameWindowBack) {
  showAt(OnboardingStep::syncing);
  ASSERT_TRUE(backdrop()->visible);
  runs_.beginRun();
  // A snapshot, so the check below counts only the closing caused by the close request.
  const int panelCloses = followerPanelCloses_;

  // The answer is false on both branches of the close rule; what differs is whether the windows
  // are hidden or the application is asked to quit. The hiding is checked without a settle, so it
  // must be done within the call and without a fade.
  EXPECT_FALSE(controller_->windowShouldClose());
  EXPECT_FALSE(main()->visible);
  EXPECT_FALSE(backdrop()->visible);
  EXPECT_FALSE(accessory()->visible);
  EXPECT_FALSE(main()->closed);
  EXPECT_EQ(followerPanelCloses_, panelCloses + 1);
  EXPECT_EQ(system_->terminations, 0);
  const int trigger = controller_->backdropEntranceTrigger();

  const int activations = system_->activations;
  const int reseeds = reseedPosts_;
  controller_->show();
  settle();
  EXPECT_EQ(system_->mains.size(), 1u);
  EXPECT_TRUE(main()->visible);
  EXPECT_TRUE(main()->key);
  EXPECT_EQ(system_->activations, activations + 1);
  EXPECT_EQ(reseedPosts_, reseeds + 1);
  EXPECT_TRUE(backdrop()->visible);
  // Being hidden by a close request does not leave the syncing step, so the tunnel comes back
  // without a new entrance.
  EXPECT_EQ(controller_->backdropEntranceTrigger(), trigger);
  EXPECT_EQ(coordinator_->currentStep().get(), OnboardingStep::syncing);

  // The run over, closing quits; the window itself is never closed this way.
  runs_.completeRun();
  EXPECT_FALSE(controller_->windowShouldClose());
  EXPECT_EQ(system_->terminations, 1);
  // The fake only counts the request to quit, so the window is expected to stay as it was: the
  // close rule neither hides nor closes it on this branch.
  EXPECT_TRUE(main()->visible);
  EXPECT_FALSE(main()->closed);
  runs_.settle();
}

TEST_F(OnboardingWindowControllerTest, FinishAndQuitTwiceTearsDownOnceAndQuitsOnce) {
  showAt(OnboardingStep::ready);
  controller_->finishAndQuit();
  controller_->finishAndQuit();
  EXPECT_TRUE(controller_->isFinishing);
  // Checked before the settle: the panel closes within the call, while the windows wait for the
  // queue's next turn.
  EXPECT_EQ(followerPanelCloses_, 1);
  EXPECT_FALSE(main()->closed);
  settle();
  EXPECT_TRUE(main()->closed);
  // The ready step shows neither auxiliary window, so this also proves that the teardown closes
  // hidden ones.
  EXPECT_TRUE(backdrop()->closed);
  EXPECT_TRUE(accessory()->closed);
  // With the delegate cleared, a report still queued for the closed window reaches nobody.
  EXPECT_EQ(main()->delegate, nullptr);
  EXPECT_EQ(controller_->mainWindow(), nullptr);
  EXPECT_EQ(system_->terminations, 1);
  EXPECT_FALSE(controller_->isFinishing);
  EXPECT_EQ(system_->mains.size(), 1u);
}

TEST_F(OnboardingWindowControllerTest, ShowWithADeviceOverAWindowBuildsANewOneThatBeginsTheInitialSync) {
  showAt(OnboardingStep::connectIPhone);
  // Kept because main() names the new window after the second show().
  const FakeRecord first = main();
  controller_->show("phone-7");
  settle();
  EXPECT_TRUE(first->closed);
  EXPECT_TRUE(system_->backdrops.front()->closed);
  EXPECT_TRUE(system_->accessories.front()->closed);
  ASSERT_EQ(system_->mains.size(), 2u);
  EXPECT_TRUE(main()->visible);
  // The delegate is one of several bases of the controller; the comparison converts the
  // controller's pointer to that base.
  EXPECT_EQ(main()->delegate, controller_.get());
  EXPECT_EQ(coordinator_->pairedIPhoneDeviceId().get(), std::optional<std::string>("phone-7"));
  // The step moved from connectIPhone without enter(): showing with a device id starts the sync by
  // itself.
  EXPECT_EQ(coordinator_->currentStep().get(), OnboardingStep::syncing);
  EXPECT_TRUE(backdrop()->visible);
  EXPECT_FALSE(backdrop()->closed);
}

TEST_F(OnboardingWindowControllerTest, TheWindowClosingOtherwiseTearsTheAuxiliaryWindowsDown) {
  showAt(OnboardingStep::syncing);
  // Called by hand, as the fake reports no closing. The controller must drop its window here, or
  // the next show() would bring back a closed one instead of building anew.
  controller_->windowWillClose();
  EXPECT_TRUE(backdrop()->closed);
  EXPECT_TRUE(accessory()->closed);
  EXPECT_EQ(controller_->mainWindow(), nullptr);
  // The next show builds everything anew, with the flow started again.
  controller_->show();
  settle();
  EXPECT_EQ(system_->mains.size(), 2u);
  EXPECT_EQ(system_->backdrops.size(), 2u);
  EXPECT_EQ(system_->accessories.size(), 2u);
  EXPECT_TRUE(main()->visible);
  enter(OnboardingStep::syncing);
  // backdrop() is now the second record, so this proves that the bindings drive the rebuilt
  // windows.
  EXPECT_TRUE(backdrop()->visible);
}

}  // namespace
}  // namespace pandrel::shell
