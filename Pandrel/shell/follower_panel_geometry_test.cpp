// The guide panel's geometry: which settings window it follows and where the panel goes beside it.
#include "follower_panel_geometry.h"

#include <gtest/gtest.h>

namespace pandrel::shell {
namespace {

const Screen kLaptop{{0, 0, 1440, 900}, {0, 0, 1440, 875}};

TEST(FollowerPanelFrame, FollowsTheBottomRightOfTheSettingsWindowInsideTheVisibleFrame) {
  struct Case {
    const char* name;
    Rect settings;
    std::vector<Screen> screens;
    Rect expected;
  };
  const Screen raisedDock{{0, 0, 1440, 900}, {0, 50, 1440, 825}};
  const Case cases[] = {
      {"the plain case", {100, 100, 800, 600}, {kLaptop}, {348, 114, 544, 124}},
      {"a wide window caps the width", {100, 100, 1000, 600}, {kLaptop}, {496, 114, 596, 124}},
      {"a narrow window raises the width", {100, 100, 500, 600}, {kLaptop}, {232, 114, 360, 124}},
      // 14 up from a bottom edge 7 below the visible frame would leave 7 clear: kept at 8.
      {"bottom edge 7 below the visible frame", {100, 43, 800, 600}, {raisedDock}, {348, 58, 544, 124}},
      {"bottom edge 6 below the visible frame", {100, 44, 800, 600}, {raisedDock}, {348, 58, 544, 124}},
      {"bottom edge 5 below the visible frame", {100, 45, 800, 600}, {raisedDock}, {348, 59, 544, 124}},
      {"right edge past the screen", {1000, 100, 800, 600}, {kLaptop}, {1440 - 544 - 8, 114, 544, 124}},
      {"left edge past the screen", {-700, 100, 800, 600}, {kLaptop}, {8, 114, 544, 124}},
      {"top of the screen", {100, 800, 800, 600}, {kLaptop}, {348, 875 - 124 - 8, 544, 124}},
      // Outside every screen the window grown by 40 bounds the panel, which then sits as usual.
      {"no screen intersects", {3000, 100, 800, 600}, {kLaptop}, {3248, 114, 544, 124}},
      {"no screens at all", {100, -300, 800, 600}, {}, {348, -286, 544, 124}},
      // A visible frame narrower than the panel: the upper bound wins over the lower one.
      {"too narrow a screen", {0, 100, 800, 600}, {{{0, 0, 500, 900}, {0, 0, 500, 875}}}, {500 - 544 - 8, 114, 544, 124}},
      // The first intersecting screen gives the area, even when a later one holds more of the window.
      {"first intersecting screen",
       {1400, 100, 800, 600},
       {kLaptop, {{1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}}},
       {1440 - 544 - 8, 114, 544, 124}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(panelFrame(c.settings, c.screens), c.expected) << c.name;
  }
}

TEST(FollowerPanelFrame, NoScreenIntersectingFallsBackToTheWindowGrownBy40) {
  // A window too small for the panel: grown by 40, the area still caps x and y from above.
  const Rect small{5000, 5000, 200, 100};
  const Rect frame = panelFrame(small, {kLaptop});
  EXPECT_EQ(frame.x, 5000 + 200 + 40 - 360 - 8);
  EXPECT_EQ(frame.y, 5000 + 100 + 40 - 124 - 8);
}

TEST(SettingsWindowFrame, ChoosesTheLargestQualifyingWindowOfTheSettingsProgram) {
  const SettingsOwner byPid{4242, "System Settings"};
  const SettingsOwner byName{std::nullopt, "System Settings"};
  const auto window = [](Rect bounds, std::optional<std::int64_t> pid = 4242, std::string name = "System Settings") {
    return WindowDescription{pid, std::move(name), 0, 1.0, bounds};
  };
  struct Case {
    const char* name;
    std::vector<WindowDescription> windows;
    SettingsOwner owner;
    std::optional<Rect> expected;
  };
  const Rect desktop{0, 0, 1440, 900};
  auto noLayer = window({10, 20, 800, 600});
  noLayer.layer.reset();
  noLayer.alpha.reset();
  auto floating = window({10, 20, 800, 600});
  floating.layer = 3;
  auto transparent = window({10, 20, 800, 600});
  transparent.alpha = 0.0;
  auto faint = window({10, 20, 800, 600});
  faint.alpha = 0.01;
  auto noBounds = window({});
  noBounds.bounds.reset();
  const Case cases[] = {
      {"y flips against the desktop", {window({10, 20, 800, 600})}, byPid, Rect{10, 280, 800, 600}},
      {"missing layer and alpha do not exclude", {noLayer}, byPid, Rect{10, 280, 800, 600}},
      {"520 wide is a sheet", {window({0, 0, 520, 600})}, byPid, std::nullopt},
      {"521 wide qualifies", {window({0, 0, 521, 600})}, byPid, Rect{0, 300, 521, 600}},
      {"360 tall is a popover", {window({0, 0, 800, 360})}, byPid, std::nullopt},
      {"361 tall qualifies", {window({0, 0, 800, 361})}, byPid, Rect{0, 539, 800, 361}},
      {"a layer other than 0", {floating}, byPid, std::nullopt},
      {"alpha 0", {transparent}, byPid, std::nullopt},
      {"any alpha above 0", {faint}, byPid, Rect{10, 280, 800, 600}},
      {"no bounds", {noBounds}, byPid, std::nullopt},
      {"a known pid ignores the name", {window({0, 0, 800, 600}, 7)}, byPid, std::nullopt},
      {"a known pid matches any name", {window({0, 0, 800, 600}, 4242, "other")}, byPid, Rect{0, 300, 800, 600}},
      {"without a pid the name decides", {window({0, 0, 800, 600}, 7)}, byName, Rect{0, 300, 800, 600}},
      {"without a pid another name", {window({0, 0, 800, 600}, 4242, "Terminal")}, byName, std::nullopt},
      {"largest area wins over the frontmost",
       {window({0, 0, 600, 400}), window({50, 60, 900, 700})},
       byPid,
       Rect{50, 140, 900, 700}},
      {"equal areas: the frontmost wins",
       {window({1, 2, 800, 600}), window({3, 4, 600, 800})},
       byPid,
       Rect{1, 298, 800, 600}},
      {"small windows in front do not hide a large one",
       {window({0, 0, 400, 300}), window({0, 0, 800, 600})},
       byPid,
       Rect{0, 300, 800, 600}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settingsWindowFrame(c.windows, c.owner, desktop), c.expected) << c.name;
  }
  // Without a desktop frame the window list's bounds are taken unchanged.
  EXPECT_EQ(settingsWindowFrame({window({10, 20, 800, 600})}, byPid, std::nullopt), (Rect{10, 20, 800, 600}));
}

TEST(DesktopFrame, IsTheUnionOfTheScreens) {
  EXPECT_EQ(desktopFrame({}), std::nullopt);
  EXPECT_EQ(desktopFrame({kLaptop, {{1440, -100, 1920, 1080}, {}}}), (Rect{0, -100, 3360, 1080}));
}

}  // namespace
}  // namespace pandrel::shell
