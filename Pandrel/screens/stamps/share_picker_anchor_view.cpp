/*
 * Reports an item through a queued call on the application object, so the receiver never runs
 * inside the update that triggered it. Completion, resizing and polishing all lead to the same
 * request, and the coordinator lets the first one through.
 */
#include "stamps/share_picker_anchor_view.h"

#include <QCoreApplication>

namespace pandrel::screens::stamps {

void SharePickerAnchorCoordinator::resolve(QQuickItem* view, OnResolve onResolve) {
  if (resolvedView_ == view) return;
  // Recorded before the call is queued, so requests arriving before delivery are dropped too.
  resolvedView_ = view;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [view = QPointer<QQuickItem>(view), onResolve = std::move(onResolve)] {
        if (view && onResolve) onResolve(view);
      },
      Qt::QueuedConnection);
}

void SharePickerAnchorView::componentComplete() {
  QQuickItem::componentComplete();
  resolveSelf();
}

void SharePickerAnchorView::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  if (isComponentComplete()) resolveSelf();
}

void SharePickerAnchorView::updatePolish() { resolveSelf(); }

void SharePickerAnchorView::resolveSelf() {
  QPointer<SharePickerAnchorView> self(this);
  coordinator_.resolve(this, [self](QQuickItem* view) {
    if (self) Q_EMIT self->resolved(view);
  });
}

}  // namespace pandrel::screens::stamps
