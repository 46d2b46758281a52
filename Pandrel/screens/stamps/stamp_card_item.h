// A stamp face on screen: a Qt Quick item that paints a StampCardView at the view's size and tracks
// the pointer over its whole rectangle itself, so the glyphs light up where the pointer is (unless
// the view carries an override). Main thread only, as every Qt Quick item.
#pragma once

#include <optional>

#include <QDateTime>
#include <QQuickPaintedItem>

#include "stamps/stamp_card_view.h"

namespace pandrel::screens::stamps {

class StampCardItem : public QQuickPaintedItem {
  Q_OBJECT

 public:
  explicit StampCardItem(QQuickItem* parent = nullptr);

  // The face's fields; the item keeps its own pointer tracking across changes of the view, and its
  // own avatar state, which decodes the top contact's picture when its bytes change.
  const StampCardView& view() const { return view_; }
  void setView(const StampCardView& view);

  // The date the postmark shows; the current date at each painting when none (the default).
  void setPostmarkDate(std::optional<QDateTime> date);

  void paint(QPainter* painter) override;

 protected:
  void hoverEnterEvent(QHoverEvent* event) override;
  void hoverMoveEvent(QHoverEvent* event) override;
  void hoverLeaveEvent(QHoverEvent* event) override;

 private:
  void setHoverLocation(std::optional<QPointF> location);

  StampCardView view_;
  CachedContactAvatarState avatar_;
  std::optional<QDateTime> postmarkDate_;
};

}  // namespace pandrel::screens::stamps
