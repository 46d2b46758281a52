// The star field in Qt Quick (QML module PandrelWarp.Stars): `StarFieldLayer` places one dot item
// per star of StarField::stars() at its fraction of the layer's size, and gives each an endless
// twinkle: the dot's opacity along the cubic curve through the star's 25 keys. The twinkle is slow
// (cycles of 2.5 to 6 seconds), so it moves on the program's frame beat at the nebula's 30 frames a
// second (FramePacer): its frames are the ones the window renders anyway, and it adds none of its
// own. It moves only while the window is exposed; with reduce motion the stars hold still.
//
// When the layer is placed into a window, and again when its device pixel ratio changes, the dots
// are redrawn at that ratio and the twinkles restart at the phase the wall clock gives (the seconds
// of the current hour, from the main queue's clock), so fields started within one hour twinkle in
// step. A resize moves the dots at once, without animating. GUI thread only.
#pragma once

#include <array>
#include <vector>

#include <QImage>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include "core/star_field_stars.h"
#include "runtime/clock.h"
#include "runtime/subscription.h"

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

class StarFieldLayer : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
 public:
  explicit StarFieldLayer(QQuickItem* parent = nullptr);
  ~StarFieldLayer() override;

  static constexpr int kTwinkleFramesPerSecond = 30;

  // The dot items, in star order.
  const std::vector<StarDotItem*>& starItems() const { return dots_; }
  // Seconds into star `index`'s cycle at the twinkle's latest frame, in [0, period).
  double cycleSeconds(std::size_t index) const;
  // Whether the twinkle moves (in a window, without reduce motion).
  bool isTwinkling() const { return frames_.active(); }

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
  struct Twinkle {
    double period;
    double startOffset;  // seconds into the cycle when the twinkle started
    std::array<double, StarField::kKeyframeCount> keys;
  };

  void layoutStars();
  // Sets every dot's opacity for the current time.
  void twinkleFrame();
  // Starts or stops the twinkle's frames as reduce motion says.
  void followReduceMotion();

  std::vector<StarDotItem*> dots_;
  std::vector<Twinkle> twinkles_;
  runtime::Instant twinkleStart_{};
  double twinkleSeconds_ = 0;  // seconds since the start at the latest frame
  runtime::Subscription frames_;
  runtime::Subscription reduceMotionChanges_;
};

}  // namespace pandrel::warp
