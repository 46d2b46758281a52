/*
 * Cuts an image into grid tiles and works out each tile's resting place, starting offset and delay
 * from its row and column alone. Pixel sizes decide only what is cut, while places and offsets are
 * in points. tileList() wraps the finished tiles for QML.
 */
#include "qr_code_assembly_payload.h"

#include <cmath>
#include <numbers>

#include <QRect>
#include <QVariant>

namespace pandrel::screens {

QVariantList QRCodeAssemblyPayload::tileList() const {
  QVariantList list;
  list.reserve(static_cast<qsizetype>(tiles.size()));
  for (const auto& tile : tiles) list.append(QVariant::fromValue(tile));
  return list;
}

std::vector<QRAssemblyTile> QRCodeAssemblyPayload::makeTiles(const QImage& image) {
  std::vector<QRAssemblyTile> tiles;
  if (image.isNull()) return tiles;
  tiles.reserve(kQRAssemblyGrid * kQRAssemblyGrid);
  const int width = image.width();
  const int height = image.height();
  // The division rounds down: 100 pixels give tiles 12 wide, and the last column takes 100 − 7 ×
  // 12 = 16.
  const int tileWidth = width < kQRAssemblyGrid ? 1 : width / kQRAssemblyGrid;
  const int tileHeight = height < kQRAssemblyGrid ? 1 : height / kQRAssemblyGrid;
  constexpr int last = kQRAssemblyGrid - 1;
  for (int row = 0; row < kQRAssemblyGrid; ++row) {
    for (int column = 0; column < kQRAssemblyGrid; ++column) {
      const QRect source(column * tileWidth, row * tileHeight,
                         column == last ? width - last * tileWidth : tileWidth,
                         row == last ? height - last * tileHeight : tileHeight);
      // Only the part inside the image is cut; a tile with none is left out.
      const QRect inside = source.intersected(image.rect());
      if (inside.isEmpty()) continue;
      QImage pixels = image.copy(inside);
      if (pixels.isNull()) continue;

      // The scatter: four counters stepping with row and column give each tile its own angle,
      // distance, shrink factor and delay.
      const int a = row * 296 + column * 37;
      const int b = row * 88 + column * 11;
      const int g = row * 232 + column * 29;
      const int h = row * 104 + column * 13;
      // Each row factor is 8 times its column factor, so the counters are multiples of the tile's
      // id; another grid size would break that. Tile 1 has g = 29, b = 11 and a = 37: 29°,
      // distance 35, factor 0.503, so an offset of about (15.4, 8.5).
      const double angle = (g % 360) * std::numbers::pi / 180;
      const double distance = (b % 56) + 24;
      const double factor = (a % 17) / 17.0 * 0.3 + 0.45;

      QRAssemblyTile tile;
      tile.id = row * kQRAssemblyGrid + column;
      tile.image = std::move(pixels);
      tile.finalCenter = {(column + 0.5) * kQRAssemblyTileSide, (row + 0.5) * kQRAssemblyTileSide};
      tile.renderSize = {kQRAssemblyTileSide, kQRAssemblyTileSide};
      tile.startOffset = {factor * distance * std::cos(angle), factor * distance * std::sin(angle)};
      // The remainder mixes the order: tile 8 starts at 0.113 s, before tile 1 at 0.156 s.
      tile.delay = (h % 19) * 0.012 + row * 0.005;
      tiles.push_back(std::move(tile));
    }
  }
  return tiles;
}

}  // namespace pandrel::screens
