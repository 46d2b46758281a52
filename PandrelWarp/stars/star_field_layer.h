// The star field in Qt Quick (QML module PandrelWarp.Stars): `StarFieldLayer` places one dot item
// per star of StarField::stars() at its fraction of the layer's size, and gives each an endless
// twinkle, a Qt animation that sets the dot's opacity along the cubic curve through the star's 25
// keys. The animations run on Qt's animation timer; nothing of ours ticks per frame.
//
// When the layer is placed into a window, and again when its device pixel ratio changes, the dots
// are redrawn at that ratio and the twinkles restart at the phase the wall clock gives (the seconds
// of the current hour, from the main queue's clock), so fields started within one hour twinkle in
// step. A resize moves the dots at once, without animating. GUI thread only.
#pragma once

#include <array>
#include <vector>

#include <QAbstractAnimation>
#include <QImage>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include "core/star_field_stars.h"

namespace pandrel::warp {

// One star's square dot: its image drawn as a texture over the item.
class StarDotItem final : public QQuickItem {
  Q_OBJECT
 public:
  explicit StarDotItem(QQuickItem* parent);
  void setImage(QImage image);
  const QImage& image() const { return image_; }

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;

 private:
  QImage image_;
  bool imageChanged_ = false;
};

// The twinkle of one dot: endless, starting `startOffset` seconds into the star's cycle.
class StarTwinkleAnimation final : public QAbstractAnimation {
  Q_OBJECT
 public:
  StarTwinkleAnimation(QQuickItem* target, const StarFieldStar& star, double startOffset, QObject* parent);
  int duration() const override { return -1; }
  // Seconds into the star's cycle at the animation's current time, in [0, period).
  double cycleSeconds() const;

 protected:
  void updateCurrentTime(int currentTime) override;

 private:
  QQuickItem* target_;
  double period_;
  double startOffset_;
  std::array<double, StarField::kKeyframeCount> keys_;
};

class StarFieldLayer : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
 public:
  explicit StarFieldLayer(QQuickItem* parent = nullptr);
  ~StarFieldLayer() override;

  // The dot items, in star order.
  const std::vector<StarDotItem*>& starItems() const { return dots_; }
  const std::vector<StarTwinkleAnimation*>& twinkles() const { return twinkles_; }

  // Redraws the dots at `scale` device pixels per point and restarts every twinkle at the
  // wall-clock phase; what a move into a window or a new pixel ratio runs.
  void startTwinkle(double scale);

  // A star's dot: white, opaque to half its radius and fading to nothing at its edge, on a square
  // of ceil(size × scale) pixels (at least 1).
  static QImage dotImage(float size, double scale);

 protected:
  void itemChange(ItemChange change, const ItemChangeData& value) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  void layoutStars();
  void stopTwinkles();

  std::vector<StarDotItem*> dots_;
  std::vector<StarTwinkleAnimation*> twinkles_;
};

}  // namespace pandrel::warp
