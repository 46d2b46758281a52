// What the pairing QR code's assembly animation draws: the whole QR image and the same image cut
// into an 8 × 8 grid of tiles, each with its place in the 190-point square the code is shown in,
// where it starts from and when it starts moving. The scatter is a fixed pattern, the same for every
// image; only the tiles' pixels come from the image.
//
// Plain values (QML value types qrCodeAssemblyPayload and qrAssemblyTile); makeTiles() is pure and
// may run on any thread, so the payload is built off the main thread, once per code.
#pragma once

#include <vector>

#include <QImage>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace pandrel::screens {

// The square the code is shown in, and its grid, in points.
inline constexpr double kQRAssemblySide = 190;
inline constexpr int kQRAssemblyGrid = 8;
inline constexpr double kQRAssemblyTileSide = kQRAssemblySide / kQRAssemblyGrid;  // 23.75

struct QRAssemblyTile {
  Q_GADGET
  QML_VALUE_TYPE(qrAssemblyTile)
  Q_PROPERTY(int id MEMBER id)
  Q_PROPERTY(QImage image MEMBER image)
  Q_PROPERTY(QPointF finalCenter MEMBER finalCenter)
  Q_PROPERTY(QSizeF renderSize MEMBER renderSize)
  Q_PROPERTY(QSizeF startOffset MEMBER startOffset)
  Q_PROPERTY(double delay MEMBER delay)

 public:
  int id = 0;  // row × 8 + column, rows from the top, columns from the left
  QImage image;  // the tile's pixels, cut from the whole image
  QPointF finalCenter;  // where the tile's centre rests, in the square (origin top left)
  QSizeF renderSize;    // 23.75 × 23.75 points, whatever the tile's pixel size
  QSizeF startOffset;   // displacement from the resting place before the assembly, y downwards
  double delay = 0;     // seconds before the tile starts moving
};

struct QRCodeAssemblyPayload {
  Q_GADGET
  QML_VALUE_TYPE(qrCodeAssemblyPayload)
  Q_PROPERTY(QImage qrImage MEMBER qrImage)
  Q_PROPERTY(QString assemblyKey MEMBER assemblyKey)
  Q_PROPERTY(QVariantList tiles READ tileList)

 public:
  QImage qrImage;       // the whole code
  QString assemblyKey;  // names the code shown: a new key restarts the assembly, a new image alone does not
  std::vector<QRAssemblyTile> tiles;  // row-major; fewer than 64 when crops fail, none for a null image

  // The tiles as QML reads them (qrAssemblyTile values).
  QVariantList tileList() const;

  // Cuts `image` into the 8 × 8 tiles. Tiles are image width / 8 pixels wide (1 when the image is
  // narrower than 8), the last column taking what remains; likewise in height. A tile whose rectangle
  // lies outside the image (its width or height 0 or less, or its place beyond a narrow image's edge)
  // is left out; the others keep their ids. A null image gives no tiles.
  static std::vector<QRAssemblyTile> makeTiles(const QImage& image);
};

}  // namespace pandrel::screens
