// The item a stamp card shows its share menu at: an empty, invisible item that fills the card's
// frame and is handed to the card once, on the main queue's next turn after it was made, never
// during the update that made it. QML element SharePickerAnchorView of Pandrel.Stamps:
//   SharePickerAnchorView { anchors.fill: parent; onResolved: (view) => card.shareAnchorView = view }
// `resolved` is emitted once per item: later updates (the item resized, moved or re-polished) report
// nothing more, and an item destroyed before its report never reports. GUI thread only.
#pragma once

#include <functional>

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace pandrel::screens::stamps {

// Reports each item once, through the callback given with the call that queued its report. Holds
// the item weakly: whoever receives it decides whether to keep it.
class SharePickerAnchorCoordinator {
 public:
  using OnResolve = std::function<void(QQuickItem*)>;

  // Queues a report of `view` to `onResolve`, unless `view` is the item already reported (or
  // queued). The queued call holds `view` through a QPointer and does nothing once it is gone.
  void resolve(QQuickItem* view, OnResolve onResolve);
  QQuickItem* resolvedView() const { return resolvedView_; }

 private:
  QPointer<QQuickItem> resolvedView_;
};

class SharePickerAnchorView : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT

 public:
  explicit SharePickerAnchorView(QQuickItem* parent = nullptr) : QQuickItem(parent) {}

  void componentComplete() override;

 Q_SIGNALS:
  void resolved(QQuickItem* view);

 protected:
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;
  void updatePolish() override;

 private:
  void resolveSelf();

  SharePickerAnchorCoordinator coordinator_;
};

}  // namespace pandrel::screens::stamps
