/*
 * Shows a field of stars as child items, one soft dot image each, and makes them twinkle by
 * changing nothing but their opacity. layoutStars() places the dots when the size changes, while
 * startTwinkle() makes images and keyframes when the layer enters a window or the pixel ratio
 * changes. followReduceMotion() then runs or stops the shared beat that calls twinkleFrame().
 * dots_ and twinkles_ follow the order of StarField::stars(), so one index means the same star in
 * all three.
 */
#include "stars/star_field_layer.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QQuickWindow>
#include <QRadialGradient>
#include <QSGImageNode>
#include <QSGTexture>

#include "core/frame_pacer.h"
#include "core/platform_state.h"
#include "runtime/main_queue.h"
#include "runtime/notification_center.h"

namespace pandrel::warp {

// Without this flag Qt Quick would never call updatePaintNode().
StarDotItem::StarDotItem(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents); }

void StarDotItem::setImage(QImage image) {
  image_ = std::move(image);
  imageChanged_ = true;
  update();
}

QSGNode* StarDotItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* node = static_cast<QSGImageNode*>(old);
  if (image_.isNull()) {
    delete node;
    return nullptr;
  }
  if (!node) {
    node = window()->createImageNode();
    // The node deletes its old texture when a new one is set, so replacing the image does not
    // leak.
    node->setOwnsTexture(true);
    // A new node has no texture yet, even when the image was uploaded to an earlier node.
    imageChanged_ = true;
  }
  if (imageChanged_) {
    node->setTexture(window()->createTextureFromImage(image_));
    imageChanged_ = false;
  }
  node->setFiltering(QSGTexture::Linear);
  node->setRect(boundingRect());
  return node;
}

StarFieldLayer::StarFieldLayer(QQuickItem* parent) : QQuickItem(parent) {
  // Later stars are added later, so they draw above earlier ones.
  for (std::size_t i = 0; i < StarField::stars().size(); ++i) dots_.push_back(new StarDotItem(this));
  layoutStars();
}

StarFieldLayer::~StarFieldLayer() = default;

// Solid white to half the radius, then fading to clear at the edge: with 8 pixels, solid up to 2
// from the centre and gone at 4.
QImage StarFieldLayer::dotImage(float size, double scale) {
  const int n = StarField::dotPixelEdge(size, scale);
  QImage image(n, n, QImage::Format_RGBA8888_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPointF centre(n / 2.0, n / 2.0);
  QRadialGradient gradient(centre, n / 2.0);
  gradient.setColorAt(0, Qt::white);
  gradient.setColorAt(0.5, Qt::white);
  gradient.setColorAt(1, QColor(255, 255, 255, 0));
  painter.setPen(Qt::NoPen);
  painter.setBrush(gradient);
  painter.drawEllipse(centre, n / 2.0, n / 2.0);  // nothing beyond the gradient's end
  return image;
}

void StarFieldLayer::startTwinkle(double scale) {
  // The phase comes from the date, so a restart does not begin every cycle at zero: a clock of 10
  // s with a period of 4 s starts at 2 s.
  const double t0 = StarField::clock(runtime::mainQueue().clock().date());
  const auto& stars = StarField::stars();
  twinkles_.clear();
  for (std::size_t i = 0; i < std::min(stars.size(), dots_.size()); ++i) {
    const StarFieldStar& star = stars[i];
    dots_[i]->setImage(dotImage(star.size, scale));
    const double period = star.period;
    twinkles_.push_back(Twinkle{period, std::fmod(t0, period), StarField::twinkleKeyframes(star)});
  }
  twinkleStart_ = runtime::mainQueue().clock().now();
  // Sets the opacities once even if reduced motion keeps the beat from starting.
  twinkleFrame();
  // startTwinkle() runs again for each new window or pixel ratio, but one observer is enough.
  if (!reduceMotionChanges_.active()) {
    reduceMotionChanges_ = runtime::NotificationCenter::defaultCenter().addObserver(
        kReduceMotionDidChangeNotification, [this](const runtime::Notification&) { followReduceMotion(); },
        &runtime::mainQueue());
  }
  frames_.cancel();
  followReduceMotion();
}

void StarFieldLayer::followReduceMotion() {
  if (platformState().reduceMotion() || twinkles_.empty()) {
    frames_.cancel();
  } else if (!frames_.active()) {
    frames_ = FramePacer::shared().add(kTwinkleFramesPerSecond, [this] {
      // Nothing to move in a window that is not on screen.
      if (window() != nullptr && window()->isVisible() && platformState().isWindowExposed(window())) twinkleFrame();
    });
  }
}

// With a start offset of 2 s, a period of 4 s and 3.5 s elapsed, this gives 5.5 mod 4 = 1.5 s.
double StarFieldLayer::cycleSeconds(std::size_t index) const {
  const Twinkle& twinkle = twinkles_.at(index);
  return std::fmod(twinkle.startOffset + twinkleSeconds_, twinkle.period);
}

void StarFieldLayer::twinkleFrame() {
  // Measured from the start, not added up per beat, so beats skipped while the window is hidden do
  // not shift the cycle.
  twinkleSeconds_ = runtime::secondsOf(runtime::mainQueue().clock().now() - twinkleStart_);
  for (std::size_t i = 0; i < twinkles_.size(); ++i) {
    dots_[i]->setOpacity(StarField::twinkleOpacity(twinkles_[i].keys, cycleSeconds(i) / twinkles_[i].period));
  }
}

void StarFieldLayer::layoutStars() {
  const auto& stars = StarField::stars();
  for (std::size_t i = 0; i < std::min(stars.size(), dots_.size()); ++i) {
    const StarFieldStar& star = stars[i];
    const double size = star.size;
    // A star's coordinates are fractions of the layer and mark its centre: x 0.25 in a width of
    // 720 with size 4 puts the left edge at 178.
    dots_[i]->setPosition(QPointF(width() * static_cast<double>(star.x) - size * 0.5,
                                  height() * static_cast<double>(star.y) - size * 0.5));
    dots_[i]->setSize(QSizeF(size, size));
  }
}

void StarFieldLayer::itemChange(ItemChange change, const ItemChangeData& value) {
  QQuickItem::itemChange(change, value);
  if (change == ItemSceneChange && value.window) {
    startTwinkle(value.window->effectiveDevicePixelRatio());
  } else if (change == ItemDevicePixelRatioHasChanged && window()) {
    startTwinkle(value.realValue);
  }
}

void StarFieldLayer::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  // A mere move needs no new layout, since the dots are children and move along.
  if (newGeometry.size() != oldGeometry.size()) layoutStars();
}

}  // namespace pandrel::warp
