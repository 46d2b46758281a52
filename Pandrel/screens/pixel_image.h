// An image drawn with nearest-pixel sampling, so that pixel art such as a QR code keeps hard edges
// at any size (QML element PixelImage). The image fills the item, or with preserveAspectFit is
// fitted in it, centred. A null image draws nothing. GUI thread only, as every item.
#pragma once

#include <QImage>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

namespace pandrel::screens {

class PixelImage : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QImage image READ image WRITE setImage RESET resetImage NOTIFY imageChanged)
  Q_PROPERTY(bool preserveAspectFit READ preserveAspectFit WRITE setPreserveAspectFit NOTIFY preserveAspectFitChanged)

 public:
  explicit PixelImage(QQuickItem* parent = nullptr);

  QImage image() const { return image_; }
  void setImage(const QImage& image);
  void resetImage() { setImage(QImage()); }
  bool preserveAspectFit() const { return preserveAspectFit_; }
  void setPreserveAspectFit(bool fit);

 Q_SIGNALS:
  void imageChanged();
  void preserveAspectFitChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

 private:
  QImage image_;
  bool preserveAspectFit_ = false;
  bool imageDirty_ = false;  // the texture must be made again from image_
};

}  // namespace pandrel::screens
