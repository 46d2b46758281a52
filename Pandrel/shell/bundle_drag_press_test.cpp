// Presses on the application chip: when they become drags, and what the panel hears of them.
#include "bundle_drag_press.h"

#include <vector>

#include <gtest/gtest.h>

namespace pandrel::shell {
namespace {

struct Recorder {
  int drags = 0;
  std::vector<bool> changes;
  BundleDragPress press{[this] { ++drags; }, [this](bool dragging) { changes.push_back(dragging); }};
};

TEST(BundleDragPress, StartsOneDragOnceThePointerMovesMoreThan4Points) {
  struct Case {
    const char* name;
    BundleDragPress::Point to;
    int drags;
  };
  const Case cases[] = {
      {"exactly 4 across", {14, 20}, 0},
      {"3 across and 4 up is 5 away", {13, 24}, 1},
      {"4.01 across", {14.01, 20}, 1},
      {"4.01 up", {10, 15.99}, 1},
      {"no move", {10, 20}, 0},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    recorder.press.mouseDown({10, 20});
    recorder.press.mouseDragged(c.to);
    EXPECT_EQ(recorder.drags, c.drags) << c.name;
  }
}

TEST(BundleDragPress, OneDragPerPressAndTrueThenFalseOnceEach) {
  Recorder recorder;
  recorder.press.mouseDragged({100, 100});  // no press tracked
  EXPECT_EQ(recorder.drags, 0);

  recorder.press.mouseDown({0, 0});
  recorder.press.mouseDragged({3, 0});
  recorder.press.mouseDragged({10, 0});
  recorder.press.mouseDragged({50, 50});
  EXPECT_EQ(recorder.drags, 1);
  EXPECT_EQ(recorder.changes, std::vector<bool>{true});
  recorder.press.dragEnded();
  EXPECT_EQ(recorder.changes, (std::vector<bool>{true, false}));
  // The drag took the press with it: moving on starts nothing until the next press.
  recorder.press.mouseDragged({90, 90});
  recorder.press.mouseUp();
  EXPECT_EQ(recorder.drags, 1);

  recorder.press.mouseDown({0, 0});
  recorder.press.mouseUp();
  recorder.press.mouseDragged({90, 90});
  EXPECT_EQ(recorder.drags, 1);
  recorder.press.mouseDown({0, 0});
  recorder.press.mouseDragged({9, 0});
  EXPECT_EQ(recorder.drags, 2);
  EXPECT_EQ(recorder.changes, (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace pandrel::shell
