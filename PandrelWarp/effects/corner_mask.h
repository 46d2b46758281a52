// CornerMask (QML element of PandrelWarp.Effects): rounds the corners of what is drawn beneath it
// within its area, with one pixel of antialiasing. It draws only the four corner squares of
// `radius` and scales what is already there by how much of each pixel lies inside the arc (a
// transparent window shows through outside it), so the content under it draws straight into the
// window: no layer of the whole area, no second pass over it. Place it last, over the content.
#pragma once

#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace pandrel::warp {

class CornerMask : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY radiusChanged)

 public:
  explicit CornerMask(QQuickItem* parent = nullptr);

  double radius() const { return radius_; }
  void setRadius(double radius);

 Q_SIGNALS:
  void radiusChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  double radius_ = 0;
};

}  // namespace pandrel::warp
