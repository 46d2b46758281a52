// The sticker-peel look of a stamp coming onto the screen: the part above (or below) a horizontal
// crease is folded back off the paper and flattens down as `progress` goes from 0 (peeled) to 1
// (flat). The picture is made of four pieces, drawn in this order over the content's own frame:
// the stuck part (the content cut by StickerPeelRegionMask), StickerPeelContactShadow along the
// crease on the stuck side, and the flap (the other part of the content, shaded by
// StickerPeelFlapShading), scaled about the middle of the crease, turned about the crease in 3D and
// casting a soft shadow.
//
// The turn is projected with a perspective of our own choosing (flapTransform): a camera on the
// frame's centre line at distance d = max(w, h) / kPerspective in front of the paper. A point of the
// flap at (u, v) from the crease's middle, after the flap's scale k, turns to height v·cos θ and
// depth z = v·sin θ (towards the viewer: the flap lifts off the paper whichever edge it comes from)
// and lands at the crease's middle plus (u, v·cos θ) × d / (d − z). So the crease stays where it is,
// the flap foreshortens by cos θ, and its free edge, nearer the camera, looks wider.
//
// Plain values and painting; any thread may use them with its own painter.
#pragma once

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QTransform>

class QPainter;

namespace pandrel::screens::stamps {

// s(v) = v² × (3 − 2v).
inline double smoothstep(double v) { return v * v * (3 - 2 * v); }

enum class StickerPeelRegion { stuck, flap };

// Cuts a rectangle at the crease (`contactFraction` of its height from the top, clamped to 0 … 1).
// The top part is the flap of a top curl and the stuck part of a bottom curl; the bottom part the
// reverse.
struct StickerPeelRegionMask {
  double contactFraction = 0;
  bool curlFromTop = true;
  StickerPeelRegion region = StickerPeelRegion::stuck;

  QRectF path(const QRectF& rect) const;
};

// The flap's light: a gradient lighting its free edge and shading the crease side, and a thin warm
// highlight along the free edge; both fade with `liftAmount`.
struct StickerPeelFlapShading {
  bool curlFromTop = true;
  double liftAmount = 0;
  double scale = 1;

  // The highlight's thickness: max(1, 1.5 × scale).
  double edgeThickness() const;
  // Fills `size` from the painter's origin.
  void paint(QPainter& painter, QSizeF size) const;
};

// The paper darkened along the crease, on the stuck side: a band darkest at the crease.
struct StickerPeelContactShadow {
  double contactFraction = 0;
  bool curlFromTop = true;
  double liftAmount = 0;
  double scale = 1;

  // The band within a frame of `size`: min(0.12 h, max(8 s, 22 s × lift)) high, touching the crease.
  QRectF band(QSizeF size) const;
  // Black at this opacity at the crease, clear at the band's far edge.
  double opacity() const { return 0.18 * liftAmount; }
  void paint(QPainter& painter, QSizeF size) const;
};

struct StickerPeelEntrance {
  static constexpr double kPerspective = 0.82;
  static constexpr double kMaxContactFraction = 0.56;
  static constexpr double kMaxTiltDegrees = 80;
  static constexpr double kMaxExtraFlapScale = 0.075;
  // At or above this progress the content is drawn as it is.
  static constexpr double kFlatProgress = 0.999;

  double progress = 1;  // 0 peeled … 1 flat; clamped where used
  bool curlFromTop = true;
  double scale = 1;  // the content's scale, for the shadow and band sizes

  // Whether the peel is drawn: false for progress above 0 and at least kFlatProgress.
  bool isPeeling() const { return !(progress > 0 && progress >= kFlatProgress); }
  // smoothstep(1 − c) with c = progress clamped to 0 … 1: 1 peeled, 0 flat.
  double lift() const;
  // The crease, as a fraction of the height from the top.
  double contactFraction() const;
  // Degrees about the horizontal axis: −80 × lift for a top curl, +80 × lift for a bottom one.
  double tiltDegrees() const;
  // 1 + 0.075 × lift.
  double flapScale() const;

  struct Shadow {
    double opacity = 0;
    double radius = 0;
    QPointF offset;
  };
  // The flap's own shadow: black at 0.18 × lift, radius max(16 s × lift, 2), 10 s × lift away from
  // the crease's free side (downwards for a top curl, upwards for a bottom one).
  Shadow flapShadow() const;

  // The space the peel may reach above and below the content: max(56 s, 0.36 h).
  double pad(QSizeF size) const;

  StickerPeelRegionMask mask(StickerPeelRegion region) const { return {contactFraction(), curlFromTop, region}; }
  StickerPeelContactShadow contactShadow() const { return {contactFraction(), curlFromTop, lift(), scale}; }
  StickerPeelFlapShading flapShading() const { return {curlFromTop, lift(), scale}; }

  // The flap's scale and turn, mapping the content's frame of `size` (origin top-left) into the
  // same frame; a projective transform (see the top of this file).
  QTransform flapTransform(QSizeF size) const;
  // Where the flap lands: its rectangle through flapTransform.
  QPolygonF flapOutline(QSizeF size) const;

  // Draws the peel of `content` (its device pixel ratio gives its size in the painter's units) with
  // the frame's top-left at the painter's origin; the flat content itself when not peeling.
  void paint(QPainter& painter, const QImage& content) const;
};

}  // namespace pandrel::screens::stamps
