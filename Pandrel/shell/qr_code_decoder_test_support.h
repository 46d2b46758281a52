// Reading QR codes back in tests, with ZXing-C++: the code's raw bytes and its error-correction level.
#pragma once

#include <optional>
#include <string>

#include <QImage>
#include <QPainter>

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

namespace pandrel::shell::testing {

struct DecodedQRCode {
  std::string bytes;    // the content as encoded, without character-set conversion
  std::string ecLevel;  // "L", "M", "Q" or "H"
};

// The one QR code in `image` (transparent parts read as white), or nullopt when none is found.
inline std::optional<DecodedQRCode> decodeQRCode(const QImage& image) {
  QImage flat(image.size(), QImage::Format_ARGB32_Premultiplied);
  flat.fill(Qt::white);
  {
    QPainter painter(&flat);
    painter.drawImage(0, 0, image);
  }
  const QImage gray = flat.convertToFormat(QImage::Format_Grayscale8);
  const ZXing::ImageView view(gray.constBits(), gray.width(), gray.height(), ZXing::ImageFormat::Lum,
                              static_cast<int>(gray.bytesPerLine()));
  const auto result = ZXing::ReadBarcode(view, ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode).setTryHarder(true));
  if (!result.isValid()) return std::nullopt;
  return DecodedQRCode{std::string(result.bytes().begin(), result.bytes().end()), result.ecLevel()};
}

}  // namespace pandrel::shell::testing
