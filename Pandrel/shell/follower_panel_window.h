// The guide panel's window: a frameless, translucent tool window of 520 × 124 that stays above other
// windows and never takes the focus, so clicking it leaves the settings program active. Its content
// is FullDiskAccessFollowerPanel.qml with the application chip.
//
// Frames are in the controller's bottom-left space and converted here, against the height of the
// X screen, to Qt's top-left window geometry. frame() answers the frame last set, exactly.
// Main thread only.
#pragma once

#include <functional>
#include <memory>

#include <QQuickView>

#include "bundle_drag_chip.h"
#include "full_disk_access_follower_panel_controller.h"

namespace pandrel::shell {

class QtFollowerPanelWindow final : public FollowerPanelWindow {
 public:
  // Throws std::runtime_error when the content cannot be loaded.
  QtFollowerPanelWindow(DraggableAppBundle bundle, std::function<void(bool)> onDragChanged);
  ~QtFollowerPanelWindow() override;

  Rect frame() const override { return frame_; }
  void setFrame(const Rect& frame) override;
  bool isVisible() const override;
  void orderFront() override;
  void orderOut() override;

  QQuickView& view() { return *view_; }
  BundleDragChip* chip() const { return chip_; }

  // The factory the controller makes its panel with in the application.
  static FollowerPanelFactory factory();

 private:
  std::unique_ptr<QQuickView> view_;
  BundleDragChip* chip_ = nullptr;
  Rect frame_{0, 0, kFollowerPanelWidth, kFollowerPanelHeight};
};

}  // namespace pandrel::shell
