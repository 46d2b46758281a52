#pragma once

// The three glyphs of a card viewer as outlines the caller fills in its own colour: two people, a
// star and a smiling face. Each maps its own design box onto the target rectangle: the people
// uniformly (scale min(width, height) / 320, centred), the star (260 x 260) and the smile
// (400 x 300) per axis, stretching with the rectangle. Every outline is filled by the non-zero
// winding rule. Stateless; safe from any thread.

#include <QtCore/QRectF>
#include <QtGui/QPainterPath>

namespace pandrel::sharedcard {

struct PandrelPeopleGlyph {
  // Two standing figures: ten limbs as bars 40 wide with round ends, two heads as discs of radius 48
  // (design units).
  static QPainterPath path(const QRectF& rect);
};

struct PandrelStarGlyph {
  // A five-pointed star drawn as one crossing line, filled whole.
  static QPainterPath path(const QRectF& rect);
};

struct PandrelSmileGlyph {
  // Two eye arcs stroked 30 wide (times the smaller axis scale) and a crescent mouth.
  static QPainterPath path(const QRectF& rect);
};

}  // namespace pandrel::sharedcard
