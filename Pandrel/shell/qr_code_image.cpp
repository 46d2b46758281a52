#include "qr_code_image.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <qrencode.h>

namespace pandrel::shell {
namespace {

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::optional<QImage> makeQRCodeImage(std::string_view from, bool transparentBackground, double scale) {
  if (!std::isfinite(scale) || scale <= 0) return std::nullopt;
  // libqrencode reads the bytes as given in 8-bit mode; version 0 picks the smallest that holds them.
  const std::string bytes(from);
  const std::unique_ptr<QRcode, QRcodeFree> code(QRcode_encodeData(
      static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()), 0, QR_ECLEVEL_H));
  if (!code) return std::nullopt;  // errno ERANGE: more than a level-H code holds

  const int side = code->width + 2 * kQRCodeQuietZoneModules;
  const double scaledSide = std::round(side * scale);
  if (scaledSide < 1 || scaledSide > kQRCodeMaxImageSide) return std::nullopt;

  const QRgb dark = transparentBackground ? qRgba(0, 0, 0, 255) : qRgb(0, 0, 0);
  const QRgb light = transparentBackground ? qRgba(0, 0, 0, 0) : qRgb(255, 255, 255);
  QImage modules(side, side, transparentBackground ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
  if (modules.isNull()) return std::nullopt;
  modules.fill(light);
  for (int y = 0; y < code->width; ++y) {
    auto* line = reinterpret_cast<QRgb*>(modules.scanLine(y + kQRCodeQuietZoneModules));
    for (int x = 0; x < code->width; ++x) {
      // Bit 0 of each module byte says dark; the other bits describe the module's role.
      if (code->data[y * code->width + x] & 1) line[x + kQRCodeQuietZoneModules] = dark;
    }
  }
  if (scaledSide == side) return modules;
  // Nearest pixel: each target pixel takes the module its centre falls in.
  const int target = static_cast<int>(scaledSide);
  QImage scaled(target, target, modules.format());
  if (scaled.isNull()) return std::nullopt;
  std::vector<int> column(static_cast<std::size_t>(target));
  for (int x = 0; x < target; ++x) column[static_cast<std::size_t>(x)] = std::min(side - 1, static_cast<int>((x + 0.5) * side / target));
  for (int y = 0; y < target; ++y) {
    const auto* source = reinterpret_cast<const QRgb*>(modules.constScanLine(std::min(side - 1, static_cast<int>((y + 0.5) * side / target))));
    auto* line = reinterpret_cast<QRgb*>(scaled.scanLine(y));
    for (int x = 0; x < target; ++x) line[x] = source[column[static_cast<std::size_t>(x)]];
  }
  return scaled;
}

}  // namespace pandrel::shell
