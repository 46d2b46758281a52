// Pointer input: hit testing, clicks, scrolling, the pan that follows the mouse, click-through.
#include <gtest/gtest.h>

#include "core/warp_gallery_test_support.h"

namespace pandrel::warp {
namespace {

using testing::numberedMessages;
using testing::stagedTile;
using testing::WarpGalleryHarness;

// An interactive gallery without messages whose tiles the test places itself; the scene has faded in.
WarpGalleryRendererState& interactive(WarpGalleryHarness& h, std::vector<WarpGalleryTile> tiles,
                                      bool transparent = false) {
  auto& state = h.make({}, transparent, true);
  // With an empty message pool, recycling and the entrance both return early, so frames neither
  // replace the staged tiles nor add to them.
  state.fields().tiles = std::move(tiles);
  // Hit testing multiplies each tile's visibility by the scene fade; near zero, no tile could be
  // hit.
  state.fields().currentSceneFade = 1;
  return state;
}

TEST(WarpPointerInputTest, HitTestFindsTheNearestVisibleTileOutsideThePortal) {
  struct Case {
    const char* what;
    std::vector<WarpGalleryTile> tiles;
    double nx, ny;
    std::optional<WarpRect> portal;
    std::optional<int> hit;
  };
  // Stages a centred tile whose birth fade is still running at the field time of 10 set below;
  // plain staged tiles were born at −1000 and are fully faded in.
  auto bornAt = [](float when) {
    auto t = stagedTile(0, 0, 3.0f);
    t.bornAtFieldTime = when;
    return t;
  };
  // A staged body has aspect 2.4 and height 0.2, so at depth 3 its half extents before projection
  // are 0.24 / 3 = 0.08 across and 0.1 / 3 = 0.033 up; the points straddle those edges. With the
  // usual smoothstep curve, a birth fade 0.2 s old stands near 0.09, under the 0.15 limit, and one
  // 0.4 s old near 0.30, above it.
  const Case cases[] = {
      {"centre tile", {stagedTile(0, 0, 3.0f)}, 0, 0, std::nullopt, 0},
      {"inside the half width", {stagedTile(0, 0, 3.0f)}, 0.11, 0.06, std::nullopt, 0},
      {"beyond the half width", {stagedTile(0, 0, 3.0f)}, 0.125, 0, std::nullopt, std::nullopt},
      {"beyond the half height", {stagedTile(0, 0, 3.0f)}, 0, 0.07, std::nullopt, std::nullopt},
      {"nearer of two, listed second", {stagedTile(0, 0, 5.0f), stagedTile(0, 0, 3.0f)}, 0, 0, std::nullopt, 1},
      {"nearer of two, listed first", {stagedTile(0, 0, 3.0f), stagedTile(0, 0, 5.0f)}, 0, 0, std::nullopt, 0},
      {"inside the portal", {stagedTile(0, 0, 3.0f)}, 0, 0, WarpRect{-0.1f, -0.1f, 0.1f, 0.1f}, std::nullopt},
      {"portal elsewhere", {stagedTile(0, 0, 3.0f)}, 0, 0, WarpRect{0.5f, 0.5f, 0.9f, 0.9f}, 0},
      {"newborn", {bornAt(10.0f)}, 0, 0, std::nullopt, std::nullopt},
      {"0.2 s into its birth fade", {bornAt(9.8f)}, 0, 0, std::nullopt, std::nullopt},
      {"0.4 s into its birth fade", {bornAt(9.6f)}, 0, 0, std::nullopt, 0},
      {"at the near end", {stagedTile(0, 0, 0.85f)}, 0, 0, std::nullopt, std::nullopt},
  };
  // Each case gets its own harness because a click that hits leaves the focus held, and the next
  // click would then be a release instead of a hit.
  for (const auto& c : cases) {
    WarpGalleryHarness h;
    auto& state = interactive(h, c.tiles);
    state.fields().fieldTime = 10.0f;
    state.portalExclusion = c.portal;
    const WarpPoint point = h.view->screenPointOfNormalized(c.nx, c.ny);
    EXPECT_EQ(state.hitTestTile(point), c.hit) << c.what;
    // The click repeats the hit test itself, so its result and the focused index must agree with
    // the direct query above.
    EXPECT_EQ(state.handleClick(point), c.hit.has_value()) << c.what;
    EXPECT_EQ(state.fields().focusedTile, c.hit) << c.what;
  }
}

TEST(WarpPointerInputTest, NoHitWithoutAVisibleWindowOrBounds) {
  struct Case {
    const char* what;
    std::function<void(FakeWarpGalleryView&)> change;
  };
  // The first two cases are turned away by the window checks, the last two by the size check that
  // guards the division by the bounds.
  const Case cases[] = {
      {"no window", [](FakeWarpGalleryView& v) { v.windowExists = false; }},
      {"hidden window", [](FakeWarpGalleryView& v) { v.windowVisible = false; }},
      {"zero width", [](FakeWarpGalleryView& v) { v.bounds.width = 0; }},
      {"negative height", [](FakeWarpGalleryView& v) { v.bounds.height = -5; }},
  };
  for (const auto& c : cases) {
    WarpGalleryHarness h;
    auto& state = interactive(h, {stagedTile(0, 0, 3.0f)});
    // The point is taken while the view is still intact, so only the change made afterwards can
    // cause the miss.
    const WarpPoint centre = h.view->screenPointOfNormalized(0, 0);
    c.change(*h.view);
    EXPECT_EQ(state.hitTestTile(centre), std::nullopt) << c.what;
    EXPECT_FALSE(state.handleClick(centre)) << c.what;
  }
  // The gallery holds the view weakly, so once the harness lets go of its pointer the lock fails
  // and the hit test finds nothing.
  WarpGalleryHarness h;
  auto& state = interactive(h, {stagedTile(0, 0, 3.0f)});
  const WarpPoint centre = h.view->screenPointOfNormalized(0, 0);
  h.view.reset();  // the view went away
  EXPECT_EQ(state.hitTestTile(centre), std::nullopt);
}

TEST(WarpPointerInputTest, ASecondClickReleasesTheFocusWhereverItLands) {
  WarpGalleryHarness h;
  auto& state = interactive(h, {stagedTile(0, 0, 3.0f)});
  const WarpPoint centre = h.view->screenPointOfNormalized(0, 0);
  // Moves time on after the gallery was made, so that a lastFrameTime equal to now shows that the
  // click stamped it.
  h.clock->advance(runtime::durationFromSeconds(5));
  EXPECT_TRUE(state.handleClick(centre));
  EXPECT_TRUE(state.fields().isFocusHeld);
  EXPECT_EQ(state.fields().lastFrameTime, h.now());
  EXPECT_FALSE(state.handleClick(centre));
  EXPECT_FALSE(state.fields().isFocusHeld);
  EXPECT_EQ(state.fields().focusedTile, 0);  // stays while the focus eases out
  // No step ran while the focus was held, so there is little to ease out here. Even from a full
  // focus the progress shrinks by 0.86 a step and drops below 0.02 after 26 steps, within the 40
  // allowed.
  for (int i = 0; i < 40 && state.fields().focusedTile; ++i) state.advanceSimulation(1.0f / 60, h.now());
  EXPECT_EQ(state.fields().focusedTile, std::nullopt);
  EXPECT_EQ(state.fields().focusProgress, 0.0f);
}

TEST(WarpPointerInputTest, ARestartedEntranceDropsTheFocusWithItsTiles) {
  WarpGalleryHarness h;
  auto& state = h.make(numberedMessages(5), false, true);
  state.fields().tiles = {stagedTile(0, 0, 3.0f)};
  state.fields().currentSceneFade = 1;
  ASSERT_TRUE(state.handleClick(h.view->screenPointOfNormalized(0, 0)));
  // Thirty steps bring the progress to 1 − 0.86^30, about 0.99, which all but stops the camera.
  for (int i = 0; i < 30; ++i) state.advanceSimulation(1.0f / 60, h.now());
  ASSERT_GT(state.fields().focusProgress, 0.9f);
  state.restartEntrance();
  EXPECT_EQ(state.fields().focusedTile, std::nullopt);
  EXPECT_FALSE(state.fields().isFocusHeld);
  const float camZ = state.fields().camZ;
  state.advanceSimulation(1.0f / 60, h.now());
  // Had the old progress of 0.99 survived the restart, one step would ease it only to about 0.85
  // and the camera would move at 0.15 of this distance.
  EXPECT_NEAR(state.fields().camZ - camZ, 0.72f / 60, 1e-6);  // the camera drifts at once
  // The entrance began one step ago: 1/60 s × 2.5 truncates to 0, plus 1 makes one tile due.
  ASSERT_EQ(state.fields().tiles.size(), 1u);
}

TEST(WarpPointerInputTest, ClicksDuringAFinaleAreIgnored) {
  WarpGalleryHarness h;
  auto& state = interactive(h, {stagedTile(0, 0, 3.0f)});
  const WarpPoint centre = h.view->screenPointOfNormalized(0, 0);
  ASSERT_TRUE(state.handleClick(centre));
  // While a finale runs, advanceSimulation returns before the focus easing, so beginFinale has to
  // drop the focus itself.
  state.beginFinale(WarpGalleryFinaleStyle::dissolve);
  EXPECT_FALSE(state.fields().isFocusHeld);
  EXPECT_FALSE(state.handleClick(centre));
  EXPECT_FALSE(state.fields().isFocusHeld);
  EXPECT_EQ(state.fields().focusedTile, std::nullopt);
}

TEST(WarpPointerInputTest, Scroll) {
  struct Case {
    const char* what;
    float delta;
    std::function<void(WarpGalleryHarness&)> setUp;
    float velocity;
  };
  // Velocity is delta × 0.011, limited to ±6.5. The remaining cases each meet one of the early
  // returns and must leave it at 0.
  const Case cases[] = {
      {"one notch", 100, [](WarpGalleryHarness&) {}, 1.1f},
      {"+1000 is clamped", 1000, [](WarpGalleryHarness&) {}, 6.5f},
      {"-1000 is clamped", -1000, [](WarpGalleryHarness&) {}, -6.5f},
      {"reduced motion", 1000, [](WarpGalleryHarness& h) { h.state->setPrefersReducedMotion(true); }, 0},
      {"in a finale", 1000, [](WarpGalleryHarness& h) { h.state->beginFinale(WarpGalleryFinaleStyle::hyperspace); }, 0},
      {"hidden window", 1000, [](WarpGalleryHarness& h) { h.view->windowVisible = false; }, 0},
      {"no window", 1000, [](WarpGalleryHarness& h) { h.view->windowExists = false; }, 0},
  };
  for (const auto& c : cases) {
    WarpGalleryHarness h;
    auto& state = interactive(h, {});
    c.setUp(h);
    const double before = state.fields().lastScrollTimestamp;
    state.applyScroll(c.delta);
    EXPECT_NEAR(state.fields().scrollVelocity, c.velocity, 1e-6) << c.what;
    // A refused scroll must leave the timestamp alone too, since a new one would hold back the
    // automatic drift.
    EXPECT_EQ(state.fields().lastScrollTimestamp == before, c.velocity == 0) << c.what;
  }
}

TEST(WarpPointerInputTest, PanTargetsFollowTheMouse) {
  struct Case {
    double x, y;  // in the view's own coordinates (800 x 600, y upward)
    float panX, panY;
  };
  // The point (600, 450) lies three quarters along both axes, which gives 0.2 × 0.5 = 0.1 each.
  // The point (1200, −50) lies outside the view and is clamped to the right and bottom limits.
  const Case cases[] = {{800, 600, 0.2f, 0.2f}, {400, 300, 0, 0}, {0, 0, -0.2f, -0.2f},
                        {1200, -50, 0.2f, -0.2f}, {600, 450, 0.1f, 0.1f}};
  for (const auto& c : cases) {
    WarpGalleryHarness h;
    auto& state = interactive(h, {});
    h.view->moveMouseInView({c.x, c.y});
    state.trackPointer();
    EXPECT_NEAR(state.fields().panTargetX, c.panX, 1e-6) << c.x << "," << c.y;
    EXPECT_NEAR(state.fields().panTargetY, c.panY, 1e-6) << c.x << "," << c.y;
  }

  WarpGalleryHarness h;
  auto& state = interactive(h, {});
  h.view->moveMouseInView({800, 600});
  h.step(1.0 / 60);  // frames track the pointer and ease the pan toward it
  // One frame closes 0.055 of the gap between the resting pan and its target of 0.2, which is
  // 0.011.
  EXPECT_NEAR(state.fields().panX, 0.2f * 0.055f, 1e-6);
  // Values given directly are scaled but not clamped, and y changes sign: 1.5 × −0.2 = −0.3.
  state.setPointer(WarpPoint{-0.5, 1.5});
  EXPECT_NEAR(state.fields().panTargetX, -0.1f, 1e-6);
  EXPECT_NEAR(state.fields().panTargetY, -0.3f, 1e-6);
  state.setPointer(std::nullopt);
  EXPECT_EQ(state.fields().panTargetX, 0.0f);
}

TEST(WarpPointerInputTest, ClickThroughFollowsTheHitTest) {
  WarpGalleryHarness h;
  auto& state = h.make({}, true, true);
  h.view->moveMouseInView({400, 300});  // centred: the pan stays at rest
  h.run(2.0);                           // the scene fades in
  // Placed after the run, during which the camera drifts up to 2 × 0.72 = 1.44, so the tile lies
  // roughly 1.6 ahead and not 3.
  state.fields().tiles = {stagedTile(0, 0, 3.0f)};
  const WarpPoint centre = h.view->screenPointOfNormalized(0, 0);
  const WarpPoint corner = h.view->screenPointOfNormalized(0.9, 0.9);

  h.view->mouse = corner;
  h.step(1.0 / 60);
  EXPECT_TRUE(h.view->ignoresMouse);
  const int changes = h.view->ignoresMouseChanges;
  h.step(1.0 / 60);
  EXPECT_EQ(h.view->ignoresMouseChanges, changes);  // already matching: left alone

  // The frames at the corner have eased the pan by only about 0.02 per axis, well inside the
  // tile's half height of 0.1, so the centre still hits it.
  h.view->mouse = centre;
  h.step(1.0 / 60);
  EXPECT_FALSE(h.view->ignoresMouse);

  // Click-through must switch on with the call itself, before another frame is drawn.
  state.beginFinale(WarpGalleryFinaleStyle::dissolve);
  EXPECT_TRUE(h.view->ignoresMouse);
  // Undone by hand to show that frames during the finale set it again, even with the mouse over
  // the tile.
  h.view->ignoresMouse = false;
  h.step(1.0 / 60);
  EXPECT_TRUE(h.view->ignoresMouse);  // a finale lets every click through
  EXPECT_FALSE(state.handleClick(centre));

  // Stopping after the finale must leave the view paused and the window still letting clicks
  // through.
  state.restoreFinaleLeftoversIfIdle();
  state.setAnimating(false);
  EXPECT_TRUE(h.view->ignoresMouse);
  EXPECT_TRUE(h.view->paused);
}

TEST(WarpPointerInputTest, OpaqueOrPassiveGalleriesLeaveTheWindowAlone) {
  for (bool transparent : {false, true}) {
    WarpGalleryHarness h;
    // The two flags are opposites, so each round has either transparency or input but not both,
    // and click-through must then stay untouched through frames, a finale and a stop.
    auto& state = h.make(numberedMessages(3), transparent, !transparent);
    h.run(1.0);
    state.beginFinale(WarpGalleryFinaleStyle::dissolve);
    state.setAnimating(false);
    EXPECT_EQ(h.view->ignoresMouseChanges, 0) << transparent;
  }
}

}  // namespace
}  // namespace pandrel::warp
