// The gallery run headless as the application runs it: two minutes at 60 frames per second over a
// 100-message deck, then a hyperspace finale and the restore.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/warp_gallery_test_support.h"

namespace pandrel::warp {
namespace {

using testing::WarpGalleryHarness;

// A deck like the harvested one: short and long texts, both directions, direct and group chats.
std::vector<WarpTunnelMessage> fixtureDeck() {
  const char* texts[] = {"on my way", "did you see the game last night?", "lol", "Happy birthday!! 🎉",
                         "can you pick up milk", "that photo is amazing", "call me when you land",
                         "running 10 min late, sorry", "ok", "see you Saturday"};
  auto deck = testing::numberedMessages(100, "deck-");
  for (std::size_t i = 0; i < deck.size(); ++i) deck[i].text = texts[i % 10] + std::string(i % 3, '!');
  return deck;
}

TEST(WarpGalleryEndToEndTest, TwoMinutesOverAHundredMessagesThenHyperspaceAndRestore) {
  WarpGalleryHarness h;
  const auto deck = fixtureDeck();
  auto& state = h.make(deck, false, true);
  int flashes = 0, finishes = 0;
  state.onFinaleFlashPoint = [&] { ++flashes; };
  state.onFinaleFinished = [&] { ++finishes; };
  h.view->moveMouseInView({520, 340});
  const auto& f = state.fields();

  std::vector<std::string> onTiles;  // what each tile showed after the previous frame
  std::vector<std::string> shown;    // every message put on a tile, in order
  auto noteShows = [&] {
    for (std::size_t i = 0; i < f.tiles.size(); ++i) {
      if (i >= onTiles.size() || onTiles[i] != f.tiles[i].message.id) shown.push_back(f.tiles[i].message.id);
    }
    onTiles.clear();
    for (const auto& t : f.tiles) onTiles.push_back(t.message.id);
  };

  std::size_t mostTiles = 0, mostEntries = 0;
  for (int frame = 0; frame < 120 * 60; ++frame) {
    const WarpGalleryFrame& drawn = h.step(1.0 / 60);
    ASSERT_TRUE(drawn.drawn);
    mostTiles = std::max(mostTiles, f.tiles.size());
    mostEntries = std::max(mostEntries, drawn.drawList.size());
    noteShows();
  }
  EXPECT_EQ(mostTiles, 44u);
  EXPECT_LE(mostEntries, 88u);
  EXPECT_GT(f.camZ, 80.0f);  // about 0.72 × 120 s
  ASSERT_GE(shown.size(), 200u);
  const std::set<std::string> firstHundred(shown.begin(), shown.begin() + 100);
  EXPECT_EQ(firstHundred.size(), 100u);  // every message once before any twice
  std::map<std::string, int> counts;
  for (const auto& id : shown) ++counts[id];
  const auto [least, most] = std::minmax_element(counts.begin(), counts.end(),
                                                 [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_LE(most->second - least->second, 1);
  EXPECT_EQ(h.imageCalls.size(), 100u);  // the cache (160) holds the whole deck

  state.beginFinale(WarpGalleryFinaleStyle::hyperspace);
  while (!finishes) {
    ASSERT_LT(f.finaleElapsed, 2.0f);
    h.step(1.0 / h.view->preferredFramesPerSecond);
  }
  EXPECT_GE(f.finaleElapsed, 1.8f);
  EXPECT_TRUE(f.tiles.empty());
  EXPECT_TRUE(h.step(1.0 / 60).drawList.empty());
  EXPECT_EQ(flashes, 1);

  h.run(1.6);  // the restore comes from the main queue
  EXPECT_FALSE(state.finaleRuns());
  ASSERT_FALSE(f.tiles.empty());
  EXPECT_EQ(f.tiles[0].message.id, "deck-0");  // the history started over
  h.run(20.0);
  EXPECT_EQ(f.tiles.size(), 44u);
  EXPECT_EQ(flashes, 1);
  EXPECT_EQ(finishes, 1);
}

}  // namespace
}  // namespace pandrel::warp
