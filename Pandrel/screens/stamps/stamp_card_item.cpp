/*
 * Holds one view, its decoded avatar and an optional postmark date, and repaints whenever one of
 * them or the pointer position changes. Hover events and setView both write the view's
 * hoverLocation, and paint draws whatever is stored by then.
 */
#include "stamps/stamp_card_item.h"

#include <QHoverEvent>
#include <QPainter>

namespace pandrel::screens::stamps {

StampCardItem::StampCardItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAcceptHoverEvents(true);
  setAntialiasing(true);
  setFillColor(Qt::transparent);
  // Run once here so that the item has the default view's implicit size from the start.
  setView(view_);
}

void StampCardItem::setView(const StampCardView& view) {
  // Saved before the assignment, which would otherwise replace it with the incoming view's
  // location.
  const std::optional<QPointF> tracked = view_.hoverLocation;
  view_ = view;
  view_.hoverLocation = tracked;
  refreshTopContactAvatar(view_, avatar_);
  setImplicitSize(view_.size().width(), view_.size().height());
  update();
}

void StampCardItem::setPostmarkDate(std::optional<QDateTime> date) {
  postmarkDate_ = std::move(date);
  update();
}

void StampCardItem::paint(QPainter* painter) {
  view_.paint(*painter, postmarkDate_.value_or(QDateTime::currentDateTime()));
}

void StampCardItem::hoverEnterEvent(QHoverEvent* event) { setHoverLocation(event->position()); }
void StampCardItem::hoverMoveEvent(QHoverEvent* event) { setHoverLocation(event->position()); }
void StampCardItem::hoverLeaveEvent(QHoverEvent*) { setHoverLocation(std::nullopt); }

void StampCardItem::setHoverLocation(std::optional<QPointF> location) {
  if (view_.hoverLocation == location) return;
  view_.hoverLocation = location;
  update();
}

}  // namespace pandrel::screens::stamps
