// The texture cache and prewarming.
#include <gtest/gtest.h>

#include "core/warp_gallery_test_support.h"

namespace pandrel::warp {
namespace {

using testing::numberedMessages;
using testing::WarpGalleryHarness;

// Joins a cache to invented images, a recording factory and a hand-driven clock, so that tests can
// count requests and control time.
struct CacheRig {
  std::vector<std::string> imageCalls;
  std::set<std::string> withoutImages;
  std::shared_ptr<RecordingWarpTextureFactory> factory = std::make_shared<RecordingWarpTextureFactory>();
  runtime::VirtualClock clock;

  WarpBubbleTextureCache cache(int cap) {
    // The image function captures `this`, so the rig must outlive the cache and stay where it is.
    return WarpBubbleTextureCache(
        cap,
        [this](const WarpTunnelMessage& m) -> std::optional<WarpBubbleImages> {
          // Recorded before the refusal below, so failed requests count as well.
          imageCalls.push_back(m.id);
          if (withoutImages.count(m.id)) return std::nullopt;
          // The heights differ so that a test can make the factory refuse just the body or just
          // the text.
          return WarpBubbleImages{std::make_shared<WarpBitmap>(300, 120), std::make_shared<WarpBitmap>(300, 60)};
        },
        factory);
  }
};

// Returns ids in pool order, not in the order they were cached.
std::vector<std::string> cachedPositions(const WarpBubbleTextureCache& cache, const std::vector<WarpTunnelMessage>& pool) {
  std::vector<std::string> out;
  for (const auto& m : pool) {
    if (cache.contains(m.id)) out.push_back(m.id);
  }
  return out;
}

TEST(WarpBubbleTexturesTest, CacheEvictsFirstInFirstOut) {
  CacheRig rig;
  auto cache = rig.cache(2);
  const auto m = numberedMessages(3);  // a, b, c = m0, m1, m2
  for (const auto& message : m) ASSERT_TRUE(cache.asset(message));
  // Inserting m2 took the count to 3, which evicted m0.
  EXPECT_EQ(cache.cacheOrder(), (std::vector<std::string>{"m1", "m2"}));
  ASSERT_TRUE(cache.asset(m[1]));  // a hit does not refresh
  // Making m0 again evicts m1, the oldest insertion in spite of the hit just before.
  ASSERT_TRUE(cache.asset(m[0]));
  EXPECT_EQ(cache.cacheOrder(), (std::vector<std::string>{"m2", "m0"}));
  EXPECT_FALSE(cache.contains("m1"));
  EXPECT_EQ(rig.imageCalls, (std::vector<std::string>{"m0", "m1", "m2", "m0"}));
}

TEST(WarpBubbleTexturesTest, OneImageCallPerMessageAndSizesFromTheBitmaps) {
  CacheRig rig;
  auto cache = rig.cache(160);
  const auto m = numberedMessages(1);
  const auto first = cache.asset(m[0]);
  const auto second = cache.asset(m[0]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(rig.imageCalls.size(), 1u);
  EXPECT_EQ(rig.factory->requests.size(), 2u);  // body, then text
  // The same texture object comes back, not an equal one made anew.
  EXPECT_EQ(first->body.texture, second->body.texture);
  EXPECT_EQ(first->body.textureSize, (WarpSize{300, 120}));
  EXPECT_EQ(first->text.textureSize, (WarpSize{300, 60}));
}

TEST(WarpBubbleTexturesTest, FailuresAreNotCached) {
  struct Case {
    const char* what;
    bool noImages;
    int failingHeight;  // the factory refuses bitmaps of this height
  };
  // Bitmaps are at least 1 pixel high, so a failing height of 0 refuses none.
  const Case cases[] = {{"no images", true, 0}, {"body upload fails", false, 120}, {"text upload fails", false, 60}};
  for (const auto& c : cases) {
    CacheRig rig;
    if (c.noImages) rig.withoutImages = {"m0"};
    rig.factory->fails = [&](const WarpBitmap& b) { return b.height() == c.failingHeight; };
    auto cache = rig.cache(160);
    EXPECT_FALSE(cache.asset(numberedMessages(1)[0])) << c.what;
    EXPECT_EQ(cache.size(), 0u) << c.what;
    EXPECT_FALSE(cache.asset(numberedMessages(1)[0])) << c.what;
    // Two calls show that the failure was not remembered; a stored one would have left a single
    // call.
    EXPECT_EQ(rig.imageCalls.size(), 2u) << c.what << ": asked again next time";
  }
}

TEST(WarpBubbleTexturesTest, PrewarmMakesAtMostFourAFrameAheadOfTheCursor) {
  CacheRig rig;
  auto cache = rig.cache(160);
  const auto pool = numberedMessages(10);
  EXPECT_EQ(cache.prewarm(pool, 0, 96, rig.clock), 4);
  EXPECT_EQ(cachedPositions(cache, pool), (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
  // Cached messages cost no upload, so the four made here are m4 to m7.
  EXPECT_EQ(cache.prewarm(pool, 1, 96, rig.clock), 4);  // passes over m1 to m3
  EXPECT_EQ(cachedPositions(cache, pool), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7"}));
  // The budget is min(10, 96) = 10 messages, so the walk ends after one lap with only two made.
  EXPECT_EQ(cache.prewarm(pool, 7, 96, rig.clock), 2);  // m8, m9, then wraps onto cached ones
  EXPECT_EQ(cache.prewarm(pool, 0, 96, rig.clock), 0);
  EXPECT_EQ(cache.prewarm(pool, 0, 0, rig.clock), 0);
  EXPECT_EQ(cache.prewarm({}, 0, 96, rig.clock), 0);
}

TEST(WarpBubbleTexturesTest, PrewarmLooksNoFurtherThanItsCap) {
  CacheRig rig;
  auto cache = rig.cache(160);
  const auto pool = numberedMessages(10);
  // Looks at positions 8, 9 and 0. The wrap is why m0 is cached, and it comes first below because
  // the helper follows pool order.
  EXPECT_EQ(cache.prewarm(pool, 8, 3, rig.clock), 3);
  EXPECT_EQ(cachedPositions(cache, pool), (std::vector<std::string>{"m0", "m8", "m9"}));
}

TEST(WarpBubbleTexturesTest, PrewarmSkipsFailuresAndCountsThem) {
  CacheRig rig;
  rig.withoutImages = {"m1"};
  auto cache = rig.cache(160);
  const auto pool = numberedMessages(10);
  // m1 fails but uses one of the four tries, so the walk stops at m3 with three messages cached.
  EXPECT_EQ(cache.prewarm(pool, 0, 96, rig.clock), 4);
  EXPECT_EQ(cachedPositions(cache, pool), (std::vector<std::string>{"m0", "m2", "m3"}));
}

TEST(WarpBubbleTexturesTest, PrewarmStopsOnceTwoAndAHalfMillisecondsPassed) {
  struct Case {
    double secondsPerTexture;
    int uploads;
  };
  // Each message makes two textures.
  const Case cases[] = {{0.0005, 3}, {0.001, 2}, {0.002, 1}, {0.0, 4}};
  for (const auto& c : cases) {
    CacheRig rig;
    // Time moves inside the factory call, so the budget is spent by the uploads themselves.
    rig.factory->onRequest = [&] { rig.clock.advance(runtime::durationFromSeconds(c.secondsPerTexture)); };
    auto cache = rig.cache(160);
    EXPECT_EQ(cache.prewarm(numberedMessages(10), 0, 96, rig.clock), c.uploads) << c.secondsPerTexture;
  }
}

TEST(WarpBubbleTexturesTest, FramesPrewarmExceptDuringAFinale) {
  WarpGalleryHarness h;
  auto& state = h.make(numberedMessages(10));
  state.beginFinale(WarpGalleryFinaleStyle::hyperspace);
  h.run(1.0);
  // The factory's requests are checked as well as the cache, since a texture made and later
  // evicted would leave the size at 0.
  EXPECT_EQ(state.textureCache().size(), 0u);
  EXPECT_TRUE(h.factory->requests.empty());

  WarpGalleryHarness idle;
  auto& idleState = idle.make(numberedMessages(10));
  idle.step(1.0 / 60);
  // m0 to m3 by prewarming; the first tile then takes m0 from the cache.
  EXPECT_EQ(idle.imageCalls, (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
  EXPECT_EQ(idleState.fields().tiles.size(), 1u);
}

}  // namespace
}  // namespace pandrel::warp
