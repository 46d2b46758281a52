/*
 * Turns the stored image and fit flag into one scene graph node. The setters store a value,
 * schedule a pass with update() and signal the change; updatePaintNode() then reuses, rebuilds or
 * drops the node. imageDirty_ carries an image change to that pass, so resizing or refitting keeps
 * the texture.
 */
#include "pixel_image.h"

#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>

namespace pandrel::screens {

PixelImage::PixelImage(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, true); }

void PixelImage::setImage(const QImage& image) {
  if (image.cacheKey() == image_.cacheKey()) return;  // the same pixels (0 for every null image)
  image_ = image;
  imageDirty_ = true;
  update();
  Q_EMIT imageChanged();
}

void PixelImage::setPreserveAspectFit(bool fit) {
  if (fit == preserveAspectFit_) return;
  preserveAspectFit_ = fit;
  update();
  Q_EMIT preserveAspectFitChanged();
}

// When this runs on the render thread, Qt blocks the GUI thread, so the members are read without a
// lock.
QSGNode* PixelImage::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* node = static_cast<QSGImageNode*>(old);
  if (image_.isNull() || width() <= 0 || height() <= 0) {
    delete node;
    return nullptr;
  }
  if (node && imageDirty_) {
    delete node;  // the node owns its texture; a new image gets a new node and texture
    node = nullptr;
  }
  imageDirty_ = false;
  if (!node) {
    node = window()->createImageNode();
    node->setTexture(window()->createTextureFromImage(image_));
    node->setOwnsTexture(true);
    node->setFiltering(QSGTexture::Nearest);
  }
  QRectF target = boundingRect();
  if (preserveAspectFit_) {
    // A 100 × 100 image in a 200 × 120 item becomes 120 × 120, starting at x = 40.
    const QSizeF fitted = QSizeF(image_.size()).scaled(target.size(), Qt::KeepAspectRatio);
    target = QRectF(QPointF(target.center().x() - fitted.width() / 2, target.center().y() - fitted.height() / 2), fitted);
  }
  node->setRect(target);
  node->setSourceRect(QRectF(QPointF(0, 0), image_.size()));
  return node;
}

}  // namespace pandrel::screens
