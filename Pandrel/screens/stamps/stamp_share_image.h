// A stamp shared as a picture: the face at 2.2 times its design size, with postmark opacity 0.3, no
// pointer light, the lifted shadows at that scale and 96 points of clear space on every side (a face
// of 240 × 304 makes 720 × 860.8 points), rendered at the main screen's device pixel ratio but at
// least 2 pixels per point. Linux has no system sharing service, so the card offers the picture in
// a menu with one entry, "Copy Image", which puts the picture alone on the clipboard (no text, no
// link, no file).
//
// QML element StampShare of Pandrel.Stamps (StampShareObject) holds the last picture made:
//   StampShare { id: share }
//   onTapped: if (share.render(face)) menu.open()
// GUI thread only.
#pragma once

#include <optional>

#include <QImage>
#include <QObject>
#include <QSize>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>

#include "stamps/stamp_card_view.h"

namespace pandrel::screens::stamps {

class StampCardPeelItem;

inline constexpr double kStampShareFaceScale = 2.2;
inline constexpr double kStampShareMargin = 96;

// The export copy of an on-screen face: same variant, statistics, ranking and colours.
StampCardView stampShareView(const StampCardView& onScreen);
// The picture's size in points.
QSizeF stampSharePointSize(const StampCardView& shareView);
// Pixels per point: max(2, the main screen's ratio), 2 without a main screen.
double stampShareRenderScale(std::optional<double> mainScreenDevicePixelRatio);
// The picture at `scale` pixels per point (its size rounded up), transparent around the shadows.
QImage renderStampShareImage(const StampCardView& shareView, double scale, const QDateTime& now = QDateTime::currentDateTime());
// Puts `image` alone on the clipboard.
void copyImageToClipboard(const QImage& image);

class StampShareObject : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(StampShare)
  Q_PROPERTY(QSize imageSize READ imageSize NOTIFY imageChanged)

 public:
  explicit StampShareObject(QObject* parent = nullptr) : QObject(parent) {}

  // Renders the picture of `face`'s stamp at the main screen's scale; false when none results.
  Q_INVOKABLE bool render(pandrel::screens::stamps::StampCardPeelItem* face);
  // Puts the last picture on the clipboard.
  Q_INVOKABLE void copyImage();

  const QImage& image() const { return image_; }
  QSize imageSize() const { return image_.size(); }

 Q_SIGNALS:
  void imageChanged();

 private:
  QImage image_;
};

}  // namespace pandrel::screens::stamps
