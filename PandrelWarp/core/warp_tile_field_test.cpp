// The tile field: fair selection, the entrance, top-up, recycling and the camera's motion.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "core/warp_gallery_test_support.h"

namespace pandrel::warp {
namespace {

using testing::numberedMessages;
using testing::WarpGalleryHarness;

std::vector<std::string> ids(const std::vector<WarpGalleryTile>& tiles) {
  std::vector<std::string> out;
  for (const auto& t : tiles) out.push_back(t.message.id);
  return out;
}

// Four choices from three messages force one repeat: unshown messages go first, then m0 comes back
// as the one shown longest ago. The cursor ends at 1, one past the index last chosen, and the
// generation counts all four choices.
TEST(WarpTileFieldTest, SelectionShowsEveryMessageBeforeRepeatingTheOldest) {
  WarpGalleryHarness h;
  auto& state = h.make(numberedMessages(3));
  std::vector<std::string> chosen;
  for (int i = 0; i < 4; ++i) chosen.push_back(state.nextMessageForSlot()->id);
  EXPECT_EQ(chosen, (std::vector<std::string>{"m0", "m1", "m2", "m0"}));
  EXPECT_EQ(state.fields().assignmentGeneration, 4);
  EXPECT_EQ(state.fields().assignmentCounts.at("m0"), 2);
  EXPECT_EQ(state.fields().nextMessageCursor, 1);
}

TEST(WarpTileFieldTest, RecentWindow) {
  struct Case {
    int messages, tiles, window;
  };
  // The windows agree with a fifth of the messages, capped by the tile count and never below 20.
  // For 150 and 44 a fifth, 30, stands; for 150 and 10 the cap gives 10 and the floor lifts it to
  // 20; for 400 and 44 the cap cuts 80 to 44.
  const Case cases[] = {{150, 44, 30}, {150, 10, 20}, {99, 44, 20}, {100, 19, 20}, {100, 20, 20}, {400, 44, 44}};
  for (const auto& c : cases) {
    EXPECT_EQ(WarpGalleryRendererState::recentWindow(c.messages, c.tiles), c.window) << c.messages << "/" << c.tiles;
  }
}

// The failed choice still raises m0's count, and selection moves on to m1 in the very next frame.
// Without the count m0 would keep looking unshown and could be chosen again and again.
TEST(WarpTileFieldTest, AChoiceWhoseImagesFailStillCounts) {
  WarpGalleryHarness h;
  h.withoutImages = {"m0"};
  auto& state = h.make(numberedMessages(3));
  h.step(1.0 / 60);
  EXPECT_TRUE(state.fields().tiles.empty());  // the first slot chose m0 and gave up
  EXPECT_EQ(state.fields().assignmentCounts.at("m0"), 1);
  h.step(1.0 / 60);
  EXPECT_EQ(ids(state.fields().tiles), (std::vector<std::string>{"m1"}));
  EXPECT_FALSE(state.textureCache().contains("m0"));
}

TEST(WarpTileFieldTest, SameListOrOnlyBlanksChangeNothing) {
  WarpGalleryHarness h;
  auto messages = numberedMessages(3);
  auto& state = h.make(messages);
  h.run(2.0);
  ASSERT_EQ(state.fields().tiles.size(), 3u);
  const auto before = ids(state.fields().tiles);
  const int generation = state.fields().assignmentGeneration;

  auto withBlank = messages;
  // The blank goes between m0 and m1, so the pool matches only if filtering keeps the others in
  // order.
  withBlank.insert(withBlank.begin() + 1, WarpTunnelMessage{"blank", " \t\n", false, {}, {}, {}});
  auto blanks = numberedMessages(2, "b");
  for (auto& m : blanks) m.text = "  \n";
  // Without their blanks, the first two updates equal the current pool and the last two are empty;
  // an empty result keeps the old pool instead of clearing it. The unchanged generation shows that
  // no new choice was made.
  for (const auto& update : {messages, withBlank, blanks, std::vector<WarpTunnelMessage>{}}) {
    state.updateMessages(update);
    EXPECT_EQ(state.fields().messagePool, messages);
    EXPECT_EQ(ids(state.fields().tiles), before);
    EXPECT_EQ(state.fields().assignmentGeneration, generation);
  }
}

TEST(WarpTileFieldTest, NewMessagesTopUpNearTheFarEnd) {
  WarpGalleryHarness h;
  auto& state = h.make(numberedMessages(3));
  h.run(2.0);
  ASSERT_EQ(state.fields().tiles.size(), 3u);
  // Once the entrance is over, an update fills the free slots within the call itself: no step runs
  // before the size check below.
  ASSERT_FALSE(state.fields().entranceStartTime.has_value());

  state.updateMessages(numberedMessages(7));
  const auto& tiles = state.fields().tiles;
  ASSERT_EQ(tiles.size(), 7u);
  for (std::size_t i = 3; i < tiles.size(); ++i) {
    const float depth = tiles[i].baseZ - state.fields().camZ;
    EXPECT_GE(depth, 9.2f - 1e-5f);
    EXPECT_LE(depth, 9.6f + 1e-5f);
    EXPECT_EQ(tiles[i].bornAtFieldTime, -1000.0f);
  }
  // The history survived the pool change: the new messages were the never-shown ones.
  EXPECT_EQ(ids(tiles), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6"}));
}

TEST(WarpTileFieldTest, EntranceAddsOneTileAtOnceThenTwoAndAHalfPerSecond) {
  WarpGalleryHarness h;
  auto& state = h.make(numberedMessages(10));
  const auto& f = state.fields();
  std::vector<std::size_t> counts;
  for (int frame = 1; frame <= 60; ++frame) {
    const std::size_t before = f.tiles.size();
    h.step(1.0 / 60);
    for (std::size_t i = before; i < f.tiles.size(); ++i) {
      const WarpGalleryTile& tile = f.tiles[i];
      EXPECT_GE(tile.baseZ - f.camZ, 8.2f - 1e-4f);  // made near the far end
      EXPECT_LE(tile.baseZ - f.camZ, 9.42f + 1e-4f);
      EXPECT_EQ(tile.bornAtFieldTime, f.fieldTime);
      const float r2 = tile.nx * tile.nx + tile.ny * tile.ny;
      EXPECT_GE(r2, 0.25f * 0.25f - 1e-5f);  // outside the centre hole, inside the disc
      EXPECT_LE(r2, 1.0f + 1e-5f);
      EXPECT_GE(tile.worldHeight, 0.145f);
      EXPECT_LE(tile.worldHeight, 0.315f);
    }
    // At 2.5 tiles a second after the first, half a second gives 1 + floor(1.25) = 2 tiles and one
    // second gives 1 + floor(2.5) = 3.
    if (frame == 1 || frame == 30 || frame == 60) counts.push_back(f.tiles.size());
  }
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2, 3}));  // at once, 0.5 s, 1 s
  // The tenth tile is due after 9 / 2.5 = 3.6 s, so five seconds in all fill the field, which also
  // clears the start time.
  h.run(4.0);
  EXPECT_EQ(f.tiles.size(), 10u);
  EXPECT_FALSE(f.entranceStartTime.has_value());
}

TEST(WarpTileFieldTest, HoldingSlowsTheCameraByNinetyPercentAFrameAndStopsIt) {
  WarpGalleryHarness h;
  auto& state = h.make({});
  auto& f = state.fields();
  const float dt = 1.0f / 60;
  const double now = h.now();
  state.setHeld(true);
  for (int n = 1; n <= 52; ++n) {
    const float before = f.camZ;
    state.advanceSimulation(dt, now);
    // Free drift covers 0.012 units a frame, so the quotient is the share of motion left, 0.9 to
    // the power n. At n = 50 that is about 0.00515 and the camera still moves; at n = 51 it would
    // be 0.00464, and the hold jumps to exactly 1.
    const float motion = (f.camZ - before) / (dt * 0.72f);
    if (n < 51) {
      EXPECT_NEAR(motion, std::pow(0.9, n), 2e-4) << n;
      EXPECT_LT(f.holdProgress, 1.0f) << n;
    } else {
      EXPECT_EQ(f.holdProgress, 1.0f) << n;
      EXPECT_EQ(f.camZ, before) << n;
    }
  }

  // Scrolling while a hold builds up: the velocity is zeroed from the 7th frame on.
  state.setHeld(false);
  for (int i = 0; i < 200; ++i) state.advanceSimulation(dt, now);
  ASSERT_EQ(f.holdProgress, 0.0f);
  state.setHeld(true);
  for (int n = 1; n <= 8; ++n) {
    // Velocity is set back to 1 before each frame, so each result is one frame's factor. The
    // motion left is 0.9^6 = 0.53 on the sixth frame and 0.9^7 = 0.48 on the seventh, so the cut
    // comes about halfway into the hold.
    f.scrollVelocity = 1.0f;
    state.advanceSimulation(dt, now);
    EXPECT_EQ(f.scrollVelocity, n < 7 ? 0.9f : 0.0f) << n;
  }

  state.setHeld(false);
  for (int i = 0; i < 100; ++i) state.advanceSimulation(dt, now);
  const float before = f.camZ;
  state.advanceSimulation(dt, now);
  EXPECT_NEAR(f.camZ - before, dt * 0.72f, 1e-5);
}

TEST(WarpTileFieldTest, ReducedMotionNeverMovesTheCameraYetFillsTheEntrance) {
  WarpGalleryHarness h;
  auto& state = h.make(numberedMessages(12), false, true);
  state.setPrefersReducedMotion(true);
  EXPECT_EQ(h.view->preferredFramesPerSecond, 30);
  state.applyScroll(500);
  h.view->moveMouseInView({800, 600});
  // The twelfth tile is due after 11 / 2.5 = 4.4 s, well inside this run. A drift of 0.72 a second
  // would carry the camera 14.4 units in 20 s and recycle tiles, adding choices beyond the twelve.
  h.run(20.0);
  const auto& f = state.fields();
  EXPECT_EQ(f.camZ, 0.0f);
  EXPECT_EQ(f.tiles.size(), 12u);
  EXPECT_EQ(f.panTargetX, 0.0f);
  EXPECT_EQ(f.scrollVelocity, 0.0f);
  for (const auto& tile : f.tiles) EXPECT_EQ(tile.wrapIndex, 0);
  EXPECT_EQ(f.assignmentGeneration, 12);
}

TEST(WarpTileFieldTest, DriftReturnsOverTwoPointSixSecondsAfterAScroll) {
  WarpGalleryHarness h;
  auto& state = h.make({}, false, true);
  auto& f = state.fields();
  const float dt = 1.0f / 60;
  state.applyScroll(100);
  EXPECT_NEAR(f.scrollVelocity, 1.1f, 1e-6);
  const double scrolledAt = f.lastScrollTimestamp;
  EXPECT_EQ(scrolledAt, h.now());
  struct Case {
    double after;
    float drift;
  };
  // Drift eases back as t * t * (3 - 2t), where t is the elapsed time over 2.6 s, held at 1
  // afterwards. At 0.65 s t is 0.25, which gives 0.0625 * 2.5 = 0.15625 of the full 0.72.
  const Case cases[] = {{0, 0}, {0.65, 0.72f * 0.15625f}, {1.3, 0.36f}, {2.6, 0.72f}, {10, 0.72f}};
  for (const auto& c : cases) {
    f.scrollVelocity = 0;
    const float before = f.camZ;
    state.advanceSimulation(dt, scrolledAt + c.after);
    EXPECT_NEAR((f.camZ - before) / dt, c.drift, 1e-4) << c.after;
  }
}

TEST(WarpTileFieldTest, WrappedTilesGetANewPlaceAndMessage) {
  WarpGalleryHarness h;
  WarpGalleryProfile profile = WarpGalleryProfile::standard();
  // Five slots for eight messages leave three messages unshown, so a recycled tile has a different
  // one to take.
  profile.slotCount = 5;
  auto& state = h.make(numberedMessages(8), false, false, profile);
  h.run(3.0);
  auto& f = state.fields();
  ASSERT_EQ(f.tiles.size(), 5u);
  // A copy, not a reference, because the wrap rewrites this slot in place.
  const WarpGalleryTile first = f.tiles[0];
  // Move the camera past the first tile's near end: it wraps once.
  f.camZ = first.baseZ - 0.81f;
  state.advanceSimulation(0, h.now());
  const WarpGalleryTile& wrapped = f.tiles[0];
  EXPECT_EQ(wrapped.wrapIndex, first.wrapIndex - 1);
  EXPECT_EQ(wrapped.baseZ, first.baseZ);
  EXPECT_EQ(wrapped.bornAtFieldTime, first.bornAtFieldTime);
  EXPECT_NE(wrapped.message.id, first.message.id);
  EXPECT_NE(wrapped.nx, first.nx);
}

}  // namespace
}  // namespace pandrel::warp

namespace pandrel::warp {
namespace {

// Returns the same word every time.
class ConstantRandom final : public WarpRandomSource {
 public:
  explicit ConstantRandom(std::uint64_t word) : word_(word) {}
  std::uint64_t next64() override { return word_; }

 private:
  std::uint64_t word_;
};

TEST(WarpRandomTest, UniformDrawsReachTheirEndsExceptAnOpenOne) {
  ConstantRandom lowest(0), highest(~std::uint64_t{0}), middle(std::uint64_t{1} << 63);
  EXPECT_EQ(warpUniformClosed(lowest, 0.84f, 0.98f), 0.84f);
  EXPECT_EQ(warpUniformClosed(highest, 0.84f, 0.98f), 0.98f);
  EXPECT_NEAR(warpUniformClosed(middle, -1.0f, 1.0f), 0.0f, 1e-6);
  EXPECT_EQ(warpUniformHalfOpen(lowest, 0.0f, 6.283185f), 0.0f);
  // A fraction just under 1 can round up to 1 as a float, so the open end is tried with the
  // largest word.
  EXPECT_LT(warpUniformHalfOpen(highest, 0.0f, 6.283185f), 6.283185f);

  SecureWarpRandomSource secure;
  std::set<std::uint64_t> words;
  for (int i = 0; i < 100; ++i) words.insert(secure.next64());
  EXPECT_EQ(words.size(), 100u);  // crosses several refills of its buffer
}

TEST(WarpRandomTest, PlacementStaysInsideItsRanges) {
  struct Case {
    std::uint64_t word;
    float radius, worldHeight, bias, rollBias;
  };
  const Case cases[] = {{0, 0.25f, 0.145f, 0.4f, -1.0f}, {~std::uint64_t{0}, 1.0f, 0.315f, 1.0f, 1.0f}};
  for (const auto& c : cases) {
    auto clock = std::make_shared<runtime::VirtualClock>();
    WarpGalleryRendererState state({}, {}, false, false, WarpGalleryProfile::standard(), nullptr,
                                   std::make_shared<RecordingWarpTextureFactory>(),
                                   std::make_shared<runtime::ManualQueue>(clock), std::make_shared<ConstantRandom>(c.word));
    WarpGalleryTile tile;
    state.randomizePlacement(tile);
    // The distance from the centre is compared, not nx and ny, so the case holds whatever
    // direction the word gives.
    EXPECT_NEAR(std::hypot(tile.nx, tile.ny), c.radius, 1e-6);
    EXPECT_EQ(tile.worldHeight, c.worldHeight);
    EXPECT_EQ(tile.yawBias, c.bias);
    EXPECT_EQ(tile.pitchBias, c.bias);
    EXPECT_EQ(tile.rollBias, c.rollBias);
  }
}

}  // namespace
}  // namespace pandrel::warp
