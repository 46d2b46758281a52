// The finale: callbacks and their timing, speed, tile removal, dissolve, restore and frame rates.
#include <gtest/gtest.h>

#include <cmath>

#include "core/warp_gallery_test_support.h"

namespace pandrel::warp {
namespace {

using testing::numberedMessages;
using testing::WarpGalleryHarness;

struct CallbackLog {
  int flashes = 0, finishes = 0;
  float flashElapsed = 0, finishElapsed = 0;
  std::size_t tilesAtFinish = 0;
};

// The callbacks hold references, so `log` must outlive the state's use of them. They read
// finaleElapsed on delivery, which equals the time of the frame that queued them if the queue is
// run before the next frame.
void record(WarpGalleryRendererState& state, CallbackLog& log) {
  state.onFinaleFlashPoint = [&] {
    ++log.flashes;
    log.flashElapsed = state.fields().finaleElapsed;
  };
  state.onFinaleFinished = [&] {
    ++log.finishes;
    log.finishElapsed = state.fields().finaleElapsed;
    log.tilesAtFinish = state.fields().tiles.size();
  };
}

TEST(WarpFinaleTest, HyperspaceFlashesOnceAndFinishesOnceAtAnyFrameRate) {
  for (int fps : {60, 120}) {
    WarpGalleryHarness h;
    auto& state = h.make(numberedMessages(20));
    CallbackLog log;
    record(state, log);
    h.run(6.0);
    ASSERT_FALSE(state.fields().tiles.empty());
    state.beginFinale(WarpGalleryFinaleStyle::hyperspace);
    EXPECT_EQ(h.view->preferredFramesPerSecond, 120);
    // The clock, the frame and the queue are driven separately here, so the test can look between
    // the frame and the delivery of its callbacks.
    const double dt = 1.0 / fps;
    bool sawFlashRate = false;
    // Three seconds of frames is a limit for a finale that never finishes; the normal exit is the
    // break at about 1.8 s.
    for (int frame = 0; frame < fps * 3; ++frame) {
      const int delivered = log.flashes + log.finishes;
      h.clock->advance(runtime::durationFromSeconds(dt));
      state.frame();
      EXPECT_EQ(log.flashes + log.finishes, delivered) << "callbacks arrive after the frame, on the main queue";
      h.queue->runUntilIdle();
      if (log.flashes == 1 && !sawFlashRate) {
        EXPECT_EQ(h.view->preferredFramesPerSecond, 60);
        sawFlashRate = true;
      }
      if (log.finishes) break;
    }
    h.run(1.0);
    EXPECT_EQ(log.flashes, 1) << fps;
    EXPECT_EQ(log.finishes, 1) << fps;
    EXPECT_GE(log.flashElapsed, 1.45f);
    // An event fires on the first frame at or after its time, so it may be late by less than one
    // frame; the extra 1e-4 covers rounding in the summed steps.
    EXPECT_LT(log.flashElapsed, 1.45f + dt + 1e-4);
    EXPECT_GE(log.finishElapsed, 1.8000001f);
    EXPECT_LT(log.finishElapsed, 1.8f + dt + 1e-4);
    EXPECT_EQ(log.tilesAtFinish, 0u);
    EXPECT_EQ(state.fields().finaleFadeMultiplier, 0.0f);
  }
}

TEST(WarpFinaleTest, HyperspaceSpeedAtOneSecond) {
  WarpGalleryHarness h;
  auto& state = h.make({});
  state.beginFinale(WarpGalleryFinaleStyle::hyperspace);
  // Drives the simulation directly, with 100 steps of 0.01 s and a clock that stands still, so
  // elapsed time comes from dt alone.
  for (int i = 0; i < 100; ++i) state.advanceSimulation(0.01f, h.now());
  // The speed rises by 6.68 from 0.72 to 7.4 over 1.35 s. At one second the cubed ramp is about
  // 0.406, which gives 0.72 + 2.715 = 3.435.
  EXPECT_NEAR(state.fields().finaleSpeed, 0.72 + 6.68 * std::pow(1.0 / 1.35, 3), 1e-3);
  EXPECT_NEAR(state.fields().finaleSpeed, 3.44, 0.006);
  // With the ramp at 0.406, the smear's smoothstep input is about 0.8 and its strength about 0.89.
  EXPECT_GT(state.fields().finaleSmearStrength, 0.5f);
  EXPECT_GT(state.fields().finaleBloom, 0.0f);
}

TEST(WarpFinaleTest, HyperspaceRemovesPassedTilesWithoutReplacingThem) {
  WarpGalleryHarness h;
  auto& state = h.make(numberedMessages(10));
  auto& f = state.fields();
  // Ends the entrance so that the two tiles staged next are the whole field.
  f.entranceStartTime.reset();
  f.tiles = {testing::stagedTile(0, 0.5f, 0.9f, 0.2f, 240, 100, "near"), testing::stagedTile(0.5f, 0, 6.0f)};
  state.beginFinale(WarpGalleryFinaleStyle::hyperspace);
  const float nearBaseZ = f.tiles[0].baseZ;
  EXPECT_NEAR(nearBaseZ, 0.9f, 1e-6);  // already inside the tunnel: rebased in place
  bool removed = false;
  // The near tile has 0.449 to go before the limit. At the starting speed of 0.72 that takes fewer
  // than 75 frames, so 400 is ample.
  for (int frame = 0; frame < 400 && !removed; ++frame) {
    const float depthBefore = f.tiles[0].baseZ - f.camZ;
    EXPECT_GE(depthBefore, 0.451f);
    state.advanceSimulation(1.0f / 120, h.now());
    if (f.tiles.size() == 1) {
      removed = true;
      EXPECT_EQ(f.tiles[0].message.id, "staged");
      EXPECT_LT(nearBaseZ - f.camZ, 0.451f);
    }
  }
  EXPECT_TRUE(removed);
  // These extra frames would reveal a replacement tile. They still end well before 1.8 s, when the
  // finale clears the remaining tile.
  for (int frame = 0; frame < 30; ++frame) state.advanceSimulation(1.0f / 120, h.now());
  EXPECT_EQ(f.tiles.size(), 1u);
}

TEST(WarpFinaleTest, HyperspaceRebasesTilesOntoTheirWrappedPlace) {
  WarpGalleryHarness h;
  auto& state = h.make({});
  auto& f = state.fields();
  f.camZ = 20.0f;
  f.tiles = {testing::stagedTile(0, 0.5f, 3.0f)};  // raw depth −17: wrapped 9.34
  state.beginFinale(WarpGalleryFinaleStyle::hyperspace);
  // Compares depth relative to the camera, since this is what hyperspace draws from once wrapping
  // has stopped.
  EXPECT_NEAR(f.tiles[0].baseZ - f.camZ, warpWrappedDepth(3.0f - 20.0f), 1e-4);
  EXPECT_EQ(f.tiles[0].wrapIndex, 0);
}

TEST(WarpFinaleTest, DissolveFinishesAtOnePointFiveSecondsWithoutFlash) {
  WarpGalleryHarness h;
  auto& state = h.make(numberedMessages(6));
  CallbackLog log;
  record(state, log);
  h.run(4.0);
  const std::size_t tiles = state.fields().tiles.size();
  ASSERT_EQ(tiles, 6u);
  state.beginFinale(WarpGalleryFinaleStyle::dissolve);
  EXPECT_EQ(h.view->preferredFramesPerSecond, 60);
  state.beginFinale(WarpGalleryFinaleStyle::hyperspace);  // a second begin is ignored
  EXPECT_EQ(state.fields().finaleStyle, WarpGalleryFinaleStyle::dissolve);
  // Lands between the end of the fade and the finish at 1.5 s; the next 0.1 s crosses the finish.
  h.run(1.45);
  EXPECT_EQ(log.finishes, 0);
  EXPECT_EQ(state.fields().finaleFadeMultiplier, 0.0f);  // faded out by 1.4 s
  h.run(0.1);
  EXPECT_EQ(log.finishes, 1);
  EXPECT_GE(log.finishElapsed, 1.5f);
  // Dissolve hides tiles through the fade multiplier and, unlike hyperspace, does not clear them.
  EXPECT_EQ(log.tilesAtFinish, tiles);  // faded out, still in place
  EXPECT_EQ(log.flashes, 0);
  EXPECT_TRUE(state.hasPendingFinaleRestore());
}

TEST(WarpFinaleTest, RestoreRunsOnTheMainQueueAfterOnePointSixSeconds) {
  WarpGalleryHarness h;
  auto& state = h.make(numberedMessages(8));
  CallbackLog log;
  record(state, log);
  h.run(3.0);
  state.beginFinale(WarpGalleryFinaleStyle::hyperspace);
  while (!log.finishes) h.step(1.0 / 120);
  const double finishedAt = h.now();
  // Pausing also tests the restore's handling of a pause that began before it.
  state.setAnimating(false);  // no frames: only the queued restore moves the gallery
  // 1.59 s is just short of the 1.6 s delay, and the further 0.02 s takes the clock 0.01 s past
  // it.
  h.clock->advance(runtime::durationFromSeconds(1.59));
  EXPECT_TRUE(state.finaleRuns());
  h.clock->advance(runtime::durationFromSeconds(0.02));
  EXPECT_FALSE(state.finaleRuns());
  EXPECT_FALSE(state.hasPendingFinaleRestore());
  EXPECT_EQ(state.fields().camZ, 0.0f);
  EXPECT_TRUE(state.fields().tiles.empty());
  EXPECT_NEAR(state.fields().startTime, finishedAt + 1.6, 1e-3);
  EXPECT_EQ(h.view->preferredFramesPerSecond, 60);

  state.setAnimating(true);
  const auto& frame = h.step(1.0 / 60);
  // The entrance begins again with a single tile on its first frame.
  EXPECT_EQ(state.fields().tiles.size(), 1u);
  EXPECT_LT(state.fields().currentSceneFade, 0.01f);  // the scene fades in again from 0
  // The 0.01 s between the restore and resuming was spent paused, so it is left out and scene time
  // is exactly one frame.
  EXPECT_NEAR(frame.background.sceneTime, 1.0 / 60, 1e-3);
}

TEST(WarpFinaleTest, LeftoversRestoredAtOnceAndTheScheduledRestoreNeverRuns) {
  WarpGalleryHarness h;
  auto& state = h.make(numberedMessages(8));
  CallbackLog log;
  record(state, log);
  h.run(3.0);
  state.restoreFinaleLeftoversIfIdle();  // idle: nothing happens
  EXPECT_EQ(state.fields().tiles.size(), 8u);

  state.beginFinale(WarpGalleryFinaleStyle::hyperspace);
  while (!log.finishes) h.step(1.0 / 120);
  h.run(0.5);
  ASSERT_TRUE(state.finaleRuns());
  // Other timers may be pending, so the count is compared with this one and not with zero.
  const std::size_t timers = h.clock->pendingTimerCount();
  state.restoreFinaleLeftoversIfIdle();
  EXPECT_FALSE(state.finaleRuns());
  EXPECT_EQ(h.clock->pendingTimerCount(), timers - 1);  // the scheduled restore is gone
  EXPECT_EQ(state.fields().camZ, 0.0f);
  h.step(1.0 / 60);
  EXPECT_EQ(state.fields().tiles.size(), 1u);
  // One assignment so far: the restart reset the counter and the single new tile raised it.
  const int generation = state.fields().assignmentGeneration;
  EXPECT_EQ(generation, 1);  // the history started over
  h.run(2.0);
  EXPECT_EQ(state.fields().tiles.size(), 6u);
}

TEST(WarpFinaleTest, FrameRateStaysAt120InHyperspaceEvenWithReducedMotion) {
  WarpGalleryHarness h;
  auto& state = h.make(numberedMessages(4));
  state.beginFinale(WarpGalleryFinaleStyle::hyperspace);
  EXPECT_EQ(h.view->preferredFramesPerSecond, 120);
  state.setPrefersReducedMotion(true);
  EXPECT_EQ(h.view->preferredFramesPerSecond, 120);
  // Ends the finale early, before its finish was reported. The reduced-motion setting made
  // meanwhile was kept, and now brings the rate down to 30.
  state.restoreFinaleLeftoversIfIdle();
  EXPECT_EQ(h.view->preferredFramesPerSecond, 30);
}

TEST(WarpFinaleTest, EntranceRestartAndNewMessagesWaitForTheRestore) {
  WarpGalleryHarness h;
  auto& state = h.make(numberedMessages(4));
  h.run(3.0);
  state.beginFinale(WarpGalleryFinaleStyle::dissolve);
  // Restarting the entrance would empty the field in the middle of the fade, so the call must
  // leave the four tiles alone.
  state.restartEntrance();
  EXPECT_EQ(state.fields().tiles.size(), 4u);
  state.updateMessages(numberedMessages(9));
  EXPECT_EQ(state.fields().messagePool.size(), 9u);  // stored, but no top-up
  EXPECT_EQ(state.fields().tiles.size(), 4u);
}

TEST(WarpFinaleTest, AStateGoneBeforeTheRestoreLeavesTheQueuedWorkHarmless) {
  WarpGalleryHarness h;
  auto& state = h.make(numberedMessages(4));
  h.run(2.0);
  state.beginFinale(WarpGalleryFinaleStyle::dissolve);
  // Just past the finish at 1.5 s, so the restore is queued with about 1.5 s left to wait.
  h.run(1.6);
  ASSERT_TRUE(state.hasPendingFinaleRestore());
  h.state.reset();
  // Moves the clock past the due time; work that still used the destroyed state would touch freed
  // memory here.
  h.clock->advance(runtime::durationFromSeconds(2.0));
  EXPECT_EQ(h.clock->pendingTimerCount(), 0u);
}

}  // namespace
}  // namespace pandrel::warp
