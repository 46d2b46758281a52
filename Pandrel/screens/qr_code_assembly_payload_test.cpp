// Cutting the QR image into the assembly's tiles: the fixed scatter (places, offsets, delays), tile
// sizes for widths not divisible by 8, tiles left out of narrow images, and the loading squares'
// opacities and delays.
#include "qr_code_assembly_payload.h"

#include <cmath>
#include <set>

#include <QPainter>
#include <gtest/gtest.h>

#include "qr_code_loading_squares.h"

namespace pandrel::screens {
namespace {

// An image whose every pixel tells where it came from: red = x, green = y.
QImage coordinateImage(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.setPixel(x, y, qRgb(x % 256, y % 256, 0));
  }
  return image;
}

const QRAssemblyTile* tileWithId(const std::vector<QRAssemblyTile>& tiles, int id) {
  for (const auto& tile : tiles) {
    if (tile.id == id) return &tile;
  }
  return nullptr;
}

TEST(QRCodeAssemblyPayload, TilesFollowTheFixedScatter) {
  const auto tiles = QRCodeAssemblyPayload::makeTiles(coordinateImage(396, 396));
  ASSERT_EQ(tiles.size(), 64u);
  struct Expected {
    int id;
    QPointF center;
    QSizeF offset;
    double delay;
  };
  for (const Expected& e : {Expected{0, {11.875, 11.875}, {10.8, 0}, 0},
                            Expected{1, {35.625, 11.875}, {15.396, 8.534}, 0.156},
                            Expected{8, {11.875, 35.625}, {-19.774, -25.309}, 0.113},
                            Expected{63, {178.125, 178.125}, {19.458, 9.914}, 0.059}}) {
    SCOPED_TRACE(e.id);
    const QRAssemblyTile& tile = tiles[static_cast<std::size_t>(e.id)];
    EXPECT_EQ(tile.id, e.id);
    EXPECT_NEAR(tile.finalCenter.x(), e.center.x(), 1e-9);
    EXPECT_NEAR(tile.finalCenter.y(), e.center.y(), 1e-9);
    EXPECT_NEAR(tile.startOffset.width(), e.offset.width(), 1e-3);
    EXPECT_NEAR(tile.startOffset.height(), e.offset.height(), 1e-3);
    EXPECT_NEAR(tile.delay, e.delay, 1e-9);
    EXPECT_EQ(tile.renderSize, QSizeF(23.75, 23.75));
  }
  // Over the grid: ids in row-major order, distances 24 to 79 shrunk by 0.45 … 0.75, delays 0 … 0.246.
  double longestDelay = 0;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    EXPECT_EQ(tiles[i].id, static_cast<int>(i));
    const double length = std::hypot(tiles[i].startOffset.width(), tiles[i].startOffset.height());
    EXPECT_GE(length, 24 * 0.45 - 1e-9);
    EXPECT_LE(length, 79 * 0.75 + 1e-9);
    longestDelay = std::max(longestDelay, tiles[i].delay);
  }
  EXPECT_NEAR(longestDelay, 0.246, 1e-9);
  // The scatter does not depend on the image.
  const auto small = QRCodeAssemblyPayload::makeTiles(coordinateImage(64, 64));
  ASSERT_EQ(small.size(), 64u);
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    EXPECT_EQ(small[i].startOffset, tiles[i].startOffset);
    EXPECT_EQ(small[i].delay, tiles[i].delay);
  }
}

TEST(QRCodeAssemblyPayload, LastColumnAndRowTakeWhatRemains) {
  const QImage image = coordinateImage(396, 200);
  const auto tiles = QRCodeAssemblyPayload::makeTiles(image);
  ASSERT_EQ(tiles.size(), 64u);
  for (const auto& tile : tiles) {
    const int row = tile.id / 8;
    const int column = tile.id % 8;
    SCOPED_TRACE(tile.id);
    EXPECT_EQ(tile.image.width(), column == 7 ? 53 : 49);
    EXPECT_EQ(tile.image.height(), 25);
    // Each tile's first pixel is the source pixel at its corner.
    EXPECT_EQ(tile.image.pixel(0, 0), image.pixel(column * 49, row * 25));
    EXPECT_EQ(tile.image.pixel(tile.image.width() - 1, 24), image.pixel(column * 49 + tile.image.width() - 1, row * 25 + 24));
  }
}

TEST(QRCodeAssemblyPayload, TilesOutsideANarrowImageAreLeftOutKeepingTheOthersIds) {
  struct Case {
    QSize size;
    std::size_t count;
    std::set<int> missingColumns;
  };
  // 7 wide: columns 0 … 6 one pixel each, the last column 0 wide. 5 wide: columns 5 and 6 lie
  // beyond the edge and the last is −2 wide. 8 wide: one pixel each.
  for (const Case& c : {Case{{7, 396}, 56, {7}}, Case{{5, 40}, 40, {5, 6, 7}}, Case{{8, 8}, 64, {}}}) {
    SCOPED_TRACE(c.size.width());
    const auto tiles = QRCodeAssemblyPayload::makeTiles(coordinateImage(c.size.width(), c.size.height()));
    ASSERT_EQ(tiles.size(), c.count);
    for (int id = 0; id < 64; ++id) {
      const QRAssemblyTile* tile = tileWithId(tiles, id);
      EXPECT_EQ(tile == nullptr, c.missingColumns.count(id % 8) == 1) << id;
      if (!tile) continue;
      EXPECT_EQ(tile->image.width(), 1);
      EXPECT_EQ(tile->finalCenter.x(), (id % 8 + 0.5) * 23.75);
      EXPECT_EQ(qRed(tile->image.pixel(0, 0)), id % 8);
    }
  }
  EXPECT_TRUE(QRCodeAssemblyPayload::makeTiles(QImage()).empty());
}

TEST(QRCodeLoadingSquares, BaseDimAndDelayPerIndex) {
  struct Expected {
    int index;
    double base;
    double delay;
  };
  for (const Expected& e : {Expected{0, 0.28, 0}, Expected{1, 0.52, 0.04}, Expected{2, 0.76, 0.08},
                            Expected{3, 0.40, 0.12}, Expected{4, 0.64, 0.16}, Expected{5, 0.28, 0.02},
                            Expected{12, 0.76, 0.12}, Expected{20, 0.28, 0.08}, Expected{24, 0.64, 0.24}}) {
    SCOPED_TRACE(e.index);
    const QRCodeLoadingSquare square = qrCodeLoadingSquare(e.index);
    EXPECT_NEAR(square.base, e.base, 1e-12);
    EXPECT_NEAR(square.dim, e.base * 0.55, 1e-12);
    EXPECT_NEAR(square.delay, e.delay, 1e-12);
  }
  // Every row holds each of the five opacities once.
  for (int row = 0; row < 5; ++row) {
    std::set<long> bases;
    for (int column = 0; column < 5; ++column) bases.insert(std::lround(qrCodeLoadingSquare(row * 5 + column).base * 100));
    EXPECT_EQ(bases, (std::set<long>{28, 40, 52, 64, 76})) << row;
  }
}

TEST(QRCodeLoadingSquares, LevelSwingsBetweenDimAndBaseAfterTheDelay) {
  for (const int index : {0, 7, 24}) {
    SCOPED_TRACE(index);
    const QRCodeLoadingSquare square = qrCodeLoadingSquare(index);
    const auto level = [index](double seconds) { return qrCodeLoadingSquareLevel(index, seconds, true); };
    EXPECT_DOUBLE_EQ(level(0), square.dim);
    EXPECT_DOUBLE_EQ(level(square.delay), square.dim);
    EXPECT_NEAR(level(square.delay + 0.35), (square.dim + square.base) / 2, 1e-9);  // ease-in-out's midpoint
    EXPECT_NEAR(level(square.delay + 0.7), square.base, 1e-9);
    EXPECT_NEAR(level(square.delay + 1.4), square.dim, 1e-9);
    EXPECT_NEAR(level(square.delay + 100 * 1.4 + 0.7), square.base, 1e-9);
    EXPECT_NEAR(level(square.delay + 0.2), level(square.delay + 1.2), 1e-9);  // back down the same way
    EXPECT_DOUBLE_EQ(qrCodeLoadingSquareLevel(index, square.delay + 0.7, false), square.dim);
  }
}

}  // namespace
}  // namespace pandrel::screens
