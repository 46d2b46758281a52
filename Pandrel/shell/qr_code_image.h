// The QR code image of a text, for display: the pairing screen renders the pairing link with it and
// cuts the result into the tiles of its assembly animation.
#pragma once

#include <optional>
#include <string_view>

#include <QImage>

namespace pandrel::shell {

// The text's UTF-8 bytes (as given: no terminator, no byte-order mark) encoded in 8-bit mode at
// error-correction level H, the highest (about 30 % of the code words can be restored); the level is
// fixed. The image holds one pixel per module, dark modules black, with a quiet zone of
// kQRCodeQuietZoneModules light modules on every side: the tiles cut the whole image, so the margin
// is part of what assembles; it is kept narrow so that the modules stay large in the small square
// the code is shown in, which sits on a light card that widens the margin a reader sees.
//
// With `transparentBackground` the dark modules are opaque black and the light ones fully
// transparent (format ARGB32_Premultiplied, light pixels all zero); without it the light modules are
// opaque white (format RGB32). The module image is then enlarged by `scale` with nearest-pixel
// sampling, to round(side × scale) pixels a side: every pixel takes the colour of the module under it.
//
// Nothing results for an empty text (the encoder takes no empty message), when the bytes exceed the
// capacity of a QR code at level H (1273 bytes), when
// `scale` is not a finite positive number, or when the enlarged side would be under one pixel or over
// kQRCodeMaxImageSide pixels.
//
// Pure and thread-safe: it touches no shared state, so it may run on any thread (the pairing screen
// calls it off the main queue).
std::optional<QImage> makeQRCodeImage(std::string_view from, bool transparentBackground, double scale);

inline constexpr int kQRCodeQuietZoneModules = 2;
inline constexpr int kQRCodeMaxImageSide = 8192;

}  // namespace pandrel::shell
