#include "bubbles/gel_shadow.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <QImage>

namespace pandrel::warp {

namespace {

// Widths of three box filters whose succession approximates a Gaussian of `sigma`
// (Kovesi, "Fast almost-Gaussian filtering").
std::array<int, 3> boxWidths(double sigma) {
  const double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
  int lower = static_cast<int>(std::floor(ideal));
  if (lower % 2 == 0) --lower;
  const int upper = lower + 2;
  const double m = std::round((12 * sigma * sigma - 3.0 * lower * lower - 4.0 * 3 * lower - 3 * 3) / (-4.0 * lower - 4));
  std::array<int, 3> widths{};
  for (int i = 0; i < 3; ++i) widths[i] = i < m ? lower : upper;
  return widths;
}

// One horizontal box pass of radius r over a row of `count` samples, written to `out`; outside the
// row counts as 0.
void boxRow(const std::uint8_t* in, std::uint8_t* out, int count, int r) {
  const int width = 2 * r + 1;
  const std::uint64_t inverse = ((std::uint64_t{1} << 32) + width - 1) / width;  // division as a multiply
  int sum = 0;
  for (int i = 0; i <= std::min(r, count - 1); ++i) sum += in[i];
  for (int i = 0; i < count; ++i) {
    out[i] = static_cast<std::uint8_t>((static_cast<std::uint64_t>(sum + width / 2) * inverse) >> 32);
    if (i + r + 1 < count) sum += in[i + r + 1];
    if (i - r >= 0) sum -= in[i - r];
  }
}

// One vertical box pass of radius r over the whole image, row by row with a running sum per column
// (sequential memory access): `sums` holds one running sum per column, `columns` receives the
// result, which is then copied back.
void boxColumns(std::uint8_t* bits, qsizetype bytesPerLine, int width, int height, int r, std::uint8_t* columns,
                int* sums) {
  const int span = 2 * r + 1;
  const std::uint64_t inverse = ((std::uint64_t{1} << 32) + span - 1) / span;
  std::fill_n(sums, width, 0);
  for (int y = 0; y <= std::min(r, height - 1); ++y) {
    const std::uint8_t* row = bits + y * bytesPerLine;
    for (int x = 0; x < width; ++x) sums[x] += row[x];
  }
  for (int y = 0; y < height; ++y) {
    std::uint8_t* out = columns + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    for (int x = 0; x < width; ++x) {
      out[x] = static_cast<std::uint8_t>((static_cast<std::uint64_t>(sums[x] + span / 2) * inverse) >> 32);
    }
    if (y + r + 1 < height) {
      const std::uint8_t* add = bits + (y + r + 1) * bytesPerLine;
      for (int x = 0; x < width; ++x) sums[x] += add[x];
    }
    if (y - r >= 0) {
      const std::uint8_t* remove = bits + (y - r) * bytesPerLine;
      for (int x = 0; x < width; ++x) sums[x] -= remove[x];
    }
  }
  for (int y = 0; y < height; ++y) {
    std::copy_n(columns + static_cast<std::size_t>(y) * static_cast<std::size_t>(width), width, bits + y * bytesPerLine);
  }
}

// Working memory of the shadows, kept per thread between calls: fresh large allocations cost a page
// fault per page on first touch, which would dominate a shadow's cost. Buffers above kKeptBytes are
// let go after use, so what stays is bounded by an ordinary tile's size.
constexpr std::size_t kKeptBytes = std::size_t{8} << 20;

template <typename T>
class Scratch {
 public:
  T* take(std::size_t count) {
    if (buffer_.size() < count) buffer_.resize(count);
    return buffer_.data();
  }
  void release() {
    if (buffer_.size() * sizeof(T) > kKeptBytes) std::vector<T>().swap(buffer_);
  }

 private:
  std::vector<T> buffer_;
};

struct ShadowScratch {
  Scratch<QRgb> shape;
  Scratch<std::uint8_t> mask;
  Scratch<std::uint8_t> columns;
  Scratch<int> sums;
  Scratch<std::uint8_t> line;
  void release() {
    shape.release();
    mask.release();
    columns.release();
    sums.release();
    line.release();
  }
};

ShadowScratch& scratch() {
  thread_local ShadowScratch buffers;
  return buffers;
}

}  // namespace

void blurAlpha(QImage& alpha, double sigma) {
  if (sigma < 0.5 || alpha.isNull()) return;
  const int w = alpha.width(), h = alpha.height();
  const qsizetype bpl = alpha.bytesPerLine();
  ShadowScratch& buffers = scratch();
  std::uint8_t* line = buffers.line.take(static_cast<std::size_t>(w));
  std::uint8_t* columns = buffers.columns.take(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  int* sums = buffers.sums.take(static_cast<std::size_t>(w));
  std::uint8_t* bits = alpha.bits();
  for (int boxWidth : boxWidths(sigma)) {
    const int r = (boxWidth - 1) / 2;
    if (r <= 0) continue;
    for (int y = 0; y < h; ++y) {
      std::uint8_t* row = bits + y * bpl;
      boxRow(row, line, w, r);
      std::copy_n(line, w, row);
    }
    boxColumns(bits, bpl, w, h, r, columns, sums);
  }
}

void castShadow(QPainter& painter, const std::function<void(QPainter&)>& paintShape, QPointF offsetUp, double blur,
                const QColor& color) {
  if (color.alpha() == 0 || !painter.device()) return;
  const QTransform transform = painter.transform();
  const double unit = std::sqrt(std::abs(transform.determinant()));
  const double sigma = std::max(0.0, blur) * unit / 2;
  const QPointF offset(offsetUp.x() * unit, -offsetUp.y() * unit);
  const int margin = static_cast<int>(std::ceil(3 * sigma)) + 1;
  // A blur is computed on a coarser grid (at least 1.2 of its pixels per standard deviation, up to
  // 4 device pixels per mask pixel) and drawn back scaled up smoothly: the same soft shadow for a
  // fraction of the work.
  const int coarse = std::clamp(static_cast<int>(sigma / 1.2), 1, 4);

  // Only the part of the shadow that can land on the device is computed: the device's rectangle
  // moved back by the offset and grown by the blur's reach.
  const QRect device(0, 0, painter.device()->width(), painter.device()->height());
  const QRect needed = device.translated(-offset.toPoint()).adjusted(-margin - 1, -margin - 1, margin + 1, margin + 1);
  // The shape is painted in the raster engine's native format (fast paths), then its alpha is
  // blurred as one byte per pixel and the same image is tinted in place.
  const int width = (needed.width() + coarse - 1) / coarse;
  const int height = (needed.height() + coarse - 1) / coarse;
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  ShadowScratch& buffers = scratch();
  QImage shape(reinterpret_cast<uchar*>(buffers.shape.take(pixels)), width, height, width * 4,
               QImage::Format_ARGB32_Premultiplied);
  shape.fill(0);
  {
    QPainter shapePainter(&shape);
    shapePainter.setRenderHint(QPainter::Antialiasing);
    shapePainter.setTransform(transform * QTransform::fromTranslate(-needed.x(), -needed.y()) *
                              QTransform::fromScale(1.0 / coarse, 1.0 / coarse));
    shapePainter.setPen(Qt::NoPen);
    shapePainter.setBrush(Qt::black);
    paintShape(shapePainter);
  }
  QImage mask(buffers.mask.take(pixels), width, height, width, QImage::Format_Alpha8);
  for (int y = 0; y < shape.height(); ++y) {
    const auto* in = reinterpret_cast<const QRgb*>(shape.constScanLine(y));
    std::uint8_t* out = mask.scanLine(y);
    for (int x = 0; x < shape.width(); ++x) out[x] = static_cast<std::uint8_t>(qAlpha(in[x]));
  }
  blurAlpha(mask, sigma / coarse);

  // Tint: the colour with the blurred mask as its alpha, premultiplied.
  const QRgb premultiplied = qPremultiply(color.rgba());
  const std::uint32_t channels[4] = {static_cast<std::uint32_t>(qRed(premultiplied)),
                                     static_cast<std::uint32_t>(qGreen(premultiplied)),
                                     static_cast<std::uint32_t>(qBlue(premultiplied)),
                                     static_cast<std::uint32_t>(qAlpha(premultiplied))};
  QImage& tinted = shape;
  for (int y = 0; y < mask.height(); ++y) {
    const std::uint8_t* in = mask.constScanLine(y);
    auto* out = reinterpret_cast<QRgb*>(tinted.scanLine(y));
    for (int x = 0; x < mask.width(); ++x) {
      const std::uint32_t a = in[x];
      // c × a / 255, rounded, without a division.
      auto scaled = [a](std::uint32_t c) { const std::uint32_t t = c * a + 128; return (t + (t >> 8)) >> 8; };
      out[x] = qRgba(static_cast<int>(scaled(channels[0])), static_cast<int>(scaled(channels[1])),
                     static_cast<int>(scaled(channels[2])), static_cast<int>(scaled(channels[3])));
    }
  }

  painter.save();
  painter.resetTransform();  // the clip stays where it was set
  // At full resolution the shadow lands on whole pixels (a fractional shift would only resample it).
  const QPointF at = QPointF(needed.x(), needed.y()) + offset;
  if (coarse == 1) {
    painter.drawImage(at.toPoint(), tinted);
  } else {
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(at, QSizeF(mask.width() * coarse, mask.height() * coarse)), tinted);
  }
  painter.restore();
  buffers.release();
}

}  // namespace pandrel::warp
