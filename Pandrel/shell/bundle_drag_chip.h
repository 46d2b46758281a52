// The chip in the guide panel that drags the program itself: a press that moves more than 4 points
// starts a drag (bundle_drag_press.h) carrying the executable's file URL, offered as a copy only,
// with an image of the chip. The chip shows the open-hand cursor; its look is QML (its children in
// FullDiskAccessFollowerPanel.qml), so it follows palette changes without being made again.
//
// A QML type (Pandrel.Shell BundleDragChip, registered by registerBundleDragChip()); main thread only.
#pragma once

#include <functional>

#include <QQuickItem>

#include "bundle_drag_press.h"
#include "draggable_app_bundle.h"

namespace pandrel::shell {

class BundleDragChip : public QQuickItem {
  Q_OBJECT

 public:
  explicit BundleDragChip(QQuickItem* parent = nullptr);

  // What the chip drags, and who hears of its drags (true at the start, false at the end).
  void setBundle(DraggableAppBundle bundle, std::function<void(bool)> onDragChanged);
  const DraggableAppBundle& bundle() const { return bundle_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void startDrag();

  DraggableAppBundle bundle_;
  BundleDragPress press_;
  QPointF pressPoint_;
};

void registerBundleDragChip();

}  // namespace pandrel::shell
