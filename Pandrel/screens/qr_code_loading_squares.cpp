/*
 * Derives each square's opacities and delay from its index alone, then eases a triangle wave of
 * the elapsed time between the two opacities.
 */
#include "qr_code_loading_squares.h"

#include <cmath>

#include "cubic_bezier_easing.h"

namespace pandrel::screens {

QRCodeLoadingSquare qrCodeLoadingSquare(int index) {
  const int row = index / kQRLoadingSquareColumns;
  const int column = index % kQRLoadingSquareColumns;
  QRCodeLoadingSquare square;
  // Index 7, at row 1 and column 2, gives 119 % 5 = 4, hence base 0.76, dim 0.418 and delay 0.10.
  square.base = ((index * 17) % 5) * 0.12 + 0.28;
  square.dim = square.base * 0.55;
  square.delay = row * 0.02 + column * 0.04;
  return square;
}

double qrCodeLoadingSquareLevel(int index, double seconds, bool animate) {
  const QRCodeLoadingSquare square = qrCodeLoadingSquare(index);
  const double swinging = seconds - square.delay;
  // Written as a negation so that a NaN time also rests at dim.
  if (!animate || !(swinging > 0)) return square.dim;
  const double phase = std::fmod(swinging, 2 * kQRLoadingSquareSwing) / kQRLoadingSquareSwing;  // 0 … 2
  const double rise = phase <= 1 ? phase : 2 - phase;
  return square.dim + (square.base - square.dim) * kEaseInOut.value(rise);
}

}  // namespace pandrel::screens
