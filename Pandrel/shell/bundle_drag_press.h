// When a press on the application chip becomes a drag: once the pointer has moved more than 4 points
// from where the button went down, exactly one drag starts for that press, however far the pointer
// then goes. The chip (bundle_drag_chip.h) feeds it its mouse events and runs the drag itself.
//
// `onDragChanged` is called with true just before a drag starts and with false once when it ends, so
// the guide panel's controller can keep its own flag equal to the last value. Main thread only.
#pragma once

#include <cmath>
#include <functional>
#include <optional>
#include <utility>

namespace pandrel::shell {

class BundleDragPress {
 public:
  struct Point {
    double x = 0;
    double y = 0;
  };
  static constexpr double kDragThreshold = 4;

  // `startDrag` runs the drag; it may return before or after the drag has ended, which the owner
  // reports through dragEnded().
  BundleDragPress(std::function<void()> startDrag, std::function<void(bool)> onDragChanged)
      : startDrag_(std::move(startDrag)), onDragChanged_(std::move(onDragChanged)) {}

  void setOnDragChanged(std::function<void(bool)> onDragChanged) { onDragChanged_ = std::move(onDragChanged); }

  void mouseDown(Point at) {
    mouseDownPoint_ = at;
    hasStartedDragging_ = false;
  }
  void mouseDragged(Point at) {
    if (!mouseDownPoint_ || hasStartedDragging_) return;
    if (std::hypot(at.x - mouseDownPoint_->x, at.y - mouseDownPoint_->y) <= kDragThreshold) return;
    hasStartedDragging_ = true;
    if (onDragChanged_) onDragChanged_(true);
    startDrag_();
  }
  void mouseUp() {
    mouseDownPoint_.reset();
    hasStartedDragging_ = false;
  }
  // The drag ended, dropped or not.
  void dragEnded() {
    if (onDragChanged_) onDragChanged_(false);
    hasStartedDragging_ = false;
    mouseDownPoint_.reset();
  }

  bool isPressed() const { return mouseDownPoint_.has_value(); }
  bool hasStartedDragging() const { return hasStartedDragging_; }

 private:
  std::function<void()> startDrag_;
  std::function<void(bool)> onDragChanged_;
  std::optional<Point> mouseDownPoint_;
  bool hasStartedDragging_ = false;
};

}  // namespace pandrel::shell
