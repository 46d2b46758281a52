// The frame step: dt, the visibility gate, pauses and scene time, the background record.
#include <gtest/gtest.h>

#include "core/warp_gallery_test_support.h"

namespace pandrel::warp {
namespace {

using testing::numberedMessages;
using testing::WarpGalleryHarness;

TEST(WarpGalleryFrameTest, DtIsCappedAtAThirtiethOfASecond) {
  WarpGalleryHarness h;
  auto& state = h.make(numberedMessages(3));
  // A half-second gap counts as 1/30 s of field time, so a stall does not make the tiles leap
  // forward.
  h.step(0.5);
  EXPECT_EQ(state.fields().fieldTime, static_cast<float>(1.0 / 30.0));
  h.step(0.01);
  EXPECT_NEAR(state.fields().fieldTime, 1.0 / 30.0 + 0.01, 1e-6);
}

TEST(WarpGalleryFrameTest, HiddenOrCoveredWindowsDrawNothingAndKeepDtSmall) {
  struct Case {
    const char* what;
    bool exists, visible, exposed, drawn;
  };
  // A view without a window still draws, even though its visible and exposed flags are false;
  // those flags count just when a window exists.
  const Case cases[] = {{"shown", true, true, true, true},
                        {"hidden", true, false, true, false},
                        {"covered", true, true, false, false},
                        {"no window yet", false, false, false, true}};
  for (const auto& c : cases) {
    WarpGalleryHarness h;
    auto& state = h.make(numberedMessages(3));
    h.view->windowExists = c.exists;
    h.view->windowVisible = c.visible;
    h.view->windowExposed = c.exposed;
    EXPECT_EQ(h.step(5.0).drawn, c.drawn) << c.what;
    // The frame time is recorded even when nothing is drawn. Otherwise the first frame after the
    // window reappears would see the whole hidden period as its dt.
    EXPECT_EQ(state.fields().lastFrameTime, h.now()) << c.what;
    EXPECT_EQ(state.fields().tiles.empty(), !c.drawn) << c.what;
    h.view->windowExists = h.view->windowVisible = h.view->windowExposed = true;
    h.step(0.01);
    // A drawn first frame adds its capped 1/30 s, for about 0.0433 in total; a skipped one adds
    // nothing, leaving 0.01.
    EXPECT_NEAR(state.fields().fieldTime, (c.drawn ? 1.0 / 30.0 : 0.0) + 0.01, 1e-6) << c.what;
  }
}

TEST(WarpGalleryFrameTest, PausesAreLeftOutOfSceneTime) {
  WarpGalleryHarness h;
  auto& state = h.make(numberedMessages(3));
  h.run(0.5);
  const float before = state.sceneTime(h.now());
  state.setAnimating(false);
  EXPECT_TRUE(h.view->paused);
  h.clock->advance(runtime::durationFromSeconds(10));
  state.setAnimating(true);
  EXPECT_FALSE(h.view->paused);
  // The ten seconds spent paused must not show up, so scene time resumes where it stopped.
  EXPECT_NEAR(state.sceneTime(h.now()), before, 1e-4);
  const auto& frame = h.step(1.0 / 60);
  EXPECT_NEAR(frame.background.sceneTime, before + 1.0 / 60, 1e-4);
  EXPECT_LT(state.fields().currentSceneFade, 0.9f);  // still fading in, no jump

  // Losing and regaining active status pauses and resumes the view in the same way as
  // setAnimating().
  state.handleResignActive();
  EXPECT_TRUE(h.view->paused);
  state.handleBecomeActive();
  EXPECT_FALSE(h.view->paused);
}

TEST(WarpGalleryFrameTest, BackgroundRecordOnlyWithoutTransparency) {
  for (bool transparent : {false, true}) {
    WarpGalleryHarness h;
    h.make(numberedMessages(3), transparent);
    const auto& frame = h.step(1.0 / 60);
    EXPECT_EQ(frame.drawsBackground, !transparent);
    if (!transparent) {
      EXPECT_EQ(frame.background.drawableSize[0], 1600.0f);
      EXPECT_EQ(frame.background.drawableSize[1], 1200.0f);
      EXPECT_EQ(frame.background.one, 1.0f);
    }
  }
}

TEST(WarpGalleryFrameTest, AnEmptyDeckDrawsNothingUntilMessagesArrive) {
  WarpGalleryHarness h;
  auto& state = h.make({});
  h.run(3.0);
  EXPECT_TRUE(state.fields().tiles.empty());
  // The entrance time passed with no messages to show; the later update must still fill the field,
  // one tile for each of the four messages.
  state.updateMessages(numberedMessages(4));
  h.run(3.0);
  EXPECT_EQ(state.fields().tiles.size(), 4u);
  EXPECT_FALSE(h.step(1.0 / 60).drawList.empty());

  // A drawable with zero width gives an empty list even though the field has tiles.
  h.view->drawable = {0, 900};
  EXPECT_TRUE(h.step(1.0 / 60).drawList.empty());
}

}  // namespace
}  // namespace pandrel::warp
