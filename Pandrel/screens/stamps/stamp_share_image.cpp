/*
 * Composes a stamp card's picture for sharing and puts it on the clipboard. `stampShareView`
 * derives the export view, whose size fixes the picture's; `renderStampShareImage` then lays
 * blurred shadows under the rendered face. `StampShareObject` runs these steps and keeps the
 * result, so `copyImage` has something to copy only after a successful `render`.
 */
#include "stamps/stamp_share_image.h"

#include <algorithm>
#include <cmath>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPainter>
#include <QScreen>

#include "stamps/stamp_card_peel_item.h"

namespace pandrel::screens::stamps {
namespace {

// Radius and offset are in points. The values are literals and don't follow a change of
// `kStampShareFaceScale`.
struct ShareShadow {
  double opacity, radius, offsetY;
};
// The lifted shadows at the export scale.
constexpr ShareShadow kShareShadows[] = {{0.24, 24.2, 11}, {0.12, 52.8, 30.8}};

}  // namespace

StampCardView stampShareView(const StampCardView& onScreen) {
  StampCardView view = onScreen;
  view.scale = kStampShareFaceScale;
  view.postmarkOpacity = 0.3;
  // Both hover fields are cleared, or the on-screen pointer would light glyphs in the picture.
  view.hoverLocation.reset();
  view.hoverLocationOverride.reset();
  return view;
}

QSizeF stampSharePointSize(const StampCardView& shareView) {
  return shareView.size() + QSizeF(2 * kStampShareMargin, 2 * kStampShareMargin);
}

double stampShareRenderScale(std::optional<double> mainScreenDevicePixelRatio) {
  return std::max(2.0, mainScreenDevicePixelRatio.value_or(2.0));
}

QImage renderStampShareImage(const StampCardView& shareView, double scale, const QDateTime& now) {
  const QSizeF points = stampSharePointSize(shareView);
  // The small subtraction stops floating-point noise from adding a pixel: 1721.6 still becomes
  // 1722, but 2160.0000001 stays 2160.
  const QSize pixels(static_cast<int>(std::ceil(points.width() * scale - 1e-6)),
                     static_cast<int>(std::ceil(points.height() * scale - 1e-6)));
  if (pixels.isEmpty()) return {};
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const QImage face = renderStampCard(shareView, scale, now);
  const QPointF origin(kStampShareMargin, kStampShareMargin);
  QPainter painter(&image);
  painter.scale(scale, scale);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  for (const ShareShadow& shadow : kShareShadows) {
    // Blurred at a quarter of the picture's resolution, as wide shadows lose nothing by it.
    const QImage layer = stampShadowLayer(face, QRectF(origin + QPointF(0, shadow.offsetY), shareView.size()), points,
                                          scale / 4, shadow.radius);
    painter.setOpacity(shadow.opacity);
    // Stretches the coarse layer over the whole picture, with smoothing on. The face is drawn last
    // to cover the shadows' middles.
    painter.drawImage(QRectF(QPointF(0, 0), points), layer);
  }
  painter.setOpacity(1);
  painter.drawImage(QRectF(origin, shareView.size()), face);
  painter.end();
  return image;
}

void copyImageToClipboard(const QImage& image) {
  auto* data = new QMimeData;
  data->setImageData(image);
  // The clipboard takes ownership of `data` and drops its earlier contents.
  QGuiApplication::clipboard()->setMimeData(data);
}

bool StampShareObject::render(StampCardPeelItem* face) {
  if (face == nullptr) return false;
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double scale =
      stampShareRenderScale(screen ? std::optional<double>(screen->devicePixelRatio()) : std::nullopt);
  // A null face leaves the previous picture in place, but a null result replaces it. The signal
  // follows the assignment, so handlers read the new size.
  image_ = renderStampShareImage(stampShareView(face->view()), scale,
                                 face->postmarkDate().isValid() ? face->postmarkDate() : QDateTime::currentDateTime());
  Q_EMIT imageChanged();
  return !image_.isNull();
}

void StampShareObject::copyImage() {
  if (!image_.isNull()) copyImageToClipboard(image_);
}

}  // namespace pandrel::screens::stamps
