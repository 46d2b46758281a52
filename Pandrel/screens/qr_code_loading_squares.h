// The placeholder the pairing screen shows while its QR code is being made: 5 × 5 small squares in
// a 142-point grid, each pulsing between a dim and a bright opacity of black after its own delay, so
// that a wave runs left to right faster than top to bottom. What each square shows when is decided
// here; QRCodeLoadingSquaresView.qml draws it at each frame (QML singleton QRCodeLoadingSquares).
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace pandrel::screens {

inline constexpr int kQRLoadingSquareColumns = 5;
inline constexpr int kQRLoadingSquareCount = kQRLoadingSquareColumns * kQRLoadingSquareColumns;

struct QRCodeLoadingSquare {
  double base = 0;   // the bright opacity: 0.28, 0.40, 0.52, 0.64 or 0.76
  double dim = 0;    // the opacity at rest and at the bottom of each pulse: base × 0.55
  double delay = 0;  // seconds from the start of the pulsing to the square's first rise
};

// Square `index` (0 … 24, row-major: row index / 5, column index % 5).
QRCodeLoadingSquare qrCodeLoadingSquare(int index);

// Square `index`'s opacity `seconds` after the pulsing started: dim until its delay has passed, then
// swinging from dim to base in 0.7 s and back in 0.7 s (ease-in-out each way), for ever. Dim when
// not `animate` (before the view appears, and under reduce motion).
double qrCodeLoadingSquareLevel(int index, double seconds, bool animate);
inline constexpr double kQRLoadingSquareSwing = 0.7;

// Made by the QML engine; stateless.
class QRCodeLoadingSquares : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(int count READ count CONSTANT)
  Q_PROPERTY(int columns READ columns CONSTANT)

 public:
  explicit QRCodeLoadingSquares(QObject* parent = nullptr) : QObject(parent) {}
  int count() const { return kQRLoadingSquareCount; }
  int columns() const { return kQRLoadingSquareColumns; }
  Q_INVOKABLE double base(int index) const { return qrCodeLoadingSquare(index).base; }
  Q_INVOKABLE double dim(int index) const { return qrCodeLoadingSquare(index).dim; }
  Q_INVOKABLE double delay(int index) const { return qrCodeLoadingSquare(index).delay; }
  Q_INVOKABLE double level(int index, double seconds, bool animate) const {
    return qrCodeLoadingSquareLevel(index, seconds, animate);
  }
};

}  // namespace pandrel::screens
