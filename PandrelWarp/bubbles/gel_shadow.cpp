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

// One box pass of radius r over `count` samples `stride` apart in `in`, written to `out` packed;
// outside the line counts as 0.
void boxLine(const std::uint8_t* in, std::uint8_t* out, int count, int stride, int r) {
  const int width = 2 * r + 1;
  int sum = 0;
  for (int i = 0; i <= std::min(r, count - 1); ++i) sum += in[i * stride];
  for (int i = 0; i < count; ++i) {
    out[i] = static_cast<std::uint8_t>((sum + width / 2) / width);
    const int add = i + r + 1;
    const int remove = i - r;
    if (add < count) sum += in[add * stride];
    if (remove >= 0) sum -= in[remove * stride];
  }
}

}  // namespace

void blurAlpha(QImage& alpha, double sigma) {
  if (sigma < 0.5 || alpha.isNull()) return;
  const int w = alpha.width(), h = alpha.height();
  const qsizetype bpl = alpha.bytesPerLine();
  std::vector<std::uint8_t> line(static_cast<std::size_t>(std::max(w, h)));
  std::uint8_t* bits = alpha.bits();
  for (int boxWidth : boxWidths(sigma)) {
    const int r = (boxWidth - 1) / 2;
    if (r <= 0) continue;
    for (int y = 0; y < h; ++y) {
      std::uint8_t* row = bits + y * bpl;
      boxLine(row, line.data(), w, 1, r);
      std::copy_n(line.data(), w, row);
    }
    for (int x = 0; x < w; ++x) {
      boxLine(bits + x, line.data(), h, static_cast<int>(bpl), r);
      for (int y = 0; y < h; ++y) bits[x + y * bpl] = line[static_cast<std::size_t>(y)];
    }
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

  // Only the part of the shadow that can land on the device is computed: the device's rectangle
  // moved back by the offset and grown by the blur's reach.
  const QRect device(0, 0, painter.device()->width(), painter.device()->height());
  const QRect needed = device.translated(-offset.toPoint()).adjusted(-margin - 1, -margin - 1, margin + 1, margin + 1);
  QImage mask(needed.size(), QImage::Format_Alpha8);
  if (mask.isNull()) return;
  mask.fill(0);
  {
    QPainter maskPainter(&mask);
    maskPainter.setRenderHint(QPainter::Antialiasing);
    maskPainter.setTransform(transform * QTransform::fromTranslate(-needed.x(), -needed.y()));
    maskPainter.setPen(Qt::NoPen);
    maskPainter.setBrush(Qt::black);
    paintShape(maskPainter);
  }
  blurAlpha(mask, sigma);

  // Tint: the colour with the mask as its alpha, premultiplied.
  QImage tinted(mask.size(), QImage::Format_ARGB32_Premultiplied);
  const QRgb premultiplied = qPremultiply(color.rgba());
  const int cr = qRed(premultiplied), cg = qGreen(premultiplied), cb = qBlue(premultiplied), ca = qAlpha(premultiplied);
  for (int y = 0; y < mask.height(); ++y) {
    const std::uint8_t* in = mask.constScanLine(y);
    auto* out = reinterpret_cast<QRgb*>(tinted.scanLine(y));
    for (int x = 0; x < mask.width(); ++x) {
      const int a = in[x];
      out[x] = qRgba((cr * a + 127) / 255, (cg * a + 127) / 255, (cb * a + 127) / 255, (ca * a + 127) / 255);
    }
  }

  painter.save();
  painter.resetTransform();  // the clip stays where it was set
  painter.drawImage(QPointF(needed.x(), needed.y()) + offset, tinted);
  painter.restore();
}

}  // namespace pandrel::warp
